#pragma once
// Installs the chosen films into one game install: files in place by the ledger, correct
// files adopted by hash, missing ones fetched by content (streamed, hashed while they
// arrive, capped at their signed size), stale ones removed, the ready list kept current.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "content/films_choice.hpp"
#include "content/films_index.hpp"
#include "core/context.hpp"
#include "core/session_log.hpp"

namespace cvh::content {

// A bandwidth limit and the session's stop flag, for downloads while the game runs.
struct Throttle {
    StopToken stop;
    std::uint64_t rate = 2'097'152;  // bytes per second; 0 counts as 1
};

struct SyncOptions {
    std::optional<Throttle> throttle;
    bool download_now = true;
    bool remove_stale = true;
};

struct Ledger {
    std::map<std::string, InstallLedger> installs;  // install folder -> its files
};
inline auto json_record(std::type_identity<Ledger>) {
    return json::record<Ledger>("Ledger", json::required("installs", &Ledger::installs));
}

struct FilmsReport {
    std::uint64_t films = 0;
    std::uint64_t ready = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t deferred = 0;
    std::uint64_t bytes = 0;
    std::uint64_t removed = 0;
    std::vector<std::string> failed;  // "{path}: {reason}"
};
// "Report { films: 1, ready: 1, downloaded: 0, deferred: 0, bytes: 0, removed: 0, failed: [] }".
std::string films_report_text(const FilmsReport& report);

// films/installed.json in the data folder.
std::filesystem::path films_ledger_path(const Folders& folders);

// One film file from `url` into `target`: at most 3 attempts (pauses of 1 and 2 units of
// ctx.timings.fetch_retry_pause; 404 and other 4xx but 408 and 429 end at once), each
// streamed through the shared download client into a part file beside the target,
// hashed on the way, stopped at `size` bytes, checked and renamed over the target. With
// a throttle: held to its rate (pauses of 100 ms or more, on ctx.clock) and ended by its
// stop flag ("stopped: the game closed", no retry). `progress` sees the bytes so far.
Status fetch_film_file(const Context& ctx, const std::string& url, const std::filesystem::path& target,
                       const payload::PayloadFile& file, const std::optional<Throttle>& throttle,
                       const std::function<void(std::uint64_t)>& progress = {});

// The install run. Progress texts go to `progress` as steps "films" (and the bytes of the
// file being fetched). One run at a time in the process. Fails with the refusal of the
// chosen films (nothing touched) or `Io` when the ledger cannot be saved.
Result<FilmsReport> sync_films(const Context& ctx, const std::filesystem::path& install,
                               const std::vector<Film>& chosen, const SyncOptions& options, ProgressSink& progress);

// A sink that drops everything, for runs nobody watches.
ProgressSink& null_progress();

}  // namespace cvh::content
