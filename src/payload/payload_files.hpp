#pragma once
// Checking payload files on disk against their manifest entries, and the one guard for
// payload paths, which come from outside.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "payload/manifest.hpp"

namespace cvh::payload {

// True when the file at `file` has exactly the entry's size and SHA-256 (compared byte for
// byte, so an upper-case digest never matches); false otherwise, also when it cannot be
// read. A file of the wrong size is never hashed. Never fails.
bool file_matches_sha256(const std::filesystem::path& file, const PayloadFile& entry);

// The opposite of file_matches_sha256 for the entry's path inside `folder`. An entry whose
// path fails check_payload_path counts as missing (nothing outside the folder is read).
bool payload_file_missing(const std::filesystem::path& folder, const PayloadFile& entry);

// Refuses a payload path that could leave the payload folder or mean something else on
// another system: empty, absolute, a drive letter or UNC form, a "." or ".." segment, a
// backslash, a colon or a NUL. Fails with `Message` "unsafe payload path in the manifest: {}".
Status check_payload_path(std::string_view path);

// The file's place inside the payload folder, for writing, after check_payload_path.
Result<std::filesystem::path> payload_target(const std::filesystem::path& folder, std::string_view path);

// "{base}/files/{path}" with each segment of the path percent-encoded (every byte except
// A-Z a-z 0-9 - . _ ~), after check_payload_path.
Result<std::string> payload_file_url(std::string_view base, std::string_view path);

}  // namespace cvh::payload
