// The cast's H.264 encoder on Windows: the Media Foundation H.264 encoder transform in
// Baseline, at a constant bit rate, in low-latency mode (one access unit out for each
// picture in), key frames only when asked. A new picture size gets a new transform,
// whose first picture is an IDR picture. The encoder writes its parameter sets at the
// start of the stream; every later IDR picture is given them as well, so a watcher can
// start at any segment.

#include "live/media_foundation_windows.hpp"

#include <codecapi.h>
#include <wmcodecdsp.h>

#include <memory>

#include "live/picture_codec.hpp"

namespace cvh::live::detail {

struct EncoderCodec {
    MediaFoundation mf;
    ComPtr<IMFTransform> mft;
    ComPtr<ICodecAPI> api;
    bool provides = false;
    DWORD out_size = 0;
    std::uint16_t fps = 30;
    bool idr_wanted = false;
    std::vector<std::uint8_t> parameter_sets;  // SPS and PPS, Annex B
    ComPtr<IMFSample> out;
};

void EncoderCodecDelete::operator()(EncoderCodec* codec) const { delete codec; }

namespace {

HRESULT set_u32(ICodecAPI& api, const GUID& what, ULONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return api.SetValue(&what, &v);
}

HRESULT set_bool(ICodecAPI& api, const GUID& what, bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return api.SetValue(&what, &v);
}

HRESULT video_type(ComPtr<IMFMediaType>& type, const GUID& subtype, std::uint32_t width, std::uint32_t height,
                   std::uint16_t fps) {
    HRESULT hr = MFCreateMediaType(type.put());
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, width, height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, fps, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    return hr;
}

// The NAL unit types in Annex B bytes.
bool has_nal(std::span<const std::uint8_t> b, int type) {
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == type) return true;
    return false;
}

// Takes every access unit that is ready, appending its bytes.
Status take_units(EncoderCodec& c, std::vector<std::uint8_t>& bytes) {
    for (;;) {
        HRESULT hr = take_output(*c.mft.get(), c.provides, c.out_size, c.out);
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return {};
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            ComPtr<IMFMediaType> type;
            hr = c.mft->GetOutputAvailableType(0, 0, type.put());
            if (SUCCEEDED(hr)) hr = c.mft->SetOutputType(0, type.get(), 0);
            if (FAILED(hr)) return std::unexpected(mf_error("H.264 encoder output not set", hr));
            continue;
        }
        if (FAILED(hr)) return std::unexpected(mf_error("H.264 encode failed", hr));
        if (!c.out) continue;
        ComPtr<IMFMediaBuffer> buffer;
        if (FAILED(hr = c.out->ConvertToContiguousBuffer(buffer.put())))
            return std::unexpected(mf_error("H.264 encoder output unreadable", hr));
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(hr = buffer->Lock(&data, nullptr, &length)))
            return std::unexpected(mf_error("H.264 encoder output unreadable", hr));
        bytes.insert(bytes.end(), data, data + length);
        buffer->Unlock();
    }
}

}  // namespace

Result<EncoderCodec*> make_encoder_codec() {
    auto c = std::make_unique<EncoderCodec>();
    if (FAILED(c->mf.result())) return std::unexpected(mf_error("Media Foundation not started", c->mf.result()));
    if (HRESULT hr = CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                      c->mft.put_void());
        FAILED(hr))
        return std::unexpected(mf_error("the H.264 encoder is not available", hr));
    return c.release();
}

Status configure_encoder(EncoderCodec& c, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate, bool first) {
    if (!first) {
        c.mft.reset();
        c.api.reset();
        c.out.reset();
        c.parameter_sets.clear();
        if (HRESULT hr = CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                          c.mft.put_void());
            FAILED(hr))
            return std::unexpected(mf_error("the H.264 encoder is not available", hr));
    }
    c.fps = fps;
    c.idr_wanted = false;
    HRESULT hr = c.mft->QueryInterface(IID_ICodecAPI, c.api.put_void());
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 encoder settings unavailable", hr));
    // Rate control and latency are set before the types, as the encoder asks. A picture
    // group as long as an hour stands for "no periodic IDR": the cast asks for one at
    // the start of every segment.
    if (FAILED(hr = set_u32(*c.api.get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR)) ||
        FAILED(hr = set_u32(*c.api.get(), CODECAPI_AVEncCommonMeanBitRate, bitrate)) ||
        FAILED(hr = set_bool(*c.api.get(), CODECAPI_AVLowLatencyMode, true)))
        return std::unexpected(mf_error("H.264 encoder settings refused", hr));
    (void)set_u32(*c.api.get(), CODECAPI_AVEncMPVGOPSize, std::uint32_t{fps} * 3600);

    ComPtr<IMFMediaType> output;
    hr = video_type(output, MFVideoFormat_H264, width, height, fps);
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
    if (SUCCEEDED(hr)) hr = c.mft->SetOutputType(0, output.get(), 0);
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 encoder output refused", hr));
    ComPtr<IMFMediaType> input;
    hr = video_type(input, MFVideoFormat_I420, width, height, fps);
    if (SUCCEEDED(hr)) hr = c.mft->SetInputType(0, input.get(), 0);
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 encoder input refused", hr));

    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(hr = c.mft->GetOutputStreamInfo(0, &info))) return std::unexpected(mf_error("H.264 encoder output", hr));
    c.provides = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // An access unit is far smaller than its picture; the picture's size is the bound.
    c.out_size = info.cbSize ? info.cbSize : width * height * 3 / 2;
    if (FAILED(hr = c.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)) ||
        FAILED(hr = c.mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0)))
        return std::unexpected(mf_error("H.264 encoder not started", hr));
    return {};
}

Result<std::vector<std::uint8_t>> encode_with(EncoderCodec& c, std::span<const std::uint8_t> i420,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t ts_ms) {
    const LONGLONG duration = 10'000'000 / c.fps;
    auto sample = sample_of(i420.first(std::size_t{width} * height * 3 / 2), LONGLONG{ts_ms} * 10'000, duration);
    if (!sample) return std::unexpected(sample.error());
    if (c.idr_wanted) {
        c.idr_wanted = false;
        if (HRESULT hr = set_u32(*c.api.get(), CODECAPI_AVEncVideoForceKeyFrame, 1); FAILED(hr))
            return std::unexpected(mf_error("H.264 encoder key frame refused", hr));
    }
    std::vector<std::uint8_t> bytes;
    HRESULT hr = c.mft->ProcessInput(0, sample->get(), 0);
    if (hr == MF_E_NOTACCEPTING) {
        CVH_TRY(take_units(c, bytes));
        hr = c.mft->ProcessInput(0, sample->get(), 0);
    }
    if (FAILED(hr)) return std::unexpected(mf_error("H.264 encoder refused the picture", hr));
    CVH_TRY(take_units(c, bytes));
    if (has_nal(bytes, 7)) {
        // The parameter sets as the encoder wrote them, for the IDR pictures that come
        // without.
        c.parameter_sets.clear();
        for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
            if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
            const int type = bytes[i + 3] & 0x1f;
            if (type != 7 && type != 8) continue;
            std::size_t end = i + 3;
            while (end + 2 < bytes.size() && !(bytes[end] == 0 && bytes[end + 1] == 0 && (bytes[end + 2] == 1 || bytes[end + 2] == 0)))
                ++end;
            if (end + 2 >= bytes.size()) end = bytes.size();
            c.parameter_sets.insert(c.parameter_sets.end(), {0, 0, 0, 1});
            c.parameter_sets.insert(c.parameter_sets.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i + 3),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
    } else if (has_nal(bytes, 5) && !c.parameter_sets.empty()) {
        bytes.insert(bytes.begin(), c.parameter_sets.begin(), c.parameter_sets.end());
    }
    return bytes;
}

void request_idr(EncoderCodec& c) { c.idr_wanted = true; }

}  // namespace cvh::live::detail
