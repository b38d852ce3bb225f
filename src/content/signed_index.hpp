#pragma once
// The envelope that carries a content library's signed index, and the per-library guard
// that keeps an older index from coming back.
//
// An envelope is {"payload": base64, "sig": base64} (other keys skipped) or the array
// [payload, sig]. Both fields are canonical standard base64; the signature is Ed25519 in
// libsodium's strict form over an optional prefix followed by the decoded payload.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cvh::content {

using Bytes = std::vector<std::uint8_t>;

// Canonical standard base64: whole four-character groups, exactly the padding the length
// needs, zero bits beyond the data in the last character; no white space, no '-' or '_'.
std::optional<Bytes> decode_base64_strict(std::string_view text);

// Checks the envelope in `body` against the key (64 hex digits) over prefix + payload and
// answers the payload. Every failure, a bad key included, is `SignatureInvalid`.
Result<Bytes> verify_signed_index(std::string_view body, std::string_view key_hex, std::string_view prefix = {});

// The recorded highest sequence number: 0 for a missing file or content that is not a
// guard record; `Io` for a file that is there but cannot be read, so that a passing read
// failure never switches the guard off.
Result<std::uint64_t> read_seq_guard(const std::filesystem::path& file);

// Stores `seq` (pretty JSON, two-space indent) through a temporary sibling, a flush and a
// rename, so a crash leaves the old or the new record. `Io` on any file failure.
Status write_seq_guard(const std::filesystem::path& file, std::uint64_t seq);

// Turns the text of a refusal into the library's own error.
using Refusal = std::function<LauncherError(std::string_view)>;

// Refuses `seq` below the recorded one ("index {seq} is older than {highest}, already
// seen", through `refused`); records a higher one; leaves an equal one untouched. Calls
// inside the process are serialised.
Status check_seq_guard(const std::filesystem::path& file, std::uint64_t seq, const Refusal& refused);

}  // namespace cvh::content
