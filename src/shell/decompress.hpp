#pragma once
// One embedded asset's bytes, from the form the build stored it in.

#include <cstdint>
#include <span>
#include <string>

#include "shell/shell.hpp"

namespace cvh::shell {

// A stream that does not decode is a broken build: the process aborts.
std::string decompress_asset(const EmbeddedAsset& asset);

#ifdef _WIN32
// The policy hash "'sha256-...'" of a script stored as it is: SHA-256 over its bytes with
// every CR LF read as LF, in base64. The Windows build's asset tables take their script
// hash from here.
std::string script_policy_hash(std::span<const std::uint8_t> script);
#endif

}  // namespace cvh::shell
