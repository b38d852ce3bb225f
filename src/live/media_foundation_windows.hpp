#pragma once
// What the Windows encoder and decoder share: Media Foundation for as long as a codec
// lives, samples made from bytes and read back, and the texts of its failures.

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/windows/com.hpp"

namespace cvh::live::detail {

using platform::windows::ComPtr;

// Media Foundation started, and the process's multithreaded apartment kept, for as long
// as the value lives: the codec's calls come from whichever thread runs the cast or the
// watch, and a thread without COM of its own joins that apartment.
class MediaFoundation {
public:
    MediaFoundation();
    MediaFoundation(const MediaFoundation&) = delete;
    MediaFoundation& operator=(const MediaFoundation&) = delete;
    ~MediaFoundation();
    // S_OK when both are held, else the first failure.
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_ = S_OK;
    bool started_ = false;
    CO_MTA_USAGE_COOKIE mta_{};
    bool mta_held_ = false;
};

// "{what}: {system's text} (HRESULT 0x...)".
LauncherError mf_error(std::string_view what, HRESULT hr);

// A sample holding a copy of `bytes`, stamped and lasting as given (100 ns units).
Result<ComPtr<IMFSample>> sample_of(std::span<const std::uint8_t> bytes, LONGLONG time, LONGLONG duration);
// A sample with an empty buffer of `size` bytes, for transforms that want the caller's.
Result<ComPtr<IMFSample>> empty_sample(DWORD size);

// Takes one output from the transform into `sample` (given when the transform does not
// provide its own; replaced by the transform's when it does). S_OK with a sample,
// MF_E_TRANSFORM_NEED_MORE_INPUT when none is ready, MF_E_TRANSFORM_STREAM_CHANGE when the
// output type must be set again, or the failure.
HRESULT take_output(IMFTransform& mft, bool provides, DWORD size, ComPtr<IMFSample>& sample);

}  // namespace cvh::live::detail
