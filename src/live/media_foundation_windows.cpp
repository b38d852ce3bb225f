#include "live/media_foundation_windows.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/windows/wide.hpp"

namespace cvh::live::detail {

MediaFoundation::MediaFoundation() {
    hr_ = CoIncrementMTAUsage(&mta_);
    mta_held_ = SUCCEEDED(hr_);
    if (!mta_held_) return;
    hr_ = MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
    started_ = SUCCEEDED(hr_);
}

MediaFoundation::~MediaFoundation() {
    if (started_) MFShutdown();
    if (mta_held_) CoDecrementMTAUsage(mta_);
}

LauncherError mf_error(std::string_view what, HRESULT hr) {
    return err::Message{fmt::format("{}: {}", what, platform::windows::hresult_text(hr))};
}

Result<ComPtr<IMFSample>> empty_sample(DWORD size) {
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = MFCreateMemoryBuffer(size, buffer.put());
    if (FAILED(hr)) return std::unexpected(mf_error("no memory buffer", hr));
    ComPtr<IMFSample> sample;
    if (FAILED(hr = MFCreateSample(sample.put()))) return std::unexpected(mf_error("no sample", hr));
    if (FAILED(hr = sample->AddBuffer(buffer.get()))) return std::unexpected(mf_error("no sample", hr));
    return sample;
}

Result<ComPtr<IMFSample>> sample_of(std::span<const std::uint8_t> bytes, LONGLONG time, LONGLONG duration) {
    if (bytes.size() > MAXDWORD) return std::unexpected(err::Message{"sample too large"});
    auto sample = empty_sample(static_cast<DWORD>(bytes.size()));
    if (!sample) return sample;
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = (*sample)->GetBufferByIndex(0, buffer.put());
    BYTE* data = nullptr;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
    if (FAILED(hr)) return std::unexpected(mf_error("sample buffer not writable", hr));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    (*sample)->SetSampleTime(time);
    (*sample)->SetSampleDuration(duration);
    return sample;
}

HRESULT take_output(IMFTransform& mft, bool provides, DWORD size, ComPtr<IMFSample>& sample) {
    if (!provides && !sample) {
        auto made = empty_sample(size);
        if (!made) return E_OUTOFMEMORY;
        sample = std::move(*made);
    }
    if (!provides) {
        // The transform fills the buffer from its start.
        ComPtr<IMFMediaBuffer> buffer;
        if (SUCCEEDED(sample->GetBufferByIndex(0, buffer.put()))) buffer->SetCurrentLength(0);
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = provides ? nullptr : sample.get();
    DWORD status = 0;
    const HRESULT hr = mft.ProcessOutput(0, 1, &out, &status);
    if (out.pEvents) out.pEvents->Release();
    if (provides) {
        sample.reset();
        if (out.pSample) *sample.put() = out.pSample;  // the reference the transform handed over
    }
    return hr;
}

}  // namespace cvh::live::detail
