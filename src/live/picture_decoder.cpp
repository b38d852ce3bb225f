#include "live/picture_decoder.hpp"

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "live/picture_codec.hpp"

namespace cvh::live {
namespace {

inline std::uint8_t clamp_byte(int i) { return static_cast<std::uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i)); }

// Truncating first and clamping the integer gives the same byte as clamping the float and
// truncating (the sums stay far inside the int range); the vector path below relies on it.
void convert_pixel(std::uint8_t y, std::uint8_t u8, std::uint8_t v8, std::uint8_t* o) {
    const float yy = 1.164f * static_cast<float>(static_cast<int>(y) - 16);
    const float u = static_cast<float>(static_cast<int>(u8) - 128);
    const float v = static_cast<float>(static_cast<int>(v8) - 128);
    o[0] = clamp_byte(static_cast<int>(yy + 1.596f * v));
    o[1] = clamp_byte(static_cast<int>(yy - 0.392f * u - 0.813f * v));
    o[2] = clamp_byte(static_cast<int>(yy + 2.017f * u));
    o[3] = 255;
}

// Eight pixels (four chroma samples) at a time with SSE2: the same single-precision
// operations in the same order as convert_pixel, truncated, and clamped by the saturating
// packs.
void convert_row(const std::uint8_t* ys, const std::uint8_t* us, const std::uint8_t* vs, std::uint32_t w,
                 std::uint8_t* out) {
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
    const __m128i c16 = _mm_set1_epi32(16), c128 = _mm_set1_epi32(128);
    const __m128 ky = _mm_set1_ps(1.164f), krv = _mm_set1_ps(1.596f), kgu = _mm_set1_ps(0.392f),
                 kgv = _mm_set1_ps(0.813f), kbu = _mm_set1_ps(2.017f);
    for (; x + 8 <= w; x += 8) {
        std::int64_t y8;
        std::int32_t u4, v4;
        std::memcpy(&y8, ys + x, 8);
        std::memcpy(&u4, us + x / 2, 4);
        std::memcpy(&v4, vs + x / 2, 4);
        const __m128i y16 = _mm_unpacklo_epi8(_mm_cvtsi64_si128(y8), zero);
        const __m128 ylo = _mm_mul_ps(ky, _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpacklo_epi16(y16, zero), c16)));
        const __m128 yhi = _mm_mul_ps(ky, _mm_cvtepi32_ps(_mm_sub_epi32(_mm_unpackhi_epi16(y16, zero), c16)));
        const __m128 u = _mm_cvtepi32_ps(
            _mm_sub_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), zero), zero), c128));
        const __m128 v = _mm_cvtepi32_ps(
            _mm_sub_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero), zero), c128));
        const __m128 rv = _mm_mul_ps(krv, v), gu = _mm_mul_ps(kgu, u), gv = _mm_mul_ps(kgv, v), bu = _mm_mul_ps(kbu, u);
        // Each chroma term serves two neighbouring pixels.
        const __m128 rv_lo = _mm_unpacklo_ps(rv, rv), rv_hi = _mm_unpackhi_ps(rv, rv);
        const __m128 gu_lo = _mm_unpacklo_ps(gu, gu), gu_hi = _mm_unpackhi_ps(gu, gu);
        const __m128 gv_lo = _mm_unpacklo_ps(gv, gv), gv_hi = _mm_unpackhi_ps(gv, gv);
        const __m128 bu_lo = _mm_unpacklo_ps(bu, bu), bu_hi = _mm_unpackhi_ps(bu, bu);
        const __m128i r16 = _mm_packs_epi32(_mm_cvttps_epi32(_mm_add_ps(ylo, rv_lo)), _mm_cvttps_epi32(_mm_add_ps(yhi, rv_hi)));
        const __m128i g16 = _mm_packs_epi32(_mm_cvttps_epi32(_mm_sub_ps(_mm_sub_ps(ylo, gu_lo), gv_lo)),
                                            _mm_cvttps_epi32(_mm_sub_ps(_mm_sub_ps(yhi, gu_hi), gv_hi)));
        const __m128i b16 = _mm_packs_epi32(_mm_cvttps_epi32(_mm_add_ps(ylo, bu_lo)), _mm_cvttps_epi32(_mm_add_ps(yhi, bu_hi)));
        const __m128i r8 = _mm_packus_epi16(r16, zero), g8 = _mm_packus_epi16(g16, zero), b8 = _mm_packus_epi16(b16, zero);
        const __m128i rg = _mm_unpacklo_epi8(r8, g8), ba = _mm_unpacklo_epi8(b8, alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16), _mm_unpackhi_epi16(rg, ba));
    }
#endif
    for (; x < w; ++x) convert_pixel(ys[x], us[x / 2], vs[x / 2], out + 4 * x);
}

}  // namespace

void i420_to_rgba(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane, int y_stride,
                  int uv_stride, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    rgba.resize(std::size_t{width} * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
        convert_row(y_plane + static_cast<std::ptrdiff_t>(row) * y_stride,
                    u_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride,
                    v_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride, width,
                    rgba.data() + std::size_t{row} * width * 4);
    }
}

std::optional<PictureDecoder> PictureDecoder::create() {
    detail::DecoderCodec* codec = detail::make_decoder_codec();
    if (!codec) return std::nullopt;
    PictureDecoder d;
    d.codec_.reset(codec);
    return d;
}

PictureDecoder::PictureDecoder(PictureDecoder&&) noexcept = default;
PictureDecoder& PictureDecoder::operator=(PictureDecoder&&) noexcept = default;
PictureDecoder::~PictureDecoder() = default;

namespace {

Result<const RgbaPicture*> to_rgba(Result<std::optional<detail::I420View>> got, RgbaPicture& picture) {
    if (!got) return std::unexpected(got.error());
    if (!*got) return static_cast<const RgbaPicture*>(nullptr);
    const detail::I420View& v = **got;
    picture.width = v.width;
    picture.height = v.height;
    i420_to_rgba(v.y, v.u, v.v, v.y_stride, v.uv_stride, v.width, v.height, picture.rgba);
    return static_cast<const RgbaPicture*>(&picture);
}

}  // namespace

Result<const RgbaPicture*> PictureDecoder::decode(std::span<const std::uint8_t> au) {
    if (au.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(err::Message{"access unit too large"});
    return to_rgba(detail::decode_with(*codec_, au), picture_);
}

Result<const RgbaPicture*> PictureDecoder::drain() { return to_rgba(detail::drain_from(*codec_), picture_); }

}  // namespace cvh::live
