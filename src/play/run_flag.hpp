#pragma once
// One Play run at a time on a data folder, across every launcher process that uses it.
// While a run holds the flag, nothing else may undo the session's patch: the status report
// skips its repair, and restoring by hand, the memory setting, changing the install
// folder, performance mode and installing an update are refused with
// `play_run_active_error()`, in this process and in any other.
//
// The flag is an advisory lock on <data>/runtime/play.lock: a run holds it exclusively for
// its whole length, anything else that may touch a session's files holds it shared for
// as long as it works (`RepairHold`). The system drops a lock with its holder, so a
// launcher that crashes or is killed never leaves the flag held.

#include <filesystem>
#include <optional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/file_lock.hpp"

namespace cvh::play {

// <data>/runtime/play.lock
std::filesystem::path play_lock_path(const Folders& folders);

class PlayRunFlag {
public:
    // Claims the flag for one run. Fails with `second_play_error()` when another run holds
    // it; a repair that holds it briefly is waited for.
    static Result<PlayRunFlag> claim(const Folders& folders);

private:
    explicit PlayRunFlag(platform::FileLock lock) : lock_(std::move(lock)) {}
    platform::FileLock lock_;
};

// Held while something outside a Play run may undo or move a session's patch. Holds do
// not exclude one another; they only keep a run from starting meanwhile.
class RepairHold {
public:
    // Nothing while a Play run holds the flag.
    static Result<std::optional<RepairHold>> try_take(const Folders& folders);
    // Fails with `play_run_active_error()` while a Play run holds the flag.
    static Result<RepairHold> take(const Folders& folders);

private:
    explicit RepairHold(platform::FileLock lock) : lock_(std::move(lock)) {}
    platform::FileLock lock_;
};

// The refusal of a second `play` while one runs.
LauncherError second_play_error();
// The refusal of anything that would undo or move a running session's patch.
LauncherError play_run_active_error();

}  // namespace cvh::play
