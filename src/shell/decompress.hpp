#pragma once
// One embedded asset's bytes, decompressed from the Brotli stream the build made.

#include <string>

#include "shell/shell.hpp"

namespace cvh::shell {

// A stream that does not decode is a broken build: the process aborts.
std::string decompress_asset(const EmbeddedAsset& asset);

}  // namespace cvh::shell
