#include "live/picture_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <wels/codec_api.h>

namespace cvh::live {
namespace {

// The products of the conversion, one table per term. Each entry is the same single
// precision product the formula takes, so summing table entries gives the formula's value.
struct ConversionTables {
    std::array<float, 256> y, rv, gu, gv, bu;
    ConversionTables() {
        for (int i = 0; i < 256; ++i) {
            y[i] = 1.164f * static_cast<float>(i - 16);
            rv[i] = 1.596f * static_cast<float>(i - 128);
            gu[i] = 0.392f * static_cast<float>(i - 128);
            gv[i] = 0.813f * static_cast<float>(i - 128);
            bu[i] = 2.017f * static_cast<float>(i - 128);
        }
    }
};

const ConversionTables& tables() {
    static const ConversionTables t;
    return t;
}

inline std::uint8_t to_byte(float f) {
    return static_cast<std::uint8_t>(std::clamp(f, 0.0f, 255.0f));
}

}  // namespace

void i420_to_rgba(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane, int y_stride,
                  int uv_stride, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    const ConversionTables& t = tables();
    rgba.resize(std::size_t{width} * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* ys = y_plane + static_cast<std::ptrdiff_t>(row) * y_stride;
        const std::uint8_t* us = u_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride;
        const std::uint8_t* vs = v_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride;
        std::uint8_t* out = rgba.data() + std::size_t{row} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float yy = t.y[ys[x]];
            const std::uint8_t u = us[x / 2];
            const std::uint8_t v = vs[x / 2];
            out[4 * x] = to_byte(yy + t.rv[v]);
            out[4 * x + 1] = to_byte(yy - t.gu[u] - t.gv[v]);
            out[4 * x + 2] = to_byte(yy + t.bu[u]);
            out[4 * x + 3] = 255;
        }
    }
}

std::optional<PictureDecoder> PictureDecoder::create() {
    PictureDecoder d;
    if (WelsCreateDecoder(&d.dec_) != 0 || d.dec_ == nullptr) {
        d.dec_ = nullptr;
        return std::nullopt;
    }
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    if (d.dec_->Initialize(&param) != 0) {
        // Not initialised: destroy without Uninitialize.
        WelsDestroyDecoder(std::exchange(d.dec_, nullptr));
        return std::nullopt;
    }
    int trace = 0, threads = 0, concealment = 0;
    if (d.dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace) != 0 ||
        d.dec_->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads) != 0 ||
        d.dec_->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment) != 0)
        return std::nullopt;  // the destructor releases it
    return d;
}

PictureDecoder::PictureDecoder(PictureDecoder&& o) noexcept { *this = std::move(o); }

PictureDecoder& PictureDecoder::operator=(PictureDecoder&& o) noexcept {
    if (this != &o) {
        release();
        dec_ = std::exchange(o.dec_, nullptr);
        picture_ = std::move(o.picture_);
    }
    return *this;
}

PictureDecoder::~PictureDecoder() { release(); }

void PictureDecoder::release() {
    if (!dec_) return;
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
    dec_ = nullptr;
}

Result<const RgbaPicture*> PictureDecoder::decode(std::span<const std::uint8_t> au) {
    if (au.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(err::Message{"access unit too large"});
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE rc = dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (rc != dsErrorFree) return std::unexpected(err::Message{fmt::format("OpenH264 decode failed with state {}", static_cast<int>(rc))});
    if (info.iBufferStatus != 1) {
        int waiting = 0;
        if (dec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &waiting) == 0 && waiting > 0) {
            std::memset(&info, 0, sizeof info);
            dec_->FlushFrame(planes, &info);
            if (info.iBufferStatus != 1) return std::unexpected(err::Message{"OpenH264 flush gave no picture"});
        }
    }
    if (info.iBufferStatus != 1) return static_cast<const RgbaPicture*>(nullptr);
    const SSysMEMBuffer& buf = info.UsrData.sSystemBuffer;
    if (buf.iWidth <= 0 || buf.iHeight <= 0 || !planes[0] || !planes[1] || !planes[2])
        return std::unexpected(err::Message{"OpenH264 gave an empty picture"});
    picture_.width = static_cast<std::uint32_t>(buf.iWidth);
    picture_.height = static_cast<std::uint32_t>(buf.iHeight);
    i420_to_rgba(planes[0], planes[1], planes[2], buf.iStride[0], buf.iStride[1], picture_.width, picture_.height,
                 picture_.rgba);
    return static_cast<const RgbaPicture*>(&picture_);
}

}  // namespace cvh::live
