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

#include "core/app_handle.hpp"
#include "core/context.hpp"

namespace cvh {

// <data folder>/runtime/session.log
std::filesystem::path session_log_path(const Folders& folders);

// Appends one record, timed by the context's clock; never fails (a record that cannot be
// written is lost). The runtime folder is not created here. One open, one append write
// and one close per record.
void append_session_log(const Context& ctx, std::string_view tag, std::string_view message);

// One record, line feed included, as a pure function of the wall clock (Unix milliseconds),
// the elapsed milliseconds since the run began, the tag and the message:
// "2025-03-04T05:06:07.089Z  + 1.234s  [download ] Syncing the patch payload\n".
std::string format_session_record(std::uint64_t wall_millis, std::uint64_t elapsed_millis, std::string_view tag,
                                  std::string_view message);
// "2025-03-04T05:06:07.089Z" for the given Unix milliseconds.
std::string format_utc_millis(std::uint64_t wall_millis);
// Milliseconds since the current play run began (0 before the first run), read under the
// session clock's lock, by `clock`.
std::uint64_t session_elapsed_millis(const Clock& clock);

// The start of a play run: creates the runtime folder
// (ignoring a failure), moves session.log to session-prev.log (replacing it; a failure is
// ignored), sets the session clock to now and appends the record
// [session] "launcher {launcher_version} play run".
void begin_session_log_run(const Context& ctx, std::string_view launcher_version);
// runtime/session-prev.log
std::filesystem::path session_prev_log_path(const Folders& folders);

// The start instant of the current play run, behind one process-wide lock.
// Hold the guard only while reading or setting `start`.
struct SessionClockGuard {
    std::unique_lock<std::mutex> lock;
    std::optional<std::chrono::steady_clock::time_point>& start;
};
SessionClockGuard lock_session_clock();

// emit "play-progress" {step, detail}, with "done" and "total" (bytes; total null when
// unknown) for a transfer; a failure to emit is ignored.
void emit_play_progress(AppHandle& app, std::string_view step, std::string_view detail);
void emit_play_progress(AppHandle& app, std::string_view step, std::string_view detail, std::uint64_t done,
                        std::optional<std::uint64_t> total);

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void step(std::string_view tag, std::string_view detail) = 0;
    // How far a transfer has come, beside the step's text. Sinks that show no bytes drop
    // it; the session log records steps only.
    virtual void bytes(std::string_view tag, std::string_view detail, std::uint64_t done,
                       std::optional<std::uint64_t> total) {
        (void)tag, (void)detail, (void)done, (void)total;
    }
};

// step -> emit_play_progress on the application handle (a null handle emits nothing).
class EmitProgressStep final : public ProgressSink {
public:
    explicit EmitProgressStep(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
    void step(std::string_view tag, std::string_view detail) override;
    void bytes(std::string_view tag, std::string_view detail, std::uint64_t done,
               std::optional<std::uint64_t> total) override;

private:
    std::shared_ptr<AppHandle> app_;
};

// step -> append_session_log(tag, detail), then the inner sink's step: each step is in the
// log before the page hears of it.
class LoggedProgressStep final : public ProgressSink {
public:
    LoggedProgressStep(const Context& ctx, ProgressSink& inner) : ctx_(ctx), inner_(inner) {}
    void step(std::string_view tag, std::string_view detail) override;
    void bytes(std::string_view tag, std::string_view detail, std::uint64_t done,
               std::optional<std::uint64_t> total) override {
        inner_.bytes(tag, detail, done, total);
    }

private:
    const Context& ctx_;
    ProgressSink& inner_;
};

// Passes a transfer's progress on at most once per `interval` (by `clock`), so a fast
// download does not flood the page; the first report and the one that reaches the total
// always pass.
class ThrottledBytes {
public:
    ThrottledBytes(ProgressSink& sink, const Clock& clock, std::chrono::milliseconds interval, std::string tag,
                   std::string detail)
        : sink_(sink), clock_(clock), interval_(interval), tag_(std::move(tag)), detail_(std::move(detail)) {}
    void update(std::uint64_t done, std::optional<std::uint64_t> total);

private:
    ProgressSink& sink_;
    const Clock& clock_;
    std::chrono::milliseconds interval_;
    std::string tag_, detail_;
    std::optional<std::chrono::steady_clock::time_point> last_;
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
