#pragma once
// The session log (runtime/session.log in the data folder) and the progress sinks
// through which the play session reports its steps.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/app_handle.hpp"

namespace cvh {

std::filesystem::path session_log_path();

// Appends one record; never fails (a record that cannot be written is lost).
void append_session_log(std::string_view tag, std::string_view message);

// The start instant of the current play run, behind one process-wide lock.
// Hold the guard only while reading or setting `start`.
struct SessionClockGuard {
    std::unique_lock<std::mutex> lock;
    std::optional<std::chrono::steady_clock::time_point>& start;
};
SessionClockGuard lock_session_clock();

// emit "play-progress" {step, detail}; a failure to emit is ignored.
void emit_play_progress(AppHandle& app, std::string_view step, std::string_view detail);

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void step(std::string_view tag, std::string_view detail) = 0;
};

}  // namespace cvh
