#pragma once
// The flags the test programs (cvh-test-bridge, cvh-test-window) take to point the real
// launcher at loopback servers, keys and CA made by a test, and to shorten its waits:
//
//   --update-server URL  --manifest-key HEX  --updater-key BASE64  --ca PEM-FILE
//   --relay URL  --steam-api URL  --press-key HEX  --films-prefix TEXT  --timing NAME=MS
//
// Test-only: compiled into those programs, never into the shipped launcher.

#include <expected>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace cvh::app {

// The usage line of the flags above.
inline constexpr std::string_view kTestFlagsUsage =
    "[--update-server URL] [--manifest-key HEX] [--updater-key BASE64] [--ca PEM-FILE] [--relay URL] "
    "[--steam-api URL] [--press-key HEX] [--films-prefix TEXT] [--timing NAME=MS]...";

// Applies one flag and its value. Answers false for a flag that is none of these, and the
// reason for a value it refuses. `--timing NAME=MS` sets the field of cvh::Timings of that
// name to whole milliseconds.
std::expected<bool, std::string> apply_test_flag(Deployment& deployment, Timings& timings, std::string_view flag,
                                                 const std::string& value);

}  // namespace cvh::app
