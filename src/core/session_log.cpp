#include "core/session_log.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace cvh {

namespace {
struct SessionClock {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> start;
};
SessionClock& session_clock() {
    static SessionClock clock;
    return clock;
}
}  // namespace

std::filesystem::path session_log_path(const Folders& folders) { return folders.runtime() / "session.log"; }
std::filesystem::path session_prev_log_path(const Folders& folders) { return folders.runtime() / "session-prev.log"; }

SessionClockGuard lock_session_clock() {
    auto& c = session_clock();
    return SessionClockGuard{std::unique_lock<std::mutex>(c.mutex), c.start};
}

std::uint64_t session_elapsed_millis(const Clock& clock) {
    std::optional<std::chrono::steady_clock::time_point> start;
    {
        auto guard = lock_session_clock();
        start = guard.start;
    }
    if (!start) return 0;
    const auto now = clock.steady_now();
    if (now <= *start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count());
}

std::string format_utc_millis(std::uint64_t wall_millis) {
    const std::uint64_t secs = wall_millis / 1000;
    const std::uint64_t ms = wall_millis % 1000;
    const CivilDate date = civil_from_days(static_cast<std::int64_t>(secs / 86400));
    const std::uint64_t sod = secs % 86400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, sod / 3600,
                       (sod % 3600) / 60, sod % 60, ms);
}

std::string format_session_record(std::uint64_t wall_millis, std::uint64_t elapsed_millis, std::string_view tag,
                                  std::string_view message) {
    const std::string elapsed = fmt::format("{}.{:03}s", elapsed_millis / 1000, elapsed_millis % 1000);
    return fmt::format("{}  +{:>7}  [{:<9}] {}\n", format_utc_millis(wall_millis), elapsed, tag, message);
}

void append_session_log(const Context& ctx, std::string_view tag, std::string_view message) {
    const std::uint64_t elapsed = session_elapsed_millis(*ctx.clock);
    const std::string record = format_session_record(unix_millis_of(ctx.clock->wall_now()), elapsed, tag, message);
    const auto path = session_log_path(ctx.folders);
    // A link planted at the log's name is not followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    ssize_t n;
    do {
        n = ::write(fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

void begin_session_log_run(const Context& ctx, std::string_view launcher_version) {
    const auto log = session_log_path(ctx.folders);
    (void)ensure_dir(log.parent_path());
    (void)std::rename(log.c_str(), session_prev_log_path(ctx.folders).c_str());
    {
        auto guard = lock_session_clock();
        guard.start = ctx.clock->steady_now();
    }
    append_session_log(ctx, "session", fmt::format("launcher {} play run", launcher_version));
}

namespace {
void emit_progress(AppHandle& app, std::string_view step, std::string_view detail, std::optional<std::uint64_t> done,
                   std::optional<std::uint64_t> total) {
    try {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["step"] = std::string(step);
        payload["detail"] = std::string(detail);
        if (done) {
            payload["done"] = *done;
            payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        }
        app.emit("play-progress", payload);
    } catch (...) {
        // A failure to emit is ignored.
    }
}
}  // namespace

void emit_play_progress(AppHandle& app, std::string_view step, std::string_view detail) {
    emit_progress(app, step, detail, std::nullopt, std::nullopt);
}

void emit_play_progress(AppHandle& app, std::string_view step, std::string_view detail, std::uint64_t done,
                        std::optional<std::uint64_t> total) {
    emit_progress(app, step, detail, done, total);
}

void EmitProgressStep::bytes(std::string_view tag, std::string_view detail, std::uint64_t done,
                             std::optional<std::uint64_t> total) {
    if (app_) emit_play_progress(*app_, tag, detail, done, total);
}

void ThrottledBytes::update(std::uint64_t done, std::optional<std::uint64_t> total) {
    const auto now = clock_.steady_now();
    const bool complete = total && done >= *total;
    if (!complete && last_ && now - *last_ < interval_) return;
    last_ = now;
    sink_.bytes(tag_, detail_, done, total);
}

void EmitProgressStep::step(std::string_view tag, std::string_view detail) {
    if (app_) emit_play_progress(*app_, tag, detail);
}

void LoggedProgressStep::step(std::string_view tag, std::string_view detail) {
    append_session_log(ctx_, tag, detail);
    inner_.step(tag, detail);
}

}  // namespace cvh
