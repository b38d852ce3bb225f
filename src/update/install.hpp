#pragma once
// Putting a verified release in place of the running launcher. Linux replaces the running
// executable; Windows hands the release, an installer package, to the system's Windows
// Installer, which replaces the program once the launcher has ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace cvh::update {

// What an install replaces and how it proceeds.
struct InstallTarget {
    std::filesystem::path executable;  // Linux: replaced in place; started again once replaced
    std::vector<std::string> args;     // Linux: for the new start
    std::filesystem::path installer;   // Windows: the program that installs the package (msiexec.exe)
    std::function<void()> quit;        // ends this launcher, as closing its window does
};

// The running launcher: its own executable (Linux: /proc/self/exe; Windows: the module's
// file name), no arguments, the system's Windows Installer from the system folder (never
// looked up on the search path), and a quit that asks the process to end as a stop
// request does (platform::request_stop: the event loop ends, running tasks get their grace).
InstallTarget running_launcher();

// Nothing when `target` names what this system's install needs (Linux: the executable;
// Windows: the installer); else the reason, told before anything is downloaded.
Status check_target(const InstallTarget& target);

// Puts a release whose signature has been checked in place; `before_exit` runs once,
// after everything that can fail before the launcher must end.
//   Linux: replaces the executable (replace_executable, `before_exit` just before the
//   swap) and starts it again with the target's arguments.
//   Windows: writes the package to update_package_path (a file of the launcher's own),
//   runs `before_exit`, then starts `installer /i <package> /passive` detached (no
//   window of its own; the installer shows only its progress and asks nothing).
// The caller quits afterwards.
Status put_in_place(const Context& ctx, const InstallTarget& target, std::span<const std::uint8_t> bytes,
                    const std::function<void()>& before_exit);

#ifdef _WIN32
// Where a downloaded package waits for the installer: <data>/update/cvh-launcher-setup.msi.
// A later update replaces it.
std::filesystem::path update_package_path(const Folders& folders);
#else
// Replaces `executable` with `bytes` atomically: a new sibling file is written, given the
// old file's mode and flushed to disk; then `before_swap` runs; then the sibling is
// renamed over the executable and the folder flushed. A failure before the rename leaves
// the executable untouched and removes the sibling. File errors read "{} (os error {})".
Status replace_executable(const std::filesystem::path& executable, std::span<const std::uint8_t> bytes,
                          const std::function<void()>& before_swap);
#endif

}  // namespace cvh::update
