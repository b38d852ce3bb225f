#pragma once
// The release feed ("/update/latest.json" on the update server):
//
//   {
//     "version": "0.9.0",                       (or "name"; a semantic version, "v" allowed)
//     "notes": "What changed.",                  (optional)
//     "pub_date": "2026-12-01T12:00:00Z",         (optional)
//     "platforms": {
//       "linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}
//     },
//     "url": "...", "signature": "..."           (optional: for a feed with one file only)
//   }
//
// Unknown keys are skipped. This platform's entry in "platforms" wins over the top-level
// "url" and "signature".

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cvh::update {

// This build's key in the feed's "platforms" map ("linux-x86_64", "windows-x86_64").
std::string_view feed_platform_key();

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// Compares two semantic versions ("1.2.3", "v1.2.3-rc.1+build"); nothing when either is
// not one. Build metadata is ignored; a pre-release sorts before its release.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The release the feed offers when it is newer than `current_version`, or nothing.
// A newer release without an entry for `platform`, or a feed that is not of the form
// above, fails with `Message` (the reason).
Result<std::optional<Release>> newer_release(std::string_view feed_json, std::string_view current_version,
                                             std::string_view platform = feed_platform_key());

}  // namespace cvh::update
