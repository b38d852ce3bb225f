#include "play/run_flag.hpp"

#include <atomic>

namespace cvh::play {

namespace {
std::atomic<bool> g_run_active{false};
}

std::optional<PlayRunFlag> PlayRunFlag::try_claim() {
    bool expected = false;
    if (!g_run_active.compare_exchange_strong(expected, true)) return std::nullopt;
    PlayRunFlag flag;
    flag.held_ = true;
    return flag;
}

PlayRunFlag::PlayRunFlag(PlayRunFlag&& other) noexcept : held_(other.held_) { other.held_ = false; }

PlayRunFlag::~PlayRunFlag() {
    if (held_) g_run_active.store(false);
}

bool play_run_active() { return g_run_active.load(); }

LauncherError second_play_error() {
    return err::Message{"Project Zomboid is already being started or played from this launcher. "
                        "Wait until that session has ended before you press Play again."};
}

LauncherError play_run_active_error() {
    return err::Message{"A Play session is running. Its changes to the game are put back when "
                        "the game closes; try again after that."};
}

}  // namespace cvh::play
