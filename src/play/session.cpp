#include "play/session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "content/films_choice.hpp"
#include "content/films_index.hpp"
#include "content/press_sync.hpp"
#include "content/refresh.hpp"
#include "core/identity.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "launcher_version.hpp"
#include "live/link.hpp"
#include "payload/fetch.hpp"
#include "payload/payload_files.hpp"
#include "payload/verified_manifest.hpp"
#include "play/bootstrap.hpp"
#include "play/join_outcome.hpp"
#include "play/patch.hpp"
#include "play/process.hpp"
#include "play/query.hpp"
#include "play/run_flag.hpp"
#include "play/steam_items.hpp"
#include "steam/accounts.hpp"
#include "steam/folders.hpp"
#include "steam/install.hpp"
#include "steam/server_list.hpp"
#include "steam/username.hpp"
#include "steam/workshop.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// The names of the mods `pred` picks, each mod once although the report may list it twice
// (in the collection and among the required mods).
template <class Pred>
std::string mod_names(const std::vector<steam::ModStatus>& mods, Pred pred) {
    std::vector<std::string> names;
    std::vector<std::string_view> seen;
    for (const auto& m : mods) {
        if (!pred(m) || std::find(seen.begin(), seen.end(), m.id) != seen.end()) continue;
        seen.push_back(m.id);
        names.push_back(m.name);
    }
    return join(names, ", ");
}

// The working record of one run: what the steps found so far, and what they tell.
class Run {
public:
    Run(const Context& ctx, ProgressSink& sink) : ctx_(ctx), progress_(ctx, sink) {}

    Result<PlayResult> run();

private:
    void step(std::string_view key, std::string_view detail) { progress_.step(key, detail); }
    void note(std::string text) { notes_.push_back(std::move(text)); }
    // A text shown under the step and kept as a note.
    void told(std::string_view key, std::string text) {
        step(key, text);
        note(std::move(text));
    }

    Status repair();
    Status preflight();
    Status fetch_manifest();
    Status verify();
    Status server();
    Status mods();
    Status download();
    void films();
    Status save_before_patch();
    Status patch();
    Status account(SessionStart& session_start);
    Status launch(ProcessWatch& watch);
    Result<PlayResult> restore(std::optional<LauncherError> launch_failure, const StampWaitOutcome& waited,
                               SessionStart session_start);

    const Context& ctx_;
    LoggedProgressStep progress_;
    std::vector<std::string> notes_;
    State state_;
    fs::path install_;
    fs::path steam_exe_;
    std::vector<std::string> extra_args_;
    std::string username_;
    payload::Manifest manifest_;
    JarFingerprint jar_;
    ServerTarget target_;
    std::optional<std::uint64_t> load_time_;
    steam::WorkshopReport report_;
    std::string workshop_note_;
};

Status Run::repair() {
    step("repair", "Checking for a previous session");
    if (CVH_TRY(restore_game_json(ctx_, state_)))
        note("Restored ProjectZomboid64.json left patched by a previous session.");
    return {};
}

Status Run::preflight() {
    step("preflight", "Locating Project Zomboid");
    install_ = CVH_TRY(steam::locate_install(ctx_, state_.install_dir));
    if (is_game_running(ctx_)) return fail(err::GameRunning{});

    if (auto options = steam::read_steam_launch_options(ctx_.folders)) {
        if (auto flag = debug_flag_blocks(steam::scan_debug_launch_flags(*options), state_)) {
            return fail(err::Message{fmt::format(
                "Remove '{}' from your Steam launch options for Project Zomboid first. It puts the game in debug "
                "mode, and the server drops debug clients mid-join. If your account is a server admin, use the "
                "debug options under Details instead.",
                *flag)});
        }
    }
    steam_exe_ = CVH_TRY(steam::steam_exe_path(ctx_.folders));
    if (state_.launch_debug) {
        extra_args_ = {"-debug"};
        note("Started with -debug, as set under Details. Only the server's built-in 'admin' role may join a debug "
             "client; every other role is disconnected during the join.");
    }

    const std::uint64_t account = CVH_TRY(steam::active_steam_account(ctx_.folders, state_.steam_id_override));
    State probe = state_;
    if (bind_identity(probe, account)) {
        // Bound on the stored record, so settings changed meanwhile by other commands stay.
        state_ = CVH_TRY(update_state(ctx_.folders, [&](State& s) -> Status {
            bind_identity(s, account);
            return {};
        }));
    }
    if (!state_.account_username)
        return fail(err::Message{"Choose the username you want on the server, then press Play."});
    username_ = CVH_TRY(steam::validate_username(*state_.account_username));
    return {};
}

Status Run::fetch_manifest() {
    step("manifest", "Fetching the signed patch manifest");
    manifest_ = CVH_TRY(payload::fetch_verified_manifest(ctx_));
    return {};
}

Status Run::verify() {
    step("verify", "Checking the game version");
    jar_ = CVH_TRY(steam::fingerprint_game_jar(install_, state_.jar));
    if (jar_.sha256 != manifest_.built_against_jar_sha256)
        return fail(err::GameVersionMismatch{short_hash(jar_.sha256), short_hash(manifest_.built_against_jar_sha256)});
    return {};
}

Status Run::server() {
    step("server", "Checking the server");
    target_ = effective_server(manifest_.server, state_);
    auto answer = query_server_info(target_.host, target_.query_port, ctx_.timings.query_budget);
    if (!answer) {
        const auto* unreachable = std::get_if<err::ServerUnreachable>(&answer.error());
        note(fmt::format("Could not reach the server ({}). Launching anyway; you may not be able to connect.",
                         unreachable ? unreachable->reason : launch_error_text(answer.error())));
        return {};
    }
    load_time_ = workshop_load_time(answer->rules);
    std::optional<std::uint64_t> build;
    if (auto it = answer->rules.find("description"); it != answer->rules.end())
        build = find_patch_marker_build(it->second);
    if (!build) build = find_patch_marker_build(answer->name);
    if (!build) {
        return fail(err::Message{
            "The server has not published its CVHPATCH build. Passwordless Steam accounts require the matching server "
            "patch, so launch is blocked until the server update is complete."});
    }
    if (*build != manifest_.required_server_build)
        return fail(err::ServerBuildMismatch{*build, manifest_.required_server_build});
    return {};
}

Status Run::mods() {
    step("mods", "Checking your Workshop mods");
    report_ = steam::read_workshop_state(ctx_.folders, steam::workshop_requirement(manifest_));
    const auto& counts = report_.counts;
    if (counts.total != 0) {
        step("mods", fmt::format("Workshop mods: {} of {} ready{}", counts.installed, counts.total,
                                 counts.downloading != 0 ? fmt::format(", {} still downloading", counts.downloading)
                                                         : std::string()));
    }
    if (counts.missing != 0) {
        told("mods", fmt::format("{} required mod(s) are not subscribed. Use Pre-load mods, or the server will make "
                                 "you download them on the connect screen.",
                                 counts.missing));
    }
    if (counts.behind_server != 0) {
        std::optional<std::uint64_t> oldest_local, newest_server;
        for (const auto& m : report_.mods) {
            if (!m.behind_server) continue;
            if (m.time_updated) oldest_local = std::min(oldest_local.value_or(*m.time_updated), *m.time_updated);
            for (const auto& entry : manifest_.mods)
                if (entry.id == m.id && entry.time_updated)
                    newest_server = std::max(newest_server.value_or(0), *entry.time_updated);
        }
        return fail(err::ModUpdateNotDownloaded{mod_names(report_.mods, [](auto& m) { return m.behind_server; }),
                                                format_utc_time(oldest_local), format_utc_time(newest_server)});
    }

    step("mods", "Checking the server's mods against Steam");
    std::vector<std::string> ids;
    for (const auto& m : report_.mods) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (auto info = fetch_steam_item_info(ctx_, ids)) {
        if (load_time_) {
            auto newer = steam::find_mods_newer_than_server(report_.mods, *info, *load_time_);
            if (!newer.empty())
                return fail(err::ServerModOutdated{steam::describe_updated_mods(newer), format_utc_time(load_time_)});
        }
        auto behind = steam::find_mods_behind_steam(report_.mods, *info);
        if (!behind.empty()) {
            told("mods", fmt::format("A server mod was updated since your copy: {}. The game will ask you to download "
                                     "it when you join. Click Install on the Server Workshop Items screen.",
                                     steam::describe_updated_mods(behind)));
            workshop_note_ = steam::describe_mod_list(behind);
        }
    } else {
        append_session_log(ctx_, "mods", "Steam's Workshop API did not answer; skipped the live version check");
    }

    if (std::any_of(report_.mods.begin(), report_.mods.end(), [](auto& m) { return m.ahead_of_server; })) {
        told("mods", fmt::format("Steam has a newer copy of {} than this release was built against. The server "
                                 "checks mod versions during the join, so it may refuse you until an admin updates "
                                 "the server. Nothing you can do from here -- report it if the join fails.",
                                 mod_names(report_.mods, [](auto& m) { return m.ahead_of_server; })));
    }
    const auto busy = mod_names(report_.mods, [](auto& m) { return m.downloading || m.out_of_date; });
    if (!busy.empty()) return fail(err::WorkshopBusy{busy});
    return {};
}

Status Run::download() {
    step("download", "Syncing the patch payload");
    const fs::path folder = payload_dir(ctx_.folders, manifest_.build);
    const std::string base = payload::url_base(payload::default_manifest_url(ctx_));
    // A launcher killed mid-download left its part file; this build's folder or an
    // earlier one's, nothing else would ever remove it.
    payload::remove_leftover_parts(ctx_.folders.patch());
    std::vector<const payload::PayloadFile*> wanted;
    for (const auto& f : manifest_.files)
        if (payload::payload_file_missing(folder, f)) wanted.push_back(&f);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const payload::PayloadFile& f = *wanted[i];
        step("download", fmt::format("Syncing patch file {} of {} ({})", i + 1, wanted.size(), f.path));
        // Both refuse a path that could leave the payload folder.
        const std::string url = CVH_TRY(payload::payload_file_url(base, f.path));
        const fs::path target = CVH_TRY(payload::payload_target(folder, f.path));
        // A linked folder under the data folder must not carry the payload elsewhere.
        CVH_TRY(check_inside(ctx_.folders.data, target.parent_path()));
        if (auto ec = ensure_dir(target.parent_path())) return fail(error_from_io(ec));
        // Streamed to a part file beside the target, which takes the target's place only
        // with the listed size and digest; the file is never held in memory whole. A longer
        // one is read one byte past its size, and refused by the digest of what came.
        payload::DownloadCheck check;
        check.accept = [&f](std::uint64_t size, const std::string& got) -> Status {
            if (size != f.size || got != f.sha256) return fail(err::HashMismatch{f.path, f.sha256, got});
            return {};
        };
        CVH_TRY(payload::fetch_to_file(ctx_, url, target, f.size, check));
    }
    if (!wanted.empty()) note(fmt::format("Downloaded {} patch file(s).", wanted.size()));

    step("download", "Updating the Press library");
    const auto press = content::sync_press_library(ctx_);
    content::log_press_outcome(ctx_, press);
    if (press && press->downloaded != 0) note(fmt::format("Downloaded {} Press page(s).", press->downloaded));
    return {};
}

void Run::films() {
    step("films", "Checking cinema videos");
    const auto choice = content::read_films_choice(ctx_.folders);
    auto index = content::sync_films_index(ctx_);
    if (!index) {
        note(fmt::format("Cinema videos not updated: {}", launch_error_text(index.error())));
        return;
    }
    const auto chosen = content::choose_films(*index, choice.skip_copyrighted.value_or(false));
    content::SyncOptions options;
    options.download_now = choice.background != true;
    options.remove_stale = true;
    auto report = content::sync_films(ctx_, install_, chosen, options, progress_);
    if (!report) {
        note(fmt::format("Cinema videos not updated: {}", launch_error_text(report.error())));
        return;
    }
    append_session_log(ctx_, "films", content::films_report_text(*report));
    if (auto text = films_note(*report)) note(std::move(*text));
}

Status Run::save_before_patch() {
    state_ = CVH_TRY(update_state(ctx_.folders, [&](State& s) -> Status {
        s.installed_build = manifest_.build;
        s.install_dir = install_;
        s.jar = jar_;
        return {};
    }));
    return {};
}

Status Run::patch() {
    step("patch", "Patching the launch configuration");
    auto patched = patch_game_json(ctx_, state_, install_, manifest_.build);
    if (patched) return {};
    // A patch that failed after recording itself may have left its backup and record (or
    // the patched file) behind: put the game back before the player hears of the error.
    if (state_.active_patch) {
        if (auto undone = restore_game_json(ctx_, state_); !undone)
            append_session_log(ctx_, "patch",
                               fmt::format("could not undo the failed patch: {}", launch_error_text(undone.error())));
    }
    return patched;
}

Status Run::account(SessionStart& session_start) {
    // A handoff file the game writes from here on answers this session; an older one (its
    // delete failed, or this step failed before it) does not. The margin covers coarse
    // file times.
    session_start = ctx_.clock->wall_now() - std::chrono::seconds(2);
    step("account", "Preparing your Steam-bound game account");
    CVH_TRY(install_bootstrap_mod(ctx_.folders));
    CVH_TRY(ensure_default_mods_entry(ctx_.folders));
    (void)clear_join_result(ctx_.folders);
    (void)clear_role_file(ctx_.folders);
    CVH_TRY(steam::write_server_list_db(ctx_.folders, target_.label, target_.host, target_.connect_port, username_));
    CVH_TRY(write_join_intent(ctx_.folders, target_.host, target_.connect_port, username_, target_.label,
                              workshop_note_));
    return {};
}

Status Run::launch(ProcessWatch& watch) {
    const bool debug = std::find(extra_args_.begin(), extra_args_.end(), "-debug") != extra_args_.end();
    step("launch", debug ? "Starting Project Zomboid through Steam with -debug" : "Starting Project Zomboid through Steam");
    CVH_TRY(start_game_via_steam(ctx_, steam_exe_, extra_args_));
    watch = ProcessWatch{ctx_.clock->steady_now(), std::nullopt};
    CVH_TRY(wait_for_game_process(ctx_));
    append_session_log(ctx_, "launch", "a game process exists");
    return {};
}

Result<PlayResult> Run::restore(std::optional<LauncherError> launch_failure, const StampWaitOutcome& waited,
                                SessionStart session_start) {
    const auto join_result = read_join_result(ctx_.folders, session_start);
    // The game's files go back even when the state cannot be saved: errors wait until
    // the restore has run.
    auto role = apply_role_report(ctx_, state_, session_start);
    (void)clear_join_intent(ctx_.folders);
    step("restore", "Restoring your game install");
    const bool restored = CVH_TRY(restore_game_json(ctx_, state_));
    if (!restored && state_.active_patch) note(patch_out_of_reach_note(*state_.active_patch));
    if (!role) return fail(role.error());
    const JoinOutcome outcome = CVH_TRY(apply_join_outcome(ctx_, state_, join_result));
    if (launch_failure) return fail(std::move(*launch_failure));

    if (!waited.stamp) {
        if (waited.game_gone) {
            note("Project Zomboid closed before it loaded the Corvanth patch, so nothing was verified this session.");
        } else {
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(ctx_.timings.stamp_wait).count();
            note(fmt::format("The game ran for {} minutes without loading the shadow classes, so this session was "
                             "unpatched. Report this and send an admin the log at {}.",
                             minutes, session_log_path(ctx_.folders).string()));
        }
    }
    PlayResult result;
    result.launched = true;
    result.patch_verified = waited.stamp.has_value();
    result.stamp = waited.stamp;
    result.restored = restored;
    result.join_error = outcome.join_error;
    result.bound_username = outcome.bound_username;
    result.notes = std::move(notes_);
    return result;
}

Result<PlayResult> Run::run() {
    begin_session_log_run(ctx_, kLauncherVersion);
    state_ = steam::load_state_bound(ctx_.folders);

    CVH_TRY(repair());
    CVH_TRY(preflight());
    CVH_TRY(fetch_manifest());
    CVH_TRY(verify());
    CVH_TRY(server());
    CVH_TRY(mods());
    CVH_TRY(download());
    films();
    CVH_TRY(save_before_patch());
    CVH_TRY(patch());

    // From here on every way out goes through the restore step.
    SessionStart session_start;
    ProcessWatch watch{ctx_.clock->steady_now(), std::nullopt};
    std::optional<LauncherError> launch_failure;
    if (auto prepared = account(session_start); !prepared) {
        launch_failure = prepared.error();
    } else if (auto launched = launch(watch); !launched) {
        launch_failure = launched.error();
    }

    StampWaitOutcome waited;
    // The link's threads are joined only after the restore: a cast still ending against a
    // slow relay must not keep the game's files patched meanwhile.
    live::LiveLink link;
    if (!launch_failure) {
        waited = wait_for_patch_stamp(ctx_, progress_, watch);
        step("playing", waited.stamp ? "Patch active. Enjoy. Restoring on exit"
                                     : "Playing. The patch could not be verified. Restoring on exit");
        // The session's own stop flag: set once the game has gone, or when the launcher
        // itself stops (which also ends the watch below).
        StopSource session_stop;
        Context session_ctx = ctx_;
        session_ctx.stop = session_stop.token();
        content::spawn_press_refresh(session_ctx, session_stop.token());
        content::spawn_films_refresh(session_ctx, session_stop.token(), install_);
        link = live::start_live_link(session_ctx);
        std::optional<std::string> last_code;
        watch_join_outcome(ctx_, watch, last_code, progress_, session_start);
        session_stop.request_stop();
    }
    return restore(std::move(launch_failure), waited, session_start);
}

}  // namespace

Json play_result_json(const PlayResult& r) {
    Json out = Json::object();
    out["launched"] = r.launched;
    out["patchVerified"] = r.patch_verified;
    out["stamp"] = serialize_patch_stamp(r.stamp);
    out["restored"] = r.restored;
    out["joinError"] = r.join_error ? Json(*r.join_error) : Json(nullptr);
    out["boundUsername"] = r.bound_username ? Json(*r.bound_username) : Json(nullptr);
    out["notes"] = r.notes;
    return out;
}

Result<PlayResult> run_play_session(const Context& ctx, ProgressSink& sink) {
    // Claimed before anything is touched: a refused second run must not move the running
    // session's log aside.
    const PlayRunFlag claim = CVH_TRY(PlayRunFlag::claim(ctx.folders));
    Run run(ctx, sink);
    return run.run();
}

Result<Json> play(const Context& ctx) {
    EmitProgressStep sink(ctx.app);
    return play_result_json(CVH_TRY(run_play_session(ctx, sink)));
}

std::optional<std::string> debug_flag_blocks(const std::optional<std::string>& flag, const State& state) {
    if (!flag) return std::nullopt;
    if (state.allow_debug || state.launch_debug || state.role_grants_debug == true) return std::nullopt;
    return flag;
}

std::optional<std::uint64_t> workshop_load_time(const std::map<std::string, std::string>& rules) {
    auto it = rules.find("cvhws");
    if (it == rules.end()) return std::nullopt;
    auto value = parse_u64_decimal(trim_unicode_space(it->second));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::string> films_note(const content::FilmsReport& r) {
    if (r.films == 0 && r.removed == 0) return std::nullopt;
    std::vector<std::string> parts;
    if (r.downloaded != 0) parts.push_back(fmt::format("downloaded {} file(s), {}", r.downloaded, format_megabytes(r.bytes)));
    if (r.deferred != 0) parts.push_back(fmt::format("{} video(s) will download while you play", r.deferred));
    if (r.removed != 0) parts.push_back(fmt::format("removed {} old file(s)", r.removed));
    if (!r.failed.empty()) {
        const std::uint64_t settled = r.deferred + r.ready;
        const std::uint64_t incomplete = r.films > settled ? r.films - settled : 0;
        parts.push_back(fmt::format("{} of {} video(s) incomplete, they will retry next Play (first: {})", incomplete,
                                    r.films, r.failed.front()));
    }
    if (parts.empty()) return std::nullopt;
    return fmt::format("Cinema videos: {}.", join(parts, "; "));
}

}  // namespace cvh::play
