#include "play/run_flag.hpp"

#include <chrono>
#include <thread>

#include "core/paths.hpp"

namespace cvh::play {

namespace {

using platform::FileLock;
using platform::LockMode;

Result<std::optional<FileLock>> try_lock(const Folders& folders, LockMode mode) {
    if (auto ec = ensure_dir(folders.runtime())) return fail(error_from_io(ec));
    return FileLock::try_acquire(play_lock_path(folders), mode);
}

// A repair holds the flag for a few file operations; a run waits that long, not for a
// whole session.
constexpr auto kRepairPause = std::chrono::milliseconds(10);
constexpr int kRepairPauses = 1000;

}  // namespace

std::filesystem::path play_lock_path(const Folders& folders) { return folders.runtime() / "play.lock"; }

Result<PlayRunFlag> PlayRunFlag::claim(const Folders& folders) {
    for (int pause = 0;; ++pause) {
        if (auto lock = CVH_TRY(try_lock(folders, LockMode::exclusive))) return PlayRunFlag(std::move(*lock));
        // Refused: a shared lock is still to be had only when repairs alone hold the flag.
        if (!CVH_TRY(try_lock(folders, LockMode::shared)) || pause == kRepairPauses) return fail(second_play_error());
        std::this_thread::sleep_for(kRepairPause);
    }
}

Result<std::optional<RepairHold>> RepairHold::try_take(const Folders& folders) {
    auto lock = CVH_TRY(try_lock(folders, LockMode::shared));
    if (!lock) return std::optional<RepairHold>{};
    return std::optional<RepairHold>{RepairHold(std::move(*lock))};
}

Result<RepairHold> RepairHold::take(const Folders& folders) {
    auto hold = CVH_TRY(try_take(folders));
    if (!hold) return fail(play_run_active_error());
    return std::move(*hold);
}

LauncherError second_play_error() {
    return err::Message{"Project Zomboid is already being started or played from this launcher. "
                        "Wait until that session has ended before you press Play again."};
}

LauncherError play_run_active_error() {
    return err::Message{"A Play session is running. Its changes to the game are put back when "
                        "the game closes; try again after that."};
}

}  // namespace cvh::play
