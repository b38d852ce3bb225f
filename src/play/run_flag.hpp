#pragma once
// One Play run at a time in a process. While a run holds the flag, nothing else may undo
// the session's patch: the status report skips its repair, and restoring by hand, changing
// the install folder or installing an update are refused with `play_run_active_error()`.

#include <optional>

#include "core/error.hpp"

namespace cvh::play {

class PlayRunFlag {
public:
    // Claims the flag for one run; nothing when another run holds it.
    static std::optional<PlayRunFlag> try_claim();

    PlayRunFlag(PlayRunFlag&& other) noexcept;
    PlayRunFlag& operator=(PlayRunFlag&&) = delete;
    PlayRunFlag(const PlayRunFlag&) = delete;
    ~PlayRunFlag();

private:
    PlayRunFlag() = default;
    bool held_ = false;
};

// Whether a Play run holds the flag right now.
bool play_run_active();

// The refusal of a second `play` while one runs.
LauncherError second_play_error();
// The refusal of anything that would undo or move a running session's patch.
LauncherError play_run_active_error();

}  // namespace cvh::play
