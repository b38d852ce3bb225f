#pragma once
// The patch stamp: the small JSON object the game's payload writes once it has loaded,
// the proof that a session really ran patched. The launcher only reads it.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"

namespace cvh::play {

struct PatchStamp {
    std::string build;
    std::string first_class;
    std::string origin;
    std::string classpath;
    bool operator==(const PatchStamp&) const = default;
};

// <data>/runtime/stamp.json
std::filesystem::path stamp_file_path(const Folders& folders);

// The stamp, or nothing: every problem with the file (missing, unreadable, not JSON, a
// "build" that is not a string, a missing member) means there is no stamp.
std::optional<PatchStamp> read_patch_stamp(const Folders& folders);

// {"build", "firstClass", "origin", "classpath"} in that order, or null.
nlohmann::ordered_json serialize_patch_stamp(const std::optional<PatchStamp>& stamp);

}  // namespace cvh::play
