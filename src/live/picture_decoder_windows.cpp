// The watch's H.264 decoder on Windows: the Media Foundation H.264 decoder transform, fed
// one access unit per input sample, in low-latency mode so each picture comes out as soon
// as its access unit went in (where the decoder has that mode). Its I420 output (rows
// padded to the decoder's stride, the height to whole macroblocks) is copied out tightly
// packed at the picture's shown size: the display area the decoder reports or, where it
// reports none (Wine's), the cropping of the stream's sequence parameter set.

#include "live/media_foundation_windows.hpp"

#include <wmcodecdsp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "live/picture_codec.hpp"

namespace cvh::live::detail {

// A nominal 30 pictures a second: the decoder wants times, the watch does not use them.
constexpr LONGLONG picture_duration = 10'000'000 / 30;

// The picture inside the coded macroblocks, as a sequence parameter set crops it.
struct Crop {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

namespace {

// Reads the bits of a NAL unit's payload, emulation prevention bytes taken out.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> nal) {
        int zeros = 0;
        for (std::uint8_t b : nal) {
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool ok() const { return ok_; }
    std::uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0 && zeros < 32) ++zeros;
        if (zeros >= 32) ok_ = false;
        return ok_ ? (1u << zeros) - 1 + bits(zeros) : 0;
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }

private:
    std::vector<std::uint8_t> rbsp_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

void skip_scaling_list(BitReader& r, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The cropped picture of a sequence parameter set (the bytes after its NAL header).
std::optional<Crop> sps_crop(std::span<const std::uint8_t> payload) {
    BitReader r(payload);
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // the set's id
    std::uint32_t chroma_format = 1;
    static constexpr std::uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(high_profiles), std::end(high_profiles), profile) != std::end(high_profiles)) {
        chroma_format = r.ue();
        if (chroma_format == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit())
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8); ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    r.ue();  // log2 of the largest frame number, less 4
    const std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    }
    r.ue();   // reference frames
    r.bit();  // gaps allowed
    const std::uint32_t width_mbs = r.ue() + 1;
    const std::uint32_t height_units = r.ue() + 1;
    const std::uint32_t frames_only = r.bit();
    if (!frames_only) r.bit();
    r.bit();  // direct 8x8 inference
    Crop c{0, 0, width_mbs * 16, height_units * 16 * (2 - frames_only)};
    if (r.bit()) {
        const std::uint32_t unit_x = chroma_format == 1 || chroma_format == 2 ? 2 : 1;
        const std::uint32_t unit_y = (chroma_format == 1 ? 2 : 1) * (2 - frames_only);
        const std::uint32_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        if (!r.ok() || std::uint64_t{left + right} * unit_x >= c.width || std::uint64_t{top + bottom} * unit_y >= c.height)
            return std::nullopt;
        c.x = left * unit_x;
        c.y = top * unit_y;
        c.width -= (left + right) * unit_x;
        c.height -= (top + bottom) * unit_y;
    }
    if (!r.ok()) return std::nullopt;
    return c;
}

// Remembers the cropping of every sequence parameter set in an access unit.
void note_crop(std::span<const std::uint8_t> au, std::optional<Crop>& crop) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1 || (au[i + 3] & 0x1f) != 7) continue;
        std::size_t end = i + 4;
        while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] <= 1)) ++end;
        if (end + 2 >= au.size()) end = au.size();
        if (auto c = sps_crop(au.subspan(i + 4, end - i - 4))) crop = c;
    }
}

}  // namespace

struct DecoderCodec {
    MediaFoundation mf;
    ComPtr<IMFTransform> mft;
    bool provides = false;  // the transform hands out its own output samples
    DWORD out_size = 0;
    UINT32 frame_width = 0;  // the output buffer's picture, padding included
    UINT32 frame_height = 0;
    std::optional<Crop> aperture;  // the display area the decoder reports
    LONG stride = 0;
    std::optional<Crop> crop;  // from the last sequence parameter set
    LONGLONG next_time = 0;
    bool draining = false;
    ComPtr<IMFSample> out;
    std::vector<std::uint8_t> i420;  // the last picture, packed
};

void DecoderCodecDelete::operator()(DecoderCodec* codec) const { delete codec; }

namespace {

// Sets the first I420 form the decoder offers as its output and reads the picture's
// geometry from it.
HRESULT set_output(DecoderCodec& c) {
    HRESULT hr = S_OK;
    for (DWORD i = 0;; ++i) {
        ComPtr<IMFMediaType> type;
        if (FAILED(hr = c.mft->GetOutputAvailableType(0, i, type.put()))) return hr;
        GUID subtype{};
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) continue;
        if (subtype != MFVideoFormat_I420 && subtype != MFVideoFormat_IYUV) continue;
        if (FAILED(hr = c.mft->SetOutputType(0, type.get(), 0))) return hr;
        break;
    }
    ComPtr<IMFMediaType> type;
    if (FAILED(hr = c.mft->GetOutputCurrentType(0, type.put()))) return hr;
    if (FAILED(hr = MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &c.frame_width, &c.frame_height))) return hr;
    UINT32 stride = 0;
    c.stride = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) ? static_cast<LONG>(stride)
                                                                           : static_cast<LONG>(c.frame_width);
    MFVideoArea area{};
    c.aperture.reset();
    if (SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<UINT8*>(&area), sizeof area, nullptr)) &&
        area.OffsetX.value >= 0 && area.OffsetY.value >= 0 && area.Area.cx > 0 && area.Area.cy > 0)
        c.aperture = Crop{UINT32(area.OffsetX.value), UINT32(area.OffsetY.value), UINT32(area.Area.cx), UINT32(area.Area.cy)};
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(hr = c.mft->GetOutputStreamInfo(0, &info))) return hr;
    c.provides = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    c.out_size = info.cbSize;
    c.out.reset();  // a buffer of the new size for the next output
    return S_OK;
}

// Copies the picture in `c.out` into `c.i420`, packed, at its shown size.
Result<I420View> copy_picture(DecoderCodec& c) {
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = c.out->ConvertToContiguousBuffer(buffer.put());
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 decoder output unreadable", hr));
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(hr = buffer->Lock(&data, nullptr, &length)))
        return std::unexpected(mf_error("H.264 decoder output unreadable", hr));
    auto fits = [&](const std::optional<Crop>& a) {
        return a && a->x + a->width <= c.frame_width && a->y + a->height <= c.frame_height;
    };
    const Crop shown = fits(c.aperture) ? *c.aperture : fits(c.crop) ? *c.crop : Crop{0, 0, c.frame_width, c.frame_height};
    const std::size_t stride = c.stride > 0 ? std::size_t(c.stride) : c.frame_width;
    const std::size_t luma = stride * c.frame_height;
    const std::size_t chroma = (stride / 2) * (c.frame_height / 2);
    if (stride < c.frame_width || shown.width % 2 || shown.height % 2 || shown.x % 2 || shown.y % 2 ||
        length < luma + 2 * chroma) {
        buffer->Unlock();
        return std::unexpected(err::Message{"the H.264 decoder gave a picture of an unexpected layout"});
    }
    const std::size_t w = shown.width, h = shown.height;
    c.i420.resize(w * h * 3 / 2);
    std::uint8_t* y = c.i420.data();
    std::uint8_t* u = y + w * h;
    std::uint8_t* v = u + (w / 2) * (h / 2);
    for (std::size_t row = 0; row < h; ++row)
        std::memcpy(y + row * w, data + (shown.y + row) * stride + shown.x, w);
    const BYTE* us = data + luma;
    const BYTE* vs = us + chroma;
    for (std::size_t row = 0; row < h / 2; ++row) {
        const std::size_t from = (shown.y / 2 + row) * (stride / 2) + shown.x / 2;
        std::memcpy(u + row * (w / 2), us + from, w / 2);
        std::memcpy(v + row * (w / 2), vs + from, w / 2);
    }
    buffer->Unlock();
    return I420View{y, u, v, static_cast<int>(w), static_cast<int>(w / 2), shown.width, shown.height};
}

// Takes every picture that is ready; answers the last of them.
Result<std::optional<I420View>> take_pictures(DecoderCodec& c, bool one) {
    std::optional<I420View> last;
    for (;;) {
        const HRESULT hr = take_output(*c.mft.get(), c.provides, c.out_size, c.out);
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return last;
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            if (HRESULT set = set_output(c); FAILED(set))
                return std::unexpected(mf_error("H.264 decoder output not set", set));
            continue;
        }
        if (FAILED(hr)) return std::unexpected(mf_error("H.264 decode failed", hr));
        if (!c.out) continue;
        auto picture = copy_picture(c);
        if (!picture) return std::unexpected(picture.error());
        last = *picture;
        if (one) return last;
    }
}

}  // namespace

DecoderCodec* make_decoder_codec() {
    auto c = std::make_unique<DecoderCodec>();
    if (FAILED(c->mf.result())) return nullptr;
    if (FAILED(CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                c->mft.put_void())))
        return nullptr;
    // Low latency where the decoder has it: no picture is held back for reordering,
    // which the cast's Baseline streams do not use.
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(c->mft->GetAttributes(attributes.put()))) attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
    ComPtr<IMFMediaType> input;
    if (FAILED(MFCreateMediaType(input.put())) || FAILED(input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
        FAILED(input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)) || FAILED(c->mft->SetInputType(0, input.get(), 0)))
        return nullptr;
    if (FAILED(set_output(*c))) return nullptr;
    if (FAILED(c->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)) ||
        FAILED(c->mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0)))
        return nullptr;
    return c.release();
}

Result<std::optional<I420View>> decode_with(DecoderCodec& c, std::span<const std::uint8_t> au) {
    if (c.draining) {
        // A drain that was not taken to its end: what it still held is dropped.
        c.mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
        c.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
        c.draining = false;
    }
    note_crop(au, c.crop);
    auto sample = sample_of(au, c.next_time, picture_duration);
    if (!sample) return std::unexpected(sample.error());
    c.next_time += picture_duration;
    HRESULT hr = c.mft->ProcessInput(0, sample->get(), 0);
    if (hr == MF_E_NOTACCEPTING) {
        // Pictures are taken after every input, so this is a decoder that wants them
        // taken once more first.
        auto earlier = take_pictures(c, false);
        if (!earlier) return earlier;
        hr = c.mft->ProcessInput(0, sample->get(), 0);
    }
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 decoder refused the access unit", hr));
    return take_pictures(c, false);
}

Result<std::optional<I420View>> drain_from(DecoderCodec& c) {
    if (!c.draining) {
        if (HRESULT hr = c.mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0); FAILED(hr))
            return std::unexpected(mf_error("H.264 decoder drain failed", hr));
        c.draining = true;
    }
    auto picture = take_pictures(c, true);
    if (!picture || *picture) return picture;
    // Drained: the decoder takes a new stream from here.
    c.draining = false;
    c.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return picture;
}

}  // namespace cvh::live::detail
