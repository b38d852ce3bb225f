#include "live/picture_decoder.hpp"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "live/picture_codec.hpp"

namespace cvh::live {
namespace {

// Each channel is the colour matrix's sum in thousandths, exact in integers, floored (a
// negative sum is 0 either way) and clamped:
//   R = (1164 (Y - 16) + 1596 (V - 128)) / 1000
//   G = (1164 (Y - 16) - 392 (U - 128) - 813 (V - 128)) / 1000
//   B = (1164 (Y - 16) + 2017 (U - 128)) / 1000
inline std::uint8_t channel(int thousandths) {
    return static_cast<std::uint8_t>(thousandths < 0 ? 0 : std::min(thousandths / 1000, 255));
}

void convert_pixel(int y, int u, int v, std::uint8_t* o) {
    const int yy = 1164 * (y - 16);
    u -= 128;
    v -= 128;
    o[0] = channel(yy + 1596 * v);
    o[1] = channel(yy - 392 * u - 813 * v);
    o[2] = channel(yy + 2017 * u);
    o[3] = 255;
}

#if defined(__SSE2__)
// SSE2, eight pixels to a register in 16-bit lanes, giving the same bytes as
// convert_pixel. The sums do not fit 16 bits, so each channel is found in two steps:
//  - an estimate of the sum in sixteenths of an output step, from products of the
//    bytes with rounded-down factors (mulhi of the byte shifted up by 8 is byte * M /
//    256) and a rounded-down constant. Every part is at most the exact value and all
//    fall short by less than 6/16 together, so the estimate floored is the channel or
//    one less;
//  - the sum itself modulo 2^16 (the products wrap in mullo), less 1000 times the
//    estimate: the true remainder is 0..1999, which the 16 bits hold exactly, and one
//    of 1000 or more means the estimate was one short.
// The saturating pack to bytes does the clamping.
struct Sums {
    __m128i est, exact;  // the chroma's and constant's part of either form
};

inline __m128i channel8(__m128i y_est, __m128i y_exact, Sums c) {
    const __m128i q = _mm_srai_epi16(_mm_add_epi16(y_est, c.est), 4);
    const __m128i rest = _mm_sub_epi16(_mm_add_epi16(y_exact, c.exact), _mm_mullo_epi16(q, _mm_set1_epi16(1000)));
    return _mm_sub_epi16(q, _mm_cmpgt_epi16(rest, _mm_set1_epi16(999)));
}

inline __m128i times(__m128i a, int k) { return _mm_mullo_epi16(a, _mm_set1_epi16(static_cast<std::int16_t>(k))); }
inline __m128i above(__m128i shifted, int m) { return _mm_mulhi_epu16(shifted, _mm_set1_epi16(static_cast<std::int16_t>(m))); }
inline __m128i plus(__m128i a, int k) { return _mm_add_epi16(a, _mm_set1_epi16(static_cast<std::int16_t>(k))); }

// Both halves of a chroma term, each value twice, for the 16 pixels over 8 samples.
struct Spread {
    Sums lo, hi;
};
inline Spread spread(__m128i est, __m128i exact) {
    return {{_mm_unpacklo_epi16(est, est), _mm_unpacklo_epi16(exact, exact)},
            {_mm_unpackhi_epi16(est, est), _mm_unpackhi_epi16(exact, exact)}};
}

// 16 pixels of one row into RGBA, with the chroma terms already spread.
inline void convert16(const std::uint8_t* ys, const Spread& r, const Spread& g, const Spread& b, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys));
    const __m128i y_lo = _mm_unpacklo_epi8(y, zero), y_hi = _mm_unpackhi_epi8(y, zero);
    // The luma estimate: 1164 * 16 / 1000 = 18.624 sixteenths per step, as 4767 / 256.
    const __m128i est_lo = above(_mm_unpacklo_epi8(zero, y), 4767), est_hi = above(_mm_unpackhi_epi8(zero, y), 4767);
    const __m128i ex_lo = times(y_lo, 1164), ex_hi = times(y_hi, 1164);
    const __m128i r8 = _mm_packus_epi16(channel8(est_lo, ex_lo, r.lo), channel8(est_hi, ex_hi, r.hi));
    const __m128i g8 = _mm_packus_epi16(channel8(est_lo, ex_lo, g.lo), channel8(est_hi, ex_hi, g.hi));
    const __m128i b8 = _mm_packus_epi16(channel8(est_lo, ex_lo, b.lo), channel8(est_hi, ex_hi, b.hi));
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
    const __m128i rg_lo = _mm_unpacklo_epi8(r8, g8), rg_hi = _mm_unpackhi_epi8(r8, g8);
    const __m128i ba_lo = _mm_unpacklo_epi8(b8, alpha), ba_hi = _mm_unpackhi_epi8(b8, alpha);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
}
#endif

// The one or two rows of pixels over one row of chroma: the chroma terms are worked out
// once for both.
void convert_rows(const std::uint8_t* const* ys, int rows, const std::uint8_t* us, const std::uint8_t* vs,
                  std::uint32_t w, std::uint8_t* const* outs) {
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16) {
        std::int64_t u8, v8;
        std::memcpy(&u8, us + x / 2, 8);
        std::memcpy(&v8, vs + x / 2, 8);
        const __m128i u = _mm_cvtsi64_si128(u8), v = _mm_cvtsi64_si128(v8);
        const __m128i u16 = _mm_unpacklo_epi8(u, zero), v16 = _mm_unpacklo_epi8(v, zero);
        const __m128i u_up = _mm_unpacklo_epi8(zero, u), v_up = _mm_unpacklo_epi8(zero, v);
        // Estimates in sixteenths, rounded down: 1.596 * 16 = 25.536 (6537 / 256); 2.017
        // * 16 = 32.272 (8261 / 256); the terms taken away for green rounded up instead,
        // 0.392 * 16 = 6.272 (1606 / 256, + 1) and 0.813 * 16 = 13.008 (3331 / 256, + 1).
        // The constants are the offsets' parts, -16 and -128 times the factors.
        const Spread r = spread(plus(above(v_up, 6537), -3567), plus(times(v16, 1596), -222912));
        const Spread g = spread(plus(_mm_sub_epi16(_mm_sub_epi16(zero, above(u_up, 1606)), above(v_up, 3331)), 2167),
                                plus(_mm_sub_epi16(_mm_sub_epi16(zero, times(u16, 392)), times(v16, 813)), 135616));
        const Spread b = spread(plus(above(u_up, 8261), -4429), plus(times(u16, 2017), -276800));
        for (int k = 0; k < rows; ++k) convert16(ys[k] + x, r, g, b, outs[k] + 4 * x);
    }
#endif
    for (int k = 0; k < rows; ++k)
        for (std::uint32_t i = x; i < w; ++i) convert_pixel(ys[k][i], us[i / 2], vs[i / 2], outs[k] + 4 * i);
}

using Rows = void (*)(const std::uint8_t* const*, int, const std::uint8_t*, const std::uint8_t*, std::uint32_t,
                     std::uint8_t* const*);

#if defined(__x86_64__)
// The same rows 32 pixels at a time with AVX2, for processors that have it (checked once
// at run time): the arithmetic of the SSE2 steps lane for lane; only the moves that put
// the lanes in order differ, as AVX2 packs and unpacks within each 128-bit half.
#define CVH_AVX2 __attribute__((target("avx2")))

CVH_AVX2 inline __m256i times256(__m256i a, int k) { return _mm256_mullo_epi16(a, _mm256_set1_epi16(static_cast<std::int16_t>(k))); }
CVH_AVX2 inline __m256i above256(__m256i shifted, int m) {
    return _mm256_mulhi_epu16(shifted, _mm256_set1_epi16(static_cast<std::int16_t>(m)));
}
CVH_AVX2 inline __m256i plus256(__m256i a, int k) { return _mm256_add_epi16(a, _mm256_set1_epi16(static_cast<std::int16_t>(k))); }

struct Sums256 {
    __m256i est, exact;
};

CVH_AVX2 inline __m256i channel16(__m256i y_est, __m256i y_exact, Sums256 c) {
    const __m256i q = _mm256_srai_epi16(_mm256_add_epi16(y_est, c.est), 4);
    const __m256i rest =
        _mm256_sub_epi16(_mm256_add_epi16(y_exact, c.exact), _mm256_mullo_epi16(q, _mm256_set1_epi16(1000)));
    return _mm256_sub_epi16(q, _mm256_cmpgt_epi16(rest, _mm256_set1_epi16(999)));
}

struct Spread256 {
    Sums256 lo, hi;
};
// Samples 0-3 and 8-11 to the lower half first, so that unpacking within the halves
// gives the values for pixels 0-15 (lo) and 16-31 (hi) in order.
CVH_AVX2 inline Spread256 spread256(__m256i est, __m256i exact) {
    const __m256i e = _mm256_permute4x64_epi64(est, 0xd8), x = _mm256_permute4x64_epi64(exact, 0xd8);
    return {{_mm256_unpacklo_epi16(e, e), _mm256_unpacklo_epi16(x, x)}, {_mm256_unpackhi_epi16(e, e), _mm256_unpackhi_epi16(x, x)}};
}

CVH_AVX2 inline void convert32(const std::uint8_t* ys, const Spread256& r, const Spread256& g, const Spread256& b,
                               std::uint8_t* out) {
    const __m256i y_lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys)));
    const __m256i y_hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + 16)));
    const __m256i est_lo = above256(_mm256_slli_epi16(y_lo, 8), 4767), est_hi = above256(_mm256_slli_epi16(y_hi, 8), 4767);
    const __m256i ex_lo = times256(y_lo, 1164), ex_hi = times256(y_hi, 1164);
    // Each pack gives pixels 0-7 and 16-23 in its lower half, 8-15 and 24-31 in its upper.
    const __m256i r8 = _mm256_packus_epi16(channel16(est_lo, ex_lo, r.lo), channel16(est_hi, ex_hi, r.hi));
    const __m256i g8 = _mm256_packus_epi16(channel16(est_lo, ex_lo, g.lo), channel16(est_hi, ex_hi, g.hi));
    const __m256i b8 = _mm256_packus_epi16(channel16(est_lo, ex_lo, b.lo), channel16(est_hi, ex_hi, b.hi));
    const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
    const __m256i rg_lo = _mm256_unpacklo_epi8(r8, g8), rg_hi = _mm256_unpackhi_epi8(r8, g8);  // 0-7 | 8-15, 16-23 | 24-31
    const __m256i ba_lo = _mm256_unpacklo_epi8(b8, alpha), ba_hi = _mm256_unpackhi_epi8(b8, alpha);
    const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo), p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // 0-3 | 8-11, 4-7 | 12-15
    const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi), p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

CVH_AVX2 void convert_rows_avx2(const std::uint8_t* const* ys, int rows, const std::uint8_t* us, const std::uint8_t* vs,
                                std::uint32_t w, std::uint8_t* const* outs) {
    std::uint32_t x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m256i u16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(us + x / 2)));
        const __m256i v16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vs + x / 2)));
        const __m256i u_up = _mm256_slli_epi16(u16, 8), v_up = _mm256_slli_epi16(v16, 8);
        const __m256i zero = _mm256_setzero_si256();
        const Spread256 r = spread256(plus256(above256(v_up, 6537), -3567), plus256(times256(v16, 1596), -222912));
        const Spread256 g =
            spread256(plus256(_mm256_sub_epi16(_mm256_sub_epi16(zero, above256(u_up, 1606)), above256(v_up, 3331)), 2167),
                      plus256(_mm256_sub_epi16(_mm256_sub_epi16(zero, times256(u16, 392)), times256(v16, 813)), 135616));
        const Spread256 b = spread256(plus256(above256(u_up, 8261), -4429), plus256(times256(u16, 2017), -276800));
        for (int k = 0; k < rows; ++k) convert32(ys[k] + x, r, g, b, outs[k] + 4 * x);
    }
    if (x < w) {
        const std::uint8_t* rest_ys[2] = {ys[0] + x, ys[rows - 1] + x};
        std::uint8_t* rest_outs[2] = {outs[0] + 4 * x, outs[rows - 1] + 4 * x};
        convert_rows(rest_ys, rows, us + x / 2, vs + x / 2, w - x, rest_outs);
    }
}
#undef CVH_AVX2

Rows pick_rows() {
    if (__builtin_cpu_supports("avx2")) return convert_rows_avx2;
    return convert_rows;
}
#else
Rows pick_rows() { return convert_rows; }
#endif

// Into `rgba`, width * height * 4 bytes.
void convert_picture(Rows convert, const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                     int y_stride, int uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
    for (std::uint32_t row = 0; row < height; row += 2) {
        const int rows = row + 1 < height ? 2 : 1;
        const std::uint8_t* y0 = y_plane + static_cast<std::ptrdiff_t>(row) * y_stride;
        std::uint8_t* out0 = rgba + std::size_t{row} * width * 4;
        const std::uint8_t* ys[2] = {y0, rows == 2 ? y0 + y_stride : y0};
        std::uint8_t* outs[2] = {out0, rows == 2 ? out0 + std::size_t{width} * 4 : out0};
        convert(ys, rows, u_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride,
                v_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride, width, outs);
    }
}

Rows best_rows() {
    static const Rows rows = pick_rows();
    return rows;
}

}  // namespace

void i420_to_rgba(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane, int y_stride,
                  int uv_stride, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    rgba.resize(std::size_t{width} * height * 4);
    convert_picture(best_rows(), y_plane, u_plane, v_plane, y_stride, uv_stride, width, height, rgba.data());
}

void detail::i420_to_rgba_baseline(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                                   int y_stride, int uv_stride, std::uint32_t width, std::uint32_t height,
                                   std::vector<std::uint8_t>& rgba) {
    rgba.resize(std::size_t{width} * height * 4);
    convert_picture(convert_rows, y_plane, u_plane, v_plane, y_stride, uv_stride, width, height, rgba.data());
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

void i420_to_rgba_into(const detail::I420View& v, std::uint8_t* rgba) {
    convert_picture(best_rows(), v.y, v.u, v.v, v.y_stride, v.uv_stride, v.width, v.height, rgba);
}

Result<const RgbaPicture*> to_rgba(Result<std::optional<detail::I420View>> got, RgbaPicture& picture) {
    if (!got) return std::unexpected(got.error());
    if (!*got) return static_cast<const RgbaPicture*>(nullptr);
    const detail::I420View& v = **got;
    picture.width = v.width;
    picture.height = v.height;
    picture.rgba.resize(std::size_t{v.width} * v.height * 4);
    i420_to_rgba_into(v, picture.rgba.data());
    return static_cast<const RgbaPicture*>(&picture);
}

}  // namespace

Result<const RgbaPicture*> PictureDecoder::decode(std::span<const std::uint8_t> au) {
    if (au.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(err::Message{"access unit too large"});
    return to_rgba(detail::decode_with(*codec_, au), picture_);
}

Result<std::optional<PictureSize>> PictureDecoder::decode_append(std::span<const std::uint8_t> au,
                                                                 std::vector<std::uint8_t>& out) {
    if (au.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(err::Message{"access unit too large"});
    auto got = detail::decode_with(*codec_, au);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<PictureSize>{};
    const detail::I420View& v = **got;
    const std::size_t at = out.size();
    out.resize(at + std::size_t{v.width} * v.height * 4);
    i420_to_rgba_into(v, out.data() + at);
    return std::optional<PictureSize>{PictureSize{v.width, v.height}};
}

Result<const RgbaPicture*> PictureDecoder::drain() { return to_rgba(detail::drain_from(*codec_), picture_); }

}  // namespace cvh::live
