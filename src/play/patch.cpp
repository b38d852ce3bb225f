#include "play/patch.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/session_log.hpp"
#include "core/temp_siblings.hpp"
#include "payload/sha256.hpp"
#include "play/bootstrap.hpp"
#include "play/process.hpp"
#include "play/stamp.hpp"
#include "steam/install.hpp"
#include "steam/receipt.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string slashed(const fs::path& p) {
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

bool exists_no_throw(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string digest_of(std::string_view bytes) {
    return payload::sha256_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_launcher_vmarg(std::string_view s) {
    for (std::string_view prefix :
         {"-Dcvh.stampFile=", "-Dcvh.build=", "-Dcvh.workshopStateFile=", "-Dcvh.workshopSession="})
        if (s.starts_with(prefix)) return true;
    return false;
}

template <class Pred>
bool erase_strings_if(Json& config, const char* member, Pred pred) {
    if (!config.is_object()) return false;
    auto it = config.find(member);
    if (it == config.end() || !it->is_array()) return false;
    auto& arr = *it;
    const auto before = arr.size();
    Json kept = Json::array();
    for (auto& e : arr)
        if (!(e.is_string() && pred(e.template get_ref<const std::string&>()))) kept.push_back(std::move(e));
    arr = std::move(kept);
    return arr.size() != before;
}

// The place of a byte offset, both counted from 1 (the column in bytes).
JsonError error_at_offset(std::string_view bytes, std::size_t offset, std::string message) {
    offset = std::min(offset, bytes.size());
    const auto line_start = bytes.substr(0, offset).rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
    const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return JsonError{std::move(message), line, column};
}

Result<Json> parse_game_json(std::string_view bytes) {
    try {
        return Json::parse(bytes);
    } catch (const Json::parse_error& e) {
        // The launcher's own reader names the fault and its line and column as in every
        // other JSON message of the launcher; the library's text is for its developers.
        if (auto strict = json::parse_value(bytes); !strict) return fail(error_from_json(strict.error()));
        return fail(error_from_json(error_at_offset(bytes, e.byte == 0 ? 0 : e.byte - 1, "invalid JSON")));
    } catch (const Json::exception& e) {
        return fail(err::BadGameJson{e.what()});
    }
}

}  // namespace

Result<GameJson> read_game_json(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(error_from_io(bytes.error()));
    if (bytes->starts_with("\xEF\xBB\xBF")) {
        return fail(user_message_error("ProjectZomboid64.json already has a UTF-8 BOM, which stops the game "
                                       "launching. Verify the game files in Steam."));
    }
    Json config = CVH_TRY(parse_game_json(*bytes));
    return GameJson{std::move(*bytes), std::move(config)};
}

namespace {

Result<std::string> render_or_fail(const Json& config) {
    try {
        return render_game_json(config);
    } catch (const Json::exception& e) {
        return fail(err::BadGameJson{e.what()});
    }
}

Status clear_record(const Context& ctx, State& state) {
    auto saved = update_state(ctx.folders, [](State& s) -> Status {
        s.active_patch.reset();
        return {};
    });
    if (!saved) return fail(saved.error());
    state.active_patch.reset();
    return {};
}

// The backup is gone but the configuration is there: whatever a patch put into it must
// not survive a restore that reports success.
Status strip_without_backup(const Context& ctx, const fs::path& config_path) {
    Json config = CVH_TRY(read_game_json(config_path)).config;
    if (!strip_launcher_entries(config)) {
        append_session_log(ctx, "patch", "the backup is missing; the configuration holds no launcher entries, "
                                         "so it is left as it is");
        return {};
    }
    auto text = CVH_TRY(render_or_fail(config));
    CVH_TRY(write_file_replace(config_path, text, AtLink::write_through));
    append_session_log(ctx, "patch", "the backup is missing; removed the launcher's entries from "
                                     "ProjectZomboid64.json instead of restoring it");
    return {};
}

// Whether the configuration on disk is no longer the one the launcher wrote: valid JSON
// without a single launcher entry (Steam rewrites the file when it updates the game). Text
// that is not JSON is no one's good file, so the backup still goes over it.
bool replaced_since_patch(std::string_view current) {
    Json config = Json::parse(current, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded()) return false;
    return !strip_launcher_entries(config);
}

// The backup, checked against the record before anything is put back: a damaged backup
// must not replace a file the game can still start from.
Result<std::string> read_checked_backup(const ActivePatch& rec) {
    auto backup = read_file(*rec.backup_path);
    if (!backup) return fail(error_from_io(backup.error()));
    const std::string got = digest_of(*backup);
    if (got != *rec.original_sha256) {
        return fail(user_message_error(fmt::format(
            "the backup of ProjectZomboid64.json does not match the recorded original (expected {}, got {}). Verify "
            "the game files in Steam.",
            short_hash(*rec.original_sha256), short_hash(got))));
    }
    return std::move(*backup);
}

// Puts the backup back over the configuration unless the file already is the original
// (a read-only game folder is then no obstacle) or has been replaced since the patch.
Status put_back(const Context& ctx, const ActivePatch& rec) {
    const fs::path& config_path = *rec.json_path;
    const std::string backup = CVH_TRY(read_checked_backup(rec));
    const auto current = read_file(config_path);
    if (current && *current == backup) return {};
    if (current && replaced_since_patch(*current)) {
        // Copying the old backup over it would undo a game update; the new file is kept and
        // the backup, which no longer belongs to it, goes.
        (void)remove_file_if_present(*rec.backup_path);
        append_session_log(ctx, "patch",
                           fmt::format("{} was replaced after the patch (a game update?); kept the new file and "
                                       "dropped the backup instead of restoring it",
                                       config_path.string()));
        return {};
    }
    CVH_TRY(write_file_replace(config_path, backup, AtLink::write_through));
    const std::string now = CVH_TRY(payload::sha256_file_hex(config_path));
    if (now != *rec.original_sha256) {
        return fail(user_message_error(
            fmt::format("restored ProjectZomboid64.json does not match the recorded original (expected {}, got {}). "
                        "Verify the game files in Steam.",
                        short_hash(*rec.original_sha256), short_hash(now))));
    }
    return {};
}

}  // namespace

bool patch_out_of_reach(const ActivePatch& rec) {
    if (!rec.json_path || !rec.backup_path || !rec.original_sha256) return false;
    return !exists_no_throw(*rec.json_path) && !exists_no_throw(rec.json_path->parent_path());
}

std::string patch_out_of_reach_note(const ActivePatch& rec) {
    return fmt::format("The game folder {} could not be reached, so its ProjectZomboid64.json may still be patched. "
                       "The launcher keeps the original and puts it back once the folder is there again.",
                       rec.json_path ? rec.json_path->parent_path().string() : std::string());
}

fs::path payload_dir(const Folders& folders, std::uint64_t build) { return folders.patch() / std::to_string(build); }

fs::path game_json_backup_path(const Folders& folders) { return folders.backup() / "ProjectZomboid64.json"; }

Result<std::string> ascii_safe_path(const Context& ctx, const fs::path& path) {
    const std::string text = slashed(path);
    if (all_ascii(text) || !ctx.platform->game_needs_ascii_paths()) return text;
    const auto non_ascii = fail(err::NonAsciiPath{text});
    fs::path current = path;
    std::vector<fs::path> removed;
    while (!exists_no_throw(current)) {
        if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current)
            return non_ascii;
        removed.push_back(current.filename());
        current = current.parent_path();
    }
    auto shortened = ctx.platform->short_path(current);
    if (!shortened || shortened->empty()) return non_ascii;
    fs::path out = *shortened;
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) out /= *it;
    std::string result = slashed(out);
    if (!all_ascii(result)) return non_ascii;
    return result;
}

bool strip_launcher_entries(Json& config) {
    bool a = erase_strings_if(config, "classpath",
                              [](std::string_view s) { return s.find("CorvanthLauncher") != std::string_view::npos; });
    bool b = erase_strings_if(config, "vmArgs", is_launcher_vmarg);
    return a || b;
}

Result<Json*> require_classpath_array(Json& config) {
    if (config.is_object())
        if (auto it = config.find("classpath"); it != config.end() && it->is_array()) return &*it;
    return fail(err::BadGameJson{"no classpath array"});
}

Result<Json*> require_vmargs_array(Json& config) {
    if (config.is_object())
        if (auto it = config.find("vmArgs"); it != config.end() && it->is_array()) return &*it;
    return fail(err::BadGameJson{"no vmArgs array"});
}

std::string render_game_json(const Json& config) { return config.dump(2, ' ', false) + "\n"; }

std::string short_hash(std::string_view hex) { return std::string(hex.substr(0, 12)); }

Status patch_game_json(const Context& ctx, State& state, const fs::path& install, std::uint64_t build) {
    CVH_TRY(restore_game_json(ctx, state));
    if (state.active_patch) {
        // The record of a game folder that cannot be reached: this install's patch needs
        // the record and the backup, so that folder's file is left to the cleaning of a
        // later patch there.
        append_session_log(ctx, "patch",
                           fmt::format("dropped the record of {}, which cannot be reached, to patch {}",
                                       state.active_patch->json_path->string(), install.string()));
        CVH_TRY(clear_record(ctx, state));
    }
    const std::string p = CVH_TRY(ascii_safe_path(ctx, payload_dir(ctx.folders, build)));
    const std::string s = CVH_TRY(ascii_safe_path(ctx, stamp_file_path(ctx.folders)));
    if (!all_ascii(ctx.folders.data.string()))
        append_session_log(ctx, "patch",
                           fmt::format("the launcher's folder has a non-ASCII name; handing the game {}", p));

    const fs::path config_path = steam::game_json_path(install);
    auto [bytes, config] = CVH_TRY(read_game_json(config_path));
    // A launcher killed while it wrote either file, before any record pointed here.
    remove_temp_siblings(config_path);
    remove_temp_siblings(game_json_backup_path(ctx.folders));

    const std::string backup_bytes = strip_launcher_entries(config) ? CVH_TRY(render_or_fail(config)) : bytes;
    const std::string digest = digest_of(backup_bytes);

    // The backup is on disk, whole and flushed, before the record that points at it.
    const fs::path backup = game_json_backup_path(ctx.folders);
    CVH_TRY(write_file_replace(backup, backup_bytes));
    const std::string written = CVH_TRY(payload::sha256_file_hex(backup));
    if (written != digest) return fail(user_message_error("backup verification failed"));

    ActivePatch record;
    record.json_path = config_path;
    record.backup_path = backup;
    record.original_sha256 = digest;
    record.build = build;
    record.patched_at_millis = unix_millis_of(ctx.clock->wall_now());
    auto saved = update_state(ctx.folders, [&](State& st) -> Status {
        st.active_patch = record;
        return {};
    });
    if (!saved) return fail(saved.error());
    state.active_patch = record;

    auto receipt = steam::activate_workshop_receipt(ctx.folders);
    if (!receipt) {
        CVH_TRY(clear_record(ctx, state));
        return fail(receipt.error());
    }

    Json* classpath = CVH_TRY(require_classpath_array(config));
    classpath->insert(classpath->begin(), p);
    Json* vmargs = CVH_TRY(require_vmargs_array(config));
    vmargs->push_back("-Dcvh.stampFile=" + s);
    vmargs->push_back("-Dcvh.build=" + std::to_string(build));
    if (*receipt) {
        const std::string w = CVH_TRY(ascii_safe_path(ctx, steam::workshop_activation_path(ctx.folders)));
        const std::string session = CVH_TRY(steam::require_receipt_session(**receipt));
        vmargs->push_back("-Dcvh.workshopStateFile=" + w);
        vmargs->push_back("-Dcvh.workshopSession=" + session);
    }
    const std::string patched = CVH_TRY(render_or_fail(config));
    // A temporary sibling renamed over the file: a kill leaves the old or the new file.
    CVH_TRY(write_file_replace(config_path, patched, AtLink::write_through));
    (void)remove_file_if_present(stamp_file_path(ctx.folders));
    return {};
}

Result<bool> restore_game_json(const Context& ctx, State& state) {
    const bool receipt_present = exists_no_throw(steam::workshop_activation_path(ctx.folders));
    if (is_game_running(ctx) && (state.active_patch || receipt_present)) return fail(err::GameRunning{});
    if (!state.active_patch) return steam::remove_workshop_activation(ctx.folders);
    // A session that never reached its own restore may have left the join intent: the
    // game started by hand must not act on it.
    (void)clear_join_intent(ctx.folders);

    const ActivePatch& rec = *state.active_patch;
    if (rec.json_path && rec.backup_path && rec.original_sha256) {
        const fs::path& config_path = *rec.json_path;
        if (patch_out_of_reach(rec)) {
            // Moved away or on a drive that is not there: the record and the backup wait
            // for it, so the original bytes can still go back.
            append_session_log(ctx, "patch",
                               fmt::format("{} cannot be reached; the record and the backup are kept",
                                           config_path.string()));
            return false;
        }
        // Leftovers of a launcher killed in the middle of a replacing write.
        remove_temp_siblings(config_path);
        remove_temp_siblings(*rec.backup_path);
        if (exists_no_throw(*rec.backup_path)) {
            CVH_TRY(put_back(ctx, rec));
        } else if (exists_no_throw(config_path)) {
            CVH_TRY(strip_without_backup(ctx, config_path));
        } else {
            return fail(user_message_error(
                "ProjectZomboid64.json and its backup are both missing. Verify the game files in Steam."));
        }
    }
    CVH_TRY(steam::remove_workshop_activation(ctx.folders));
    CVH_TRY(clear_record(ctx, state));
    return true;
}

}  // namespace cvh::play
