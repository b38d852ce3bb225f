#pragma once
// The one way to obtain the server's manifest: download it and its detached signature,
// check the signature, read the record and apply the roll-back guard. Calls made while a
// fetch of the same manifest is under way share that fetch and its answer; a call after
// it ended fetches anew. Nothing is cached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "payload/manifest.hpp"
#include "core/context.hpp"

namespace cvh::payload {

// Download caps: no real manifest or signature comes near them.
inline constexpr std::uint64_t kManifestMaxBytes = 4u << 20;
inline constexpr std::uint64_t kSignatureMaxBytes = 1u << 20;

// "{update server}/release/manifest.json".
std::string default_manifest_url(const Context& ctx);

// Manifest, then "{url}.sig" (both through fetch_bytes), Ed25519 check with the
// deployment's manifest key over the bytes as received, parse, roll-back guard. Fails with
// the first error met: the download's, "bad embedded public key: {}", "embedded public
// key is not 32 bytes", `SignatureInvalid`, the parse error, `BuildRollback` or `Io`.
// A call that finds a fetch of the same URL, with the same manifest key and extra CA,
// under way sends nothing: it waits for that fetch and answers what it answers, so a
// slow server is asked once however many commands want the manifest.
Result<Manifest> fetch_verified_manifest(const Context& ctx);

// security/highest-build.json in the data folder.
std::filesystem::path highest_build_path(const Folders& folders);

// The recorded highest build from the record's text (object form with highestSeenBuild,
// or a one-element array); nothing when the text is not such a record.
std::optional<std::uint64_t> parse_rollback_guard(std::string_view text);

// Refuses a build below the recorded one (`BuildRollback`, offered then recorded); raises
// the record when the build is higher (written to a temporary sibling, flushed and
// renamed over it; `Io` when that fails); leaves it untouched when equal. An absent
// record counts as 0; one that is there but cannot be read fails with `Io`, so a passing
// read failure can never lower the record. Calls inside the process are serialised, so concurrent
// fetches can never lower the record.
Status check_rollback_guard(const Folders& folders, std::uint64_t build);

}  // namespace cvh::payload
