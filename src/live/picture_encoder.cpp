#include "live/picture_encoder.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "live/picture_codec.hpp"

namespace cvh::live {

std::uint32_t target_bitrate(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t raw = std::uint64_t{width} * height * 3'000'000 / 921'600;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(raw, 500'000, 4'000'000));
}

namespace {

// SSE2 for 16 pixels of luma or 8 chroma samples at a time, in the same integer
// arithmetic as the scalar rules (every intermediate fits its lane); the scalar rules
// handle what is left of a row.
#if defined(__SSE2__)
const __m128i kLow16 = _mm_set1_epi32(0x00ff00ff);

// Luma of 4 pixels (one 16-byte load) as 32-bit lanes.
inline __m128i luma4(__m128i px) {
    const __m128i rb = _mm_and_si128(px, kLow16);                     // R | B << 16
    const __m128i ga = _mm_and_si128(_mm_srli_epi32(px, 8), kLow16);  // G | A << 16
    __m128i y = _mm_add_epi32(_mm_madd_epi16(rb, _mm_set1_epi32(66 | (25 << 16))),
                              _mm_madd_epi16(ga, _mm_set1_epi32(129)));
    y = _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(128)), 8);
    return _mm_add_epi32(y, _mm_set1_epi32(16));
}

// U and V of the two 2 x 2 blocks under 4 pixels of two rows, in lanes 0 and 2.
inline void chroma2(__m128i top, __m128i bottom, __m128i& u, __m128i& v) {
    __m128i rb = _mm_add_epi16(_mm_and_si128(top, kLow16), _mm_and_si128(bottom, kLow16));
    __m128i ga = _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(top, 8), kLow16),
                               _mm_and_si128(_mm_srli_epi32(bottom, 8), kLow16));
    rb = _mm_add_epi16(rb, _mm_srli_epi64(rb, 32));  // SR | SB << 16 in lanes 0 and 2
    ga = _mm_add_epi16(ga, _mm_srli_epi64(ga, 32));
    ga = _mm_and_si128(ga, _mm_set1_epi32(0xffff));  // SG alone
    const __m128i round = _mm_set1_epi32(512), mid = _mm_set1_epi32(128);
    u = _mm_add_epi32(_mm_madd_epi16(rb, _mm_set1_epi32((-38 & 0xffff) | (112 << 16))),
                      _mm_madd_epi16(ga, _mm_set1_epi32(-74 & 0xffff)));
    v = _mm_add_epi32(_mm_madd_epi16(rb, _mm_set1_epi32(112 | (-18 << 16))),
                      _mm_madd_epi16(ga, _mm_set1_epi32(-94 & 0xffff)));
    u = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(u, round), 10), mid);
    v = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(v, round), 10), mid);
}

// Lanes 0 and 2 of a and b as four lanes.
inline __m128i even_lanes(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)), _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

}  // namespace

namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
}

// U and V of the 2 x 2 block whose top left pixel is `top` (`bottom` the one below it).
inline void chroma(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t& u, std::uint8_t& v) {
    const int sr = top[0] + top[4] + bottom[0] + bottom[4];
    const int sg = top[1] + top[5] + bottom[1] + bottom[5];
    const int sb = top[2] + top[6] + bottom[2] + bottom[6];
    u = static_cast<std::uint8_t>(((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128);
    v = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
}

// Two rows of pixels at once: both rows of luma and the row of chroma beneath them, so
// every pixel is read from memory once (the picture is far larger than the caches).
void convert_row_pair(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t w, std::uint8_t* y0,
                      std::uint8_t* y1, std::uint8_t* u_row, std::uint8_t* v_row) {
    std::size_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= w; x += 16) {
        const std::uint8_t* p0 = row0 + 4 * x;
        const std::uint8_t* p1 = row1 + 4 * x;
        const __m128i t[4] = {load(p0), load(p0 + 16), load(p0 + 32), load(p0 + 48)};
        const __m128i b[4] = {load(p1), load(p1 + 16), load(p1 + 32), load(p1 + 48)};
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                         _mm_packus_epi16(_mm_packs_epi32(luma4(t[0]), luma4(t[1])), _mm_packs_epi32(luma4(t[2]), luma4(t[3]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                         _mm_packus_epi16(_mm_packs_epi32(luma4(b[0]), luma4(b[1])), _mm_packs_epi32(luma4(b[2]), luma4(b[3]))));
        __m128i u[4], v[4];
        for (int k = 0; k < 4; ++k) chroma2(t[k], b[k], u[k], v[k]);
        const __m128i u8 = _mm_packus_epi16(_mm_packs_epi32(even_lanes(u[0], u[1]), even_lanes(u[2], u[3])), _mm_setzero_si128());
        const __m128i v8 = _mm_packus_epi16(_mm_packs_epi32(even_lanes(v[0], v[1]), even_lanes(v[2], v[3])), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u_row + x / 2), u8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v_row + x / 2), v8);
    }
#endif
    for (; x < w; x += 2) {
        y0[x] = luma(row0 + 4 * x);
        y0[x + 1] = luma(row0 + 4 * x + 4);
        y1[x] = luma(row1 + 4 * x);
        y1[x + 1] = luma(row1 + 4 * x + 4);
        chroma(row0 + 4 * x, row1 + 4 * x, u_row[x / 2], v_row[x / 2]);
    }
}

#if defined(__x86_64__)
// The same two rows 32 pixels at a time with AVX2, for processors that have it (checked
// once at run time); the arithmetic is that of the SSE2 path lane for lane, only the
// packing of the results back into order differs.
#define CVH_AVX2 __attribute__((target("avx2")))

CVH_AVX2 inline __m256i load256(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

CVH_AVX2 inline __m256i luma8(__m256i px) {
    const __m256i low16 = _mm256_set1_epi32(0x00ff00ff);
    const __m256i rb = _mm256_and_si256(px, low16);
    const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), low16);
    __m256i y = _mm256_add_epi32(_mm256_madd_epi16(rb, _mm256_set1_epi32(66 | (25 << 16))),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(129)));
    y = _mm256_srli_epi32(_mm256_add_epi32(y, _mm256_set1_epi32(128)), 8);
    return _mm256_add_epi32(y, _mm256_set1_epi32(16));
}

// 32 luma values from the four vectors of 8 pixels, in pixel order.
CVH_AVX2 inline __m256i luma32(const __m256i* px) {
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(luma8(px[0]), luma8(px[1])),
                                               _mm256_packs_epi32(luma8(px[2]), luma8(px[3])));
    // The packs work within each 128-bit half: 4-pixel groups come out as 0 2 4 6 1 3 5 7.
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// U and V of the four 2 x 2 blocks under 8 pixels of two rows, in 32-bit lanes 0, 2, 4, 6.
CVH_AVX2 inline void chroma4(__m256i top, __m256i bottom, __m256i& u, __m256i& v) {
    const __m256i low16 = _mm256_set1_epi32(0x00ff00ff);
    __m256i rb = _mm256_add_epi16(_mm256_and_si256(top, low16), _mm256_and_si256(bottom, low16));
    __m256i ga = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(top, 8), low16),
                                  _mm256_and_si256(_mm256_srli_epi32(bottom, 8), low16));
    rb = _mm256_add_epi16(rb, _mm256_srli_epi64(rb, 32));
    ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
    ga = _mm256_and_si256(ga, _mm256_set1_epi32(0xffff));
    const __m256i round = _mm256_set1_epi32(512), mid = _mm256_set1_epi32(128);
    u = _mm256_add_epi32(_mm256_madd_epi16(rb, _mm256_set1_epi32((-38 & 0xffff) | (112 << 16))),
                         _mm256_madd_epi16(ga, _mm256_set1_epi32(-74 & 0xffff)));
    v = _mm256_add_epi32(_mm256_madd_epi16(rb, _mm256_set1_epi32(112 | (-18 << 16))),
                         _mm256_madd_epi16(ga, _mm256_set1_epi32(-94 & 0xffff)));
    u = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(u, round), 10), mid);
    v = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), 10), mid);
}

// Lanes 0 and 2 of each half of a and b: a0 a2 b0 b2 | a4 a6 b4 b6.
CVH_AVX2 inline __m256i even_lanes256(__m256i a, __m256i b) {
    return _mm256_unpacklo_epi64(_mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                                 _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

// 16 chroma bytes, in order, from the four results of chroma4 over 32 pixels.
CVH_AVX2 inline __m128i chroma16(const __m256i* c) {
    const __m256i w = _mm256_packs_epi32(even_lanes256(c[0], c[1]), even_lanes256(c[2], c[3]));
    // Lower half: samples 0 1 4 5 8 9 12 13; upper half: 2 3 6 7 10 11 14 15.
    const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    return _mm_shuffle_epi8(b, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
}

CVH_AVX2 void convert_row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t w,
                                    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u_row, std::uint8_t* v_row) {
    std::size_t x = 0;
    for (; x + 32 <= w; x += 32) {
        const std::uint8_t* p0 = row0 + 4 * x;
        const std::uint8_t* p1 = row1 + 4 * x;
        const __m256i t[4] = {load256(p0), load256(p0 + 32), load256(p0 + 64), load256(p0 + 96)};
        const __m256i b[4] = {load256(p1), load256(p1 + 32), load256(p1 + 64), load256(p1 + 96)};
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(t));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(b));
        __m256i u[4], v[4];
        for (int k = 0; k < 4; ++k) chroma4(t[k], b[k], u[k], v[k]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u_row + x / 2), chroma16(u));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v_row + x / 2), chroma16(v));
    }
    if (x < w) convert_row_pair(row0 + 4 * x, row1 + 4 * x, w - x, y0 + x, y1 + x, u_row + x / 2, v_row + x / 2);
}
#undef CVH_AVX2

using RowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                         std::uint8_t*, std::uint8_t*);
RowPair pick_row_pair() {
    if (__builtin_cpu_supports("avx2")) return convert_row_pair_avx2;
    return convert_row_pair;
}
#else
using RowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                         std::uint8_t*, std::uint8_t*);
RowPair pick_row_pair() { return convert_row_pair; }
#endif

}  // namespace

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& i420) {
    static const RowPair convert_rows = pick_row_pair();
    const std::size_t w = width;
    const std::size_t h = height;
    i420.resize(w * h * 3 / 2);
    std::uint8_t* y_plane = i420.data();
    std::uint8_t* u_plane = y_plane + w * h;
    std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
    for (std::size_t cy = 0; cy < h / 2; ++cy) {
        const std::uint8_t* row0 = rgba.data() + (2 * cy) * w * 4;
        convert_rows(row0, row0 + w * 4, w, y_plane + 2 * cy * w, y_plane + (2 * cy + 1) * w, u_plane + cy * (w / 2),
                         v_plane + cy * (w / 2));
    }
}

PictureEncoder::PictureEncoder(PictureEncoder&&) noexcept = default;
PictureEncoder& PictureEncoder::operator=(PictureEncoder&&) noexcept = default;
PictureEncoder::~PictureEncoder() = default;

Result<PictureEncoder> create_picture_encoder(std::uint32_t width, std::uint32_t height, std::uint16_t fps) {
    auto codec = detail::make_encoder_codec();
    if (!codec) return std::unexpected(codec.error());
    PictureEncoder e;
    e.codec_.reset(*codec);
    e.width_ = width;
    e.height_ = height;
    e.fps_ = std::clamp<std::uint16_t>(fps, 1, 60);
    e.bitrate_ = target_bitrate(width, height);
    return e;
}

Result<std::vector<std::uint8_t>> encode_picture(PictureEncoder& e, std::span<const std::uint8_t> i420,
                                                 std::uint32_t width, std::uint32_t height, std::uint32_t ts_ms) {
    if (e.init_width_ != width || e.init_height_ != height) {
        if (std::max(width, height) > 3840 || std::min(width, height) > 2160)
            return std::unexpected(err::Message{"Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"});
        CVH_TRY(detail::configure_encoder(*e.codec_, width, height, e.fps_, target_bitrate(width, height),
                                          e.init_width_ == 0));
        e.init_width_ = width;
        e.init_height_ = height;
    }
    if (i420.size() < std::size_t{width} * height * 3 / 2)
        return std::unexpected(err::Message{"picture buffer smaller than its size"});
    return detail::encode_with(*e.codec_, i420, width, height, ts_ms);
}

void force_idr(PictureEncoder& e) {
    if (e.codec_) detail::request_idr(*e.codec_);
}

}  // namespace cvh::live
