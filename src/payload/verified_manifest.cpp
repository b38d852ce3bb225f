/*
 * Downloads the manifest and its signature, verifies and parses it, then compares its build with
 * the highest one recorded on disk. Callers wanting the same manifest at once meet in a table of
 * running fetches: the first does the work and the others wait for its result, success or error.
 * Two separate locks are used, one for the table and one for the build record.
 */
#include "payload/verified_manifest.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "payload/fetch.hpp"
#include "payload/signature.hpp"

namespace cvh::payload {
namespace {

// Serialises the read-compare-write of the record inside the process.
std::mutex& guard_mutex() {
    static std::mutex mu;
    return mu;
}

// Doubled braces print as single ones. The key must match the one in RollbackGuard's json_record,
// or the record could not be read back.
std::string guard_text(std::uint64_t build) { return fmt::format("{{\n  \"highestSeenBuild\": {}\n}}", build); }

}  // namespace

std::string default_manifest_url(const Context& ctx) {
    return fmt::format("{}/release/manifest.json", ctx.deployment.update_server);
}

namespace {
struct RollbackGuard {
    std::uint64_t highest_seen_build = 0;
};
auto json_record(std::type_identity<RollbackGuard>) {
    return json::record<RollbackGuard>("RollbackGuard",
                                       json::required("highestSeenBuild", &RollbackGuard::highest_seen_build));
}
}  // namespace

std::optional<std::uint64_t> parse_rollback_guard(std::string_view text) {
    auto g = json::parse<RollbackGuard>(text);
    if (!g) return std::nullopt;
    return g->highest_seen_build;
}

std::filesystem::path highest_build_path(const Folders& folders) { return folders.security() / "highest-build.json"; }

Status check_rollback_guard(const Folders& folders, std::uint64_t build) {
    // Held from the read to the write. Otherwise builds 12 and 13 could both read 11, and 12 could
    // be written last, lowering the record.
    std::lock_guard lock(guard_mutex());
    const auto path = highest_build_path(folders);
    std::uint64_t seen = 0;
    // A missing file or folder leaves seen at 0, as on a first run; other read errors stop here,
    // before anything is written.
    if (auto text = read_file(path)) {
        if (auto recorded = parse_rollback_guard(*text)) seen = *recorded;
    } else if (text.error() != std::errc::no_such_file_or_directory && text.error() != std::errc::not_a_directory) {
        return fail(error_from_io(text.error()));
    }
    // With 12 recorded, 11 is refused, 12 returns without writing and 13 goes on to replace the
    // record.
    if (build < seen) return fail(err::BuildRollback{build, seen});
    if (build == seen) return {};
    if (auto ec = ensure_dir(path.parent_path())) return fail(error_from_io(ec));
    return write_file_replace(path, guard_text(build));
}

namespace {

Result<Manifest> fetch_and_verify(const Context& ctx, const std::string& url) {
    auto manifest_bytes = fetch_bytes(ctx, url, kManifestMaxBytes);
    if (!manifest_bytes) return fail(std::move(manifest_bytes.error()));
    auto signature = fetch_bytes(ctx, url + ".sig", kSignatureMaxBytes);
    if (!signature) return fail(std::move(signature.error()));
    // The signature covers the bytes as received, so it is checked before the parser sees them.
    if (auto ok = verify_detached_signature(ctx.deployment.manifest_key_hex, *manifest_bytes, *signature); !ok)
        return fail(std::move(ok.error()));
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest) return fail(std::move(manifest.error()));
    // Comes last, so a manifest that fails its signature or its parse cannot raise the record.
    if (auto ok = check_rollback_guard(ctx.folders, manifest->build); !ok) return fail(std::move(ok.error()));
    return manifest;
}

// Fetches in progress, by what decides their answer: the URL, the key that checks it and
// the extra CA the download trusts. A fetch leaves the table when it ends, so nothing is
// kept between fetches.
struct Flight {
    std::condition_variable done;
    // Empty while the fetch runs; written once, under Flights::mutex, which also guards the wait
    // on done.
    std::optional<Result<Manifest>> answer;
};
struct Flights {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Flight>> running;
};
Flights& flights() {
    // Never destroyed: callers may still be waiting when the process ends.
    static Flights* f = new Flights;
    return *f;
}

}  // namespace

Result<Manifest> fetch_verified_manifest(const Context& ctx) {
    const std::string url = default_manifest_url(ctx);
    // Newlines separate the parts, so that differing parts do not run together into one key.
    std::string key = url;
    key += '\n';
    key += ctx.deployment.manifest_key_hex;
    key += '\n';
    if (ctx.deployment.extra_ca) key += ctx.deployment.extra_ca->string();

    Flights& all = flights();
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(all.mutex);
        if (auto it = all.running.find(key); it != all.running.end()) {
            // Another caller is fetching it: its answer is this call's answer.
            flight = it->second;
            // Waiting releases the table's mutex, so the fetching caller can store its answer. The
            // predicate covers spurious wake-ups, and the local shared_ptr keeps the Flight alive
            // after it leaves the table.
            flight->done.wait(lock, [&] { return flight->answer.has_value(); });
            return *flight->answer;
        }
        flight = std::make_shared<Flight>();
        all.running.emplace(key, flight);
    }
    // Runs without the table's lock, so fetches under other keys are not held up by this download.
    auto answer = fetch_and_verify(ctx, url);
    {
        std::lock_guard lock(all.mutex);
        // Removed and answered under one lock: a later caller either finds a flight that will be
        // answered or finds none and starts its own.
        all.running.erase(key);
        flight->answer = answer;
    }
    flight->done.notify_all();
    return answer;
}

}  // namespace cvh::payload
