#pragma once
// What Wine 8's Media Foundation lacks, for the picture tests: it has no H.264 encoder
// (creating it answers "class not registered"), so the tests that encode skip themselves
// there, saying so; anywhere else a missing encoder is a failure of the test. Its decoder
// (GStreamer's libav one, one thread a processor) holds back as many pictures as the
// machine has processors, less one, drained or not.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "live/picture_encoder.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace cvh::live::testing {

// How many times a picture test feeds a short stream to Wine's decoder at most, to get
// its pictures past what the decoder holds back: 16 rounds of a 12-picture stream cover
// machines of up to 180 processors.
inline constexpr int kWineDecoderRounds = 16;

inline bool under_wine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

inline std::optional<std::string> encoder_missing_under_wine() {
#if defined(_WIN32)
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (!under_wine()) return std::nullopt;
        auto made = create_picture_encoder(16, 16, 30);
        if (made) return std::nullopt;
        return "Wine has no H.264 encoder (" + launch_error_text(made.error()) + ")";
    }();
    return reason;
#else
    return std::nullopt;
#endif
}

}  // namespace cvh::live::testing

#define CVH_SKIP_WITHOUT_H264_ENCODER()                                                    \
    if (auto cvh_no_encoder = ::cvh::live::testing::encoder_missing_under_wine()) \
    GTEST_SKIP() << *cvh_no_encoder
