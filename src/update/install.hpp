#pragma once
// Putting a verified launcher in place of the running one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace cvh::update {

// What an install replaces and how the launcher starts again afterwards.
struct InstallTarget {
    std::filesystem::path executable;  // replaced in place; started again once replaced
    std::vector<std::string> args;     // for the new start
    std::function<void()> quit;        // ends this launcher, as closing its window does
};

// The running launcher: its own executable (Linux: /proc/self/exe; Windows: the module's
// file name), no arguments, and a quit that asks the process to end as a stop signal does
// (the event loop ends, running tasks get their grace; none on Windows, which never
// installs over itself).
InstallTarget running_launcher();

// Nothing when this system's launcher can install a verified release over itself; else
// the text the player is told before anything is downloaded. On Windows, releases are
// installed by an installer package, which this launcher cannot run yet.
Status can_install_here();

// Replaces `executable` with `bytes` atomically: a new sibling file is written, given the
// old file's mode and flushed to disk; then `before_swap` runs; then the sibling is
// renamed over the executable and the folder flushed. A failure before the rename leaves
// the executable untouched and removes the sibling. File errors read "{} (os error {})".
Status replace_executable(const std::filesystem::path& executable, std::span<const std::uint8_t> bytes,
                          const std::function<void()>& before_swap);

}  // namespace cvh::update
