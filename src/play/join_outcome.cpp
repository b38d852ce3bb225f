/*
 * Reads the join result and the role report from small text files and turns them into a message
 * for the player and changes to the stored state. Both readers share one path: age check, UTF-8
 * check, then a split into a first line that decides and a second that adds detail. While the game
 * runs, watch_join_outcome polls the result and announces it without storing anything. The two
 * apply functions write the stored record first and copy the change into the caller's State once
 * the save has succeeded, so memory never runs ahead of the disk.
 */
#include "play/join_outcome.hpp"

#include <fmt/format.h>

#include "core/identity.hpp"
#include "core/utf8.hpp"
#include "play/bootstrap.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;

const std::string kNoResponse =
    "The server did not answer, so the connection never got as far as being accepted or              refused. "
    "That almost always means the server is busy rather than down: under load it              sheds new "
    "connections while everyone already on it keeps playing. Wait a minute and              press Play again.";

// A missing, unreadable, too old or non-UTF-8 file gives the same nullopt, so callers treat each
// as "no answer yet" and not as an error. A file written exactly at session_start still counts,
// since the comparison is strict.
std::optional<std::string> read_session_file(const fs::path& file, SessionStart session_start) {
    if (session_start) {
        std::error_code ec;
        auto written = fs::last_write_time(file, ec);
        if (ec) return std::nullopt;
        if (std::chrono::file_clock::to_sys(written) < *session_start) return std::nullopt;
    }
    auto bytes = read_file(file);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Both lines come back trimmed, which also drops the '\r' of a Windows line ending:
// "1\r\nAdmin\r\nmore" gives "1" and "Admin", and the rest is ignored. Without a newline the
// second is nullopt.
std::pair<std::string, std::optional<std::string>> first_two_lines(std::string_view text) {
    auto nl = text.find('\n');
    std::string first(trim_unicode_space(text.substr(0, nl)));
    if (nl == std::string_view::npos) return {first, std::nullopt};
    auto rest = text.substr(nl + 1);
    return {first, std::string(trim_unicode_space(rest.substr(0, rest.find('\n'))))};
}

// Splits on commas, trims each piece and drops the empty ones, keeping order and duplicates: "Ann,
// Bob," gives Ann and Bob. The order matters, because apply_join_outcome makes the first name the
// account's username.
std::vector<std::string> character_names(std::string_view detail) {
    std::vector<std::string> names;
    std::size_t at = 0;
    // A trailing comma leaves `at` equal to the size, where substr is still valid and yields an
    // empty piece that is skipped.
    while (at <= detail.size()) {
        auto comma = detail.find(',', at);
        auto piece = trim_unicode_space(detail.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return names;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

std::optional<JoinResult> read_join_result(const Folders& folders, SessionStart session_start) {
    auto text = read_session_file(result_file_path(folders), session_start);
    if (!text) return std::nullopt;
    auto [code, detail] = first_two_lines(*text);
    // A blank first line carries no code, so an empty file is no answer rather than a refusal with
    // an empty reason.
    if (code.empty()) return std::nullopt;
    return JoinResult{code, detail.value_or("")};
}

std::optional<RoleReport> read_role_report(const Folders& folders, SessionStart session_start) {
    auto text = read_session_file(role_file_path(folders), session_start);
    if (!text) return std::nullopt;
    auto [grant, name] = first_two_lines(*text);
    // Anything but an exact "1" or "0" is ignored, so a malformed report leaves the remembered
    // role as it was.
    if (grant != "1" && grant != "0") return std::nullopt;
    return RoleReport{grant == "1", name.value_or("")};
}

// OK is the one code without a message; AFKKick has one although apply_join_outcome counts it as a
// successful join. Codes are matched exactly, and an unknown one falls through to the end, where
// the detail text is shown.
std::optional<std::string> join_result_message(const JoinResult& r) {
    const std::string& c = r.code;
    if (c == "OK") return std::nullopt;
    if (c == "AFKKick")
        return "The server disconnected you for being away from the keyboard. Nothing is lost, and you can join again "
               "straight away.";
    if (c == "NoResponse") return kNoResponse;
    if (c == "CVHNameTaken")
        return "That username is already taken on the server. Choose a different one and press Play again.";
    if (c == "CVHNotApproved")
        return "Your Steam account has not been approved for the server yet. Send your Steam ID to an admin, then try "
               "again.";
    if (c == "BootstrapError")
        return fmt::format("The launcher's in-game handoff failed before it could connect: {}. This is a launcher bug, "
                           "not a server problem -- please report it.",
                           r.detail);
    if (c == "UnknownUsername")
        return "The server did not recognise this account, and your Steam ID is not on its allow list. Send your Steam "
               "ID to an admin so they can run /addsteamid.";
    if (c == "DebugNotAllowed")
        return "The server refused the connection because the game is in debug mode and your account is not an admin. "
               "Only the built-in 'admin' role may join with -debug; moderator and gm may not. Turn off 'Start the "
               "game in debug mode' under Details, and clear -debug from your Steam launch options.";
    if (c == "InvalidUsername")
        return "The server refused that username. Try a different one -- 2 to 50 plain characters, and a word filter "
               "applies.";
    if (c == "DuplicateAccount")
        return "An account with that name already exists and is password-protected. Pick a different name, or ask an "
               "admin to remove the old one.";
    if (c == "CVHWrongCharacter") {
        auto names = character_names(r.detail);
        if (r.detail.empty())
            return "This Steam account already plays on the server under a different username. Ask an admin to tell "
                   "you the name, or to rename it.";
        if (names.size() < 2)
            return "This Steam account already plays on the server as \"" + r.detail +
                   "\". The launcher has switched to it. Press Play to continue, ask an admin if you want it renamed, "
                   "or ask about a second character slot.";
        // The list comes from the same split apply_join_outcome uses, so the first name shown is
        // the one it switches to.
        return fmt::format("This Steam account already has every character its slots allow: {}. The launcher has "
                           "switched to the first one. Pick the character you meant, or ask an admin about another "
                           "character slot.",
                           join_names(names));
    }
    if (c == "MaxAccountsReached")
        return "This Steam account has already created the maximum number of characters allowed on this server.";
    if (c == "InvalidServerPassword")
        return "The server refused the server password. The launcher sends what its signed manifest carries, so "
               "tools/server.json is out of date with the server's .ini.";
    if (c == "InvalidUsernamePassword")
        return "The server already has an account with that name, holding a password the launcher cannot produce -- "
               "usually one made with /adduser or joined by hand before the server patch. An admin can clear it with "
               "/removeuserfromwhitelist <name>, or you can pick a different name.";
    // Recognised by its wording in the detail, not by a code, so it is tested after the known
    // codes and before the general answer.
    if (r.detail.find("Workshop item version") != std::string::npos)
        return "One of your Workshop mods is a different version than the server's, so the server refused the "
               "connection. Let Steam finish updating your mods -- restart Steam if it looks idle -- then press Play "
               "again. If it keeps happening, the server is the one running the older copy and an admin has to update "
               "it.";
    return "The server refused the connection: " + r.detail;
}

void watch_join_outcome(const Context& ctx, ProcessWatch& watch, std::optional<std::string>& last_code,
                        ProgressSink& progress, SessionStart session_start) {
    while (!watch_game_process(ctx, watch)) {
        // The code alone is compared, so a result that stays in the file is announced once even if
        // its detail changes. An empty last_code differs from every code, and the caller keeps the
        // value between calls.
        if (auto r = read_join_result(ctx.folders, session_start); r && r->code != last_code) {
            // Set before the message is looked up, so an OK is remembered silently too.
            last_code = r->code;
            if (auto message = join_result_message(*r))
                progress.step("join-failed", fmt::format("{} You can close the game now.", *message));
        }
        if (!ctx.clock->sleep_for(ctx.timings.join_poll, ctx.stop)) return;
    }
}

Status apply_role_report(const Context& ctx, State& state, SessionStart session_start) {
    auto report = read_role_report(ctx.folders, session_start);
    if (!report) return {};
    // An unchanged report ends here and saves a write of the state.
    if (state.role_grants_debug == report->grants_debug && state.role_name == report->name) return {};
    auto saved = update_state(ctx.folders, [&](State& s) -> Status {
        s.role_grants_debug = report->grants_debug;
        s.role_name = report->name;
        return {};
    });
    if (!saved) return fail(saved.error());
    state.role_grants_debug = report->grants_debug;
    state.role_name = report->name;
    return {};
}

// Without a result nothing is stored and both fields stay empty. Otherwise the code selects at
// most one change, and the message is filled in whether or not there was one.
Result<JoinOutcome> apply_join_outcome(const Context& ctx, State& state, const std::optional<JoinResult>& result) {
    if (!result) return JoinOutcome{};
    JoinOutcome out;
    const std::string& c = result->code;
    // Each change is made on the stored record under its lock and mirrored into `state`.
    std::function<bool(State&)> change;
    if (c == "OK" || c == "AFKKick") {
        change = [](State& s) {
            bool changed = !s.account_confirmed;
            s.account_confirmed = true;
            // The call stands left of `||` on purpose: with `changed` first, an account confirmed
            // just now would skip it and its name would not be remembered. The forget branch below
            // relies on the same order.
            if (s.account_username) changed = remember_account_name(s, *s.account_username) || changed;
            return changed;
        };
    } else if (c == "InvalidUsername" || c == "InvalidUsernamePassword" || c == "DuplicateAccount" ||
               c == "CVHNameTaken") {
        change = [](State& s) {
            bool changed = s.account_confirmed;
            s.account_confirmed = false;
            if (s.account_username) changed = forget_account_name(s, *s.account_username) || changed;
            return changed;
        };
    } else if (c == "DebugNotAllowed") {
        change = [](State& s) {
            if (s.role_grants_debug == false) return false;
            s.role_grants_debug = false;
            return true;
        };
    } else if (c == "CVHWrongCharacter") {
        auto names = character_names(result->detail);
        if (!names.empty()) {
            out.bound_username = names.front();
            // The names are captured by copy because the local list is gone by the time `change`
            // runs.
            change = [names](State& s) {
                s.account_username = names.front();
                s.account_names = names;
                s.account_confirmed = true;
                return true;
            };
        }
    }
    if (change) {
        // A trial on a copy tells whether the change would alter anything, so a repeated OK for a
        // known account causes no write. The same function then runs on the stored record, which
        // may hold other updates than `state`, and last on `state` itself. It therefore has to
        // depend on nothing but the State it is given and its captured names.
        State probe = state;
        if (change(probe)) {
            auto saved = update_state(ctx.folders, [&](State& s) -> Status {
                change(s);
                return {};
            });
            if (!saved) return fail(saved.error());
            change(state);
        }
    }
    out.join_error = join_result_message(*result);
    return out;
}

}  // namespace cvh::play
