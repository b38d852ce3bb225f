#include "content/films_sync.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "content/literal.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "payload/fetch.hpp"
#include "payload/payload_files.hpp"
#include "payload/sha256.hpp"
#include "platform/files.hpp"

namespace cvh::content {
namespace fs = std::filesystem;
namespace {

std::mutex& films_sync_mutex() {
    static std::mutex mu;
    return mu;
}

class NullProgress final : public ProgressSink {
public:
    void step(std::string_view, std::string_view) override {}
    void bytes(std::string_view, std::string_view, std::uint64_t, std::optional<std::uint64_t>) override {}
};

struct FileState {
    std::uint64_t size = 0;
    u128 mtime = 0;
    bool mtime_ok = false;
};

// Size and last-write time in milliseconds since 1970 (a time before 1970 is unreadable).
std::optional<FileState> file_state(const fs::path& p) {
    const auto info = platform::regular_file_info(p);
    if (!info) return std::nullopt;
    FileState s;
    s.size = info->size;
    if (info->mtime_millis >= 0) {
        s.mtime = u128(info->mtime_millis);
        s.mtime_ok = true;
    }
    return s;
}

bool retryable(const LauncherError& e) {
    if (const auto* s = std::get_if<err::HttpStatus>(&e)) return s->status == 408 || s->status == 429 || s->status >= 500;
    // A download that arrived whole but hashed wrong is the server's content, not a passing fault.
    return !std::holds_alternative<err::HashMismatch>(e);
}

std::string failure_reason(const LauncherError& e) {
    if (const auto* h = std::get_if<err::HashMismatch>(&e))
        return fmt::format("hash {} does not match the signed {}", h->found.substr(0, 12), h->expected.substr(0, 12));
    return launch_error_text(e);
}

}  // namespace

ProgressSink& null_progress() {
    static NullProgress sink;
    return sink;
}

fs::path films_ledger_path(const Folders& folders) { return folders.films() / "installed.json"; }

std::string films_report_text(const FilmsReport& r) {
    std::string failed = "[";
    for (std::size_t i = 0; i < r.failed.size(); ++i) failed += (i ? ", " : "") + escaped_literal(r.failed[i]);
    failed += "]";
    return fmt::format("Report {{ films: {}, ready: {}, downloaded: {}, deferred: {}, bytes: {}, removed: {}, failed: {} }}",
                       r.films, r.ready, r.downloaded, r.deferred, r.bytes, r.removed, failed);
}

Status fetch_film_file(const Context& ctx, const std::string& url, const fs::path& target,
                       const payload::PayloadFile& file, const std::optional<Throttle>& throttle,
                       const std::function<void(std::uint64_t)>& progress) {
    const auto stopped = [&] { return throttle && throttle->stop.stop_requested(); };
    const std::uint64_t rate = throttle ? std::max<std::uint64_t>(throttle->rate, 1) : 0;
    for (int attempt = 1;; ++attempt) {
        payload::HttpRequest request = payload::download_request(ctx, url);
        const auto started = ctx.clock->steady_now();
        request.stopped = stopped;
        request.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
            if (progress) progress(done);
            if (!throttle) return;
            // Held to the average rate since the attempt began; a lead under 100 ms is not slept.
            const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(done) / static_cast<double>(rate)));
            const auto lead = due - (ctx.clock->steady_now() - started);
            if (lead >= std::chrono::milliseconds(100)) ctx.clock->sleep_for(lead, throttle->stop);
        };
        payload::DownloadCheck check;
        check.size = file.size;
        check.sha256_hex = file.sha256;
        auto head = payload::shared_download_client().download_to_file(request, target, file.size, check);
        LauncherError error = err::Message{};
        if (head) {
            if (head->status >= 200 && head->status <= 299) return {};
            error = err::HttpStatus{url, head->status};
        } else {
            error = std::move(head.error());
            if (const auto* m = std::get_if<err::Message>(&error); m && m->text.ends_with(" is larger than expected"))
                error = err::Message{fmt::format("{} is larger than signed", url)};
        }
        if (stopped()) return fail(err::Message{"stopped: the game closed"});
        if (attempt >= 3 || !retryable(error)) return fail(std::move(error));
        ctx.clock->sleep_for(ctx.timings.fetch_retry_pause * attempt, throttle ? throttle->stop : ctx.stop);
    }
}

Result<FilmsReport> sync_films(const Context& ctx, const fs::path& install, const std::vector<Film>& chosen,
                               const SyncOptions& options, ProgressSink& progress) {
    // The refresh thread and the next Play must never work on the same files at once.
    std::lock_guard lock(films_sync_mutex());
    CVH_TRY(validate_films_index(chosen));

    Ledger ledger;
    if (auto text = read_file(films_ledger_path(ctx.folders))) {
        if (auto read = json::parse<Ledger>(*text)) ledger = std::move(*read);
    }
    InstallLedger& map = ledger.installs[install.string()];
    const fs::path root = install / "media" / "videos";
    std::string base = update_server_base_url(ctx);
    while (base.ends_with('/')) base.pop_back();

    FilmsReport report;
    report.films = chosen.size();

    struct Pending {
        const Film* film;
        const payload::PayloadFile* file;
        fs::path target;
    };
    std::vector<Pending> pending;
    for (const auto& film : chosen) {
        for (const auto& file : film.files) {
            // Validated above; the one path check all the same, so nothing outside the
            // video folder is ever written.
            auto target = payload::payload_target(root, file.path);
            if (!target) {
                report.failed.push_back(fmt::format("{}: {}", file.path, launch_error_text(target.error())));
                continue;
            }
            const auto state = file_state(*target);
            if (!state || state->size != file.size) {
                pending.push_back({&film, &file, *target});
                continue;
            }
            if (auto it = map.find(file.path); it != map.end() && state->mtime_ok && it->second.sha256 == file.sha256 &&
                                               it->second.size == state->size && it->second.mtime == state->mtime)
                continue;
            const auto digest = payload::sha256_file_hex(*target, file.size);
            if (digest && *digest == file.sha256 && state->mtime_ok) {
                map[file.path] = LedgerEntry{file.sha256, file.size, state->mtime};
                continue;
            }
            pending.push_back({&film, &file, *target});
        }
    }
    std::set<std::string> failed_films;

    if (!options.download_now) {
        std::set<const Film*> films;
        for (const auto& p : pending) films.insert(p.film);
        report.deferred = films.size();
        pending.clear();
    }
    publish_films_ready(ctx, chosen, map, std::nullopt);

    std::uint64_t total = 0;
    for (const auto& p : pending) total += p.file->size;
    std::optional<std::string> marked;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto& [film, file, target] = pending[i];
        if (options.throttle && options.throttle->stop.stop_requested()) break;
        if (marked != film->id) {
            marked = film->id;
            publish_films_ready(ctx, chosen, map, marked);
        }
        const std::string text =
            fmt::format("Video '{}': file {} of {} ({} of {} left)", film->title.empty() ? film->id : film->title, i + 1,
                        pending.size(), format_megabytes(file->size), format_megabytes(total - report.bytes));
        progress.step("films", text);

        std::optional<std::string> reason;
        if (auto ec = ensure_dir(target.parent_path())) {
            reason = ec.message();
        } else {
            // An interrupted run's part files of this film; a running launcher's stay. No
            // running launcher writes to the film's name with ".part" (its part files carry
            // their process), so a file there is an earlier fetch's leftover: it goes.
            payload::remove_leftover_parts_of(target);
            std::error_code ignored;
            fs::remove(fs::path(target) += ".part", ignored);
            ThrottledBytes bytes(progress, *ctx.clock, ctx.timings.progress_interval, "films", text);
            auto fetched = fetch_film_file(ctx, fmt::format("{}/films/{}", base, file->sha256), target, *file,
                                           options.throttle, [&](std::uint64_t done) { bytes.update(done, file->size); });
            if (!fetched) {
                reason = failure_reason(fetched.error());
            } else if (const auto state = file_state(target); !state || !state->mtime_ok) {
                reason = "vanished after landing";
            } else {
                map[file->path] = LedgerEntry{file->sha256, file->size, state->mtime};
                ++report.downloaded;
                report.bytes += file->size;
            }
        }
        if (reason) {
            report.failed.push_back(fmt::format("{}: {}", file->path, *reason));
            failed_films.insert(film->id);
        }
        if (i + 1 == pending.size() || pending[i + 1].film != film) {
            marked.reset();
            publish_films_ready(ctx, chosen, map, std::nullopt);
        }
    }
    if (marked) publish_films_ready(ctx, chosen, map, std::nullopt);

    for (const auto& film : chosen) {
        if (film_files_ready(film.files, map)) ++report.ready;
        // A film counts once: ready, failed, or (neither) still to come.
        else if (options.download_now && !failed_films.contains(film.id)) ++report.deferred;
    }

    if (options.remove_stale) {
        std::set<std::string> signed_paths;
        for (const auto& film : chosen)
            for (const auto& file : film.files) signed_paths.insert(file.path);
        std::vector<std::string> stale;
        for (const auto& [path, entry] : map)
            if (!signed_paths.contains(path)) stale.push_back(path);
        for (const auto& path : stale) {
            const LedgerEntry entry = map[path];
            map.erase(path);
            // A ledger key is outside input too: only paths inside the video folder are touched.
            auto target = payload::payload_target(root, path);
            if (!target) continue;
            const auto state = file_state(*target);
            if (!state || !state->mtime_ok || state->size != entry.size || state->mtime != entry.mtime) continue;
            if (!remove_file_if_present(*target)) {
                ++report.removed;
                platform::remove_folder_if_empty(target->parent_path());
            }
        }
    }

    if (auto ec = ensure_dir(ctx.folders.films())) return fail(error_from_io(ec));
    auto text = json::to_text(ledger);
    if (!text) return fail(error_from_io_message(text.error().message));
    CVH_TRY(write_file_replace(films_ledger_path(ctx.folders), *text));
    return report;
}

}  // namespace cvh::content
