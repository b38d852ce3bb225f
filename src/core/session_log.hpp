#pragma once
// The session log (runtime/session.log in the data folder) and the progress sinks
// through which the play session reports its steps.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

namespace cvh {

std::filesystem::path session_log_path();

// Appends one record; never fails (a record that cannot be written is lost). The runtime
// folder is not created here. One open, one append write and one close per record.
void append_session_log(std::string_view tag, std::string_view message);

// One record, line feed included, as a pure function of the wall clock (Unix milliseconds),
// the elapsed milliseconds since the run began, the tag and the message:
// "2025-03-04T05:06:07.089Z  + 1.234s  [download ] Syncing the patch payload\n".
std::string format_session_record(std::uint64_t wall_millis, std::uint64_t elapsed_millis, std::string_view tag,
                                  std::string_view message);
// "2025-03-04T05:06:07.089Z" for the given Unix milliseconds.
std::string format_utc_millis(std::uint64_t wall_millis);
// Milliseconds since the current play run began (0 before the first run), read under the
// session clock's lock.
std::uint64_t session_elapsed_millis();

// The start of a play run: creates the runtime folder
// (ignoring a failure), moves session.log to session-prev.log (replacing it; a failure is
// ignored), sets the session clock to now and appends the record
// [session] "launcher {launcher_version} play run".
void begin_session_log_run(std::string_view launcher_version);
// runtime/session-prev.log
std::filesystem::path session_prev_log_path();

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

// step -> emit_play_progress on the application handle (a null handle emits nothing).
class EmitProgressStep final : public ProgressSink {
public:
    explicit EmitProgressStep(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
    void step(std::string_view tag, std::string_view detail) override;

private:
    std::shared_ptr<AppHandle> app_;
};

// step -> append_session_log(tag, detail), then the inner sink's step: each step is in the
// log before the page hears of it.
class LoggedProgressStep final : public ProgressSink {
public:
    explicit LoggedProgressStep(ProgressSink& inner) : inner_(inner) {}
    void step(std::string_view tag, std::string_view detail) override;

private:
    ProgressSink& inner_;
};

// A one-text reporter for the payload sync: report(detail) -> sink.step("download", detail).
class ProgressDownload {
public:
    explicit ProgressDownload(ProgressSink& sink) : sink_(sink) {}
    void report(std::string_view detail) { sink_.step("download", detail); }

private:
    ProgressSink& sink_;
};

}  // namespace cvh
