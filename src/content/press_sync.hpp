#pragma once
// Keeps the game's press pages in line with the server's signed press index.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "payload/http.hpp"

namespace cvh::content {

struct PressReport {
    std::vector<std::string> failed;  // "{first 12 of sha}: {reason}", in the order met
    std::uint64_t seq = 0;            // of the index applied
    std::uint64_t downloaded = 0;
    std::uint64_t removed = 0;
};

inline constexpr std::uint64_t kPressIndexMaxBytes = 4u << 20;

// Lua/CVHPress/launcher.json and Lua/CVHPress/pages in the game's user folder;
// security/press-seq.json in the data folder.
std::filesystem::path press_marker_path(const Folders& folders);
std::filesystem::path press_pages_dir(const Folders& folders);
std::filesystem::path press_guard_path(const Folders& folders);
// "{update server}/press".
std::string press_base_url(const Context& ctx);

// One GET with a client of its own, "Cache-Control: no-cache", no retry. Only https URLs
// ("refusing a non-https press URL: {}" otherwise, without a request); a body beyond
// `cap` fails with "{url} is larger than expected" as soon as it crosses it.
Result<payload::Bytes> fetch_press_bytes(const Context& ctx, const std::string& url, std::uint64_t cap);

// Marker, index (verified, validated, guarded), then the pages folder: leftovers deleted,
// missing or differently sized pages downloaded, checked (size, SHA-256, decoded as the
// image the index says) and landed through "{name}.part", a flush and a rename; pages no
// longer listed deleted; other files left alone. An error means the pages folder was not
// touched. One sync at a time per process: a second caller waits for the first.
Result<PressReport> sync_press_library(const Context& ctx);

// One session-log line under "press": "index {}: {} downloaded, {} removed, {} failed{}"
// or "library not updated: {}".
void log_press_outcome(const Context& ctx, const Result<PressReport>& outcome);
std::string press_outcome_text(const Result<PressReport>& outcome);

}  // namespace cvh::content
