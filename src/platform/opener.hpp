#pragma once
#include <string>

#include "core/error.hpp"

namespace cvh::platform {
// Hands a URI to the desktop's default handler (xdg-open), as an argument list and in a
// detached process, never through a shell. Fails with the OS error text when the handler
// cannot be started.
Status open_uri(const std::string& uri);
}  // namespace cvh::platform
