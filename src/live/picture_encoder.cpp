#include "live/picture_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <wels/codec_api.h>

namespace cvh::live {
namespace {

LauncherError openh264_error(const char* call, long code) {
    return err::Message{fmt::format("OpenH264 {} failed with code {}", call, code)};
}

}  // namespace

void fill_encoder_params(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = static_cast<int>(bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = static_cast<int>(bitrate);
    layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 4;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
}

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

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& i420) {
    const std::size_t w = width;
    const std::size_t h = height;
    i420.resize(w * h * 3 / 2);
    std::uint8_t* y_plane = i420.data();
    std::uint8_t* u_plane = y_plane + w * h;
    std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* src = rgba.data() + y * w * 4;
        std::uint8_t* dst = y_plane + y * w;
        std::size_t x = 0;
#if defined(__SSE2__)
        for (; x + 16 <= w; x += 16) {
            const std::uint8_t* p = src + 4 * x;
            const __m128i lo = _mm_packs_epi32(luma4(load(p)), luma4(load(p + 16)));
            const __m128i hi = _mm_packs_epi32(luma4(load(p + 32)), luma4(load(p + 48)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
        }
#endif
        for (; x < w; ++x) {
            const int r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2];
            dst[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    for (std::size_t cy = 0; cy < h / 2; ++cy) {
        const std::uint8_t* row0 = rgba.data() + (2 * cy) * w * 4;
        const std::uint8_t* row1 = row0 + w * 4;
        std::uint8_t* u_row = u_plane + cy * (w / 2);
        std::uint8_t* v_row = v_plane + cy * (w / 2);
        std::size_t cx = 0;
#if defined(__SSE2__)
        for (; 2 * cx + 16 <= w; cx += 8) {
            const std::size_t o = 8 * cx;
            __m128i u[4], v[4];
            for (int k = 0; k < 4; ++k) chroma2(load(row0 + o + 16 * k), load(row1 + o + 16 * k), u[k], v[k]);
            const __m128i u8 = _mm_packus_epi16(_mm_packs_epi32(even_lanes(u[0], u[1]), even_lanes(u[2], u[3])), _mm_setzero_si128());
            const __m128i v8 = _mm_packus_epi16(_mm_packs_epi32(even_lanes(v[0], v[1]), even_lanes(v[2], v[3])), _mm_setzero_si128());
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u_row + cx), u8);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v_row + cx), v8);
        }
#endif
        for (; cx < w / 2; ++cx) {
            const std::size_t o = 8 * cx;
            const int sr = row0[o] + row0[o + 4] + row1[o] + row1[o + 4];
            const int sg = row0[o + 1] + row0[o + 5] + row1[o + 1] + row1[o + 5];
            const int sb = row0[o + 2] + row0[o + 6] + row1[o + 2] + row1[o + 6];
            u_row[cx] = static_cast<std::uint8_t>(((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128);
            v_row[cx] = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
        }
    }
}

PictureEncoder::PictureEncoder(PictureEncoder&& o) noexcept { *this = std::move(o); }

PictureEncoder& PictureEncoder::operator=(PictureEncoder&& o) noexcept {
    if (this != &o) {
        release();
        enc_ = std::exchange(o.enc_, nullptr);
        width_ = o.width_;
        height_ = o.height_;
        fps_ = o.fps_;
        bitrate_ = o.bitrate_;
        init_width_ = o.init_width_;
        init_height_ = o.init_height_;
    }
    return *this;
}

PictureEncoder::~PictureEncoder() { release(); }

void PictureEncoder::release() {
    if (!enc_) return;
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
    enc_ = nullptr;
}

Result<PictureEncoder> create_picture_encoder(std::uint32_t width, std::uint32_t height, std::uint16_t fps) {
    PictureEncoder e;
    if (WelsCreateSVCEncoder(&e.enc_) != 0 || e.enc_ == nullptr) {
        e.enc_ = nullptr;
        return std::unexpected(err::Message{""});
    }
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
        SEncParamExt params;
        std::memset(&params, 0, sizeof params);
        if (int rc = e.enc_->GetDefaultParams(&params); rc != 0) return std::unexpected(openh264_error("GetDefaultParams", rc));
        fill_encoder_params(params, width, height, e.fps_, target_bitrate(width, height));
        if (e.init_width_ == 0) {
            if (int rc = e.enc_->InitializeExt(&params); rc != 0) return std::unexpected(openh264_error("InitializeExt", rc));
            int trace = 0;
            int format = videoFormatI420;
            if (int rc = e.enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
                return std::unexpected(openh264_error("SetOption(trace level)", rc));
            if (int rc = e.enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
                return std::unexpected(openh264_error("SetOption(data format)", rc));
        } else {
            if (int rc = e.enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0)
                return std::unexpected(openh264_error("SetOption(encode parameters)", rc));
            if (int rc = e.enc_->ForceIntraFrame(true); rc != 0) return std::unexpected(openh264_error("ForceIntraFrame", rc));
        }
        e.init_width_ = width;
        e.init_height_ = height;
    }
    if (i420.size() < std::size_t{width} * height * 3 / 2)
        return std::unexpected(err::Message{"picture buffer smaller than its size"});

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(width);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width / 2);
    auto* base = const_cast<unsigned char*>(i420.data());  // OpenH264 takes the planes as non-const but only reads them
    pic.pData[0] = base;
    pic.pData[1] = base + std::size_t{width} * height;
    pic.pData[2] = pic.pData[1] + std::size_t{width / 2} * (height / 2);
    pic.iPicWidth = static_cast<int>(width);
    pic.iPicHeight = static_cast<int>(height);
    pic.uiTimeStamp = ts_ms;

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = e.enc_->EncodeFrame(&pic, &info); rc != 0) return std::unexpected(openh264_error("EncodeFrame", rc));

    std::vector<std::uint8_t> out;
    if (info.eFrameType == videoFrameTypeSkip) return out;
    std::size_t total = 0;
    for (int l = 0; l < info.iLayerNum; ++l)
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) total += static_cast<std::size_t>(info.sLayerInfo[l].pNalLengthInByte[n]);
    out.reserve(total);
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t len = 0;
        for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    return out;
}

void force_idr(PictureEncoder& e) {
    if (e.enc_) e.enc_->ForceIntraFrame(true);
}

}  // namespace cvh::live
