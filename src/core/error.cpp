/*
 * Turns LauncherError values into the player's text and builds such errors from system codes, JSON
 * failures and plain messages. launch_error_text visits the variant with TextOf, and
 * error_to_invoke_error wraps the same text as a JSON string. Io and Message carry text that is
 * finished when the error is made, while variants such as HashMismatch carry values that are put
 * into words only when the text is asked for.
 */
#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace cvh {

namespace {
// std::visit needs an overload for each alternative, so a variant added to LauncherError without
// one here stops the build.
struct TextOf {
    std::string operator()(const err::GameNotFound&) const {
        return "Project Zomboid was not found. Detection only covers Steam's own libraries, so open "
               "Details and point the launcher at your game folder.";
    }
    std::string operator()(const err::NotAnInstall& e) const {
        return fmt::format(
            "{}\nis not a Project Zomboid install. In Steam, right-click Project Zomboid, choose Manage > "
            "Browse local files, and pick the folder that opens.",
            e.folder);
    }
    std::string operator()(const err::GameRunning&) const {
        return "Project Zomboid is already running. Quit it fully, then try again.";
    }
    std::string operator()(const err::SteamNotFound&) const {
        return "Steam is not installed, or steam.exe could not be located.";
    }
    // found is the game's version and expected the payload's. Both are plain strings, so the
    // compiler does not notice if they are swapped where the error is made.
    std::string operator()(const err::GameVersionMismatch& e) const {
        return fmt::format(
            "This launcher's patch was built for a different version of Project Zomboid.\nThe game updated "
            "({}) but the payload expects {}.\nWait for a launcher update -- running it anyway would silently "
            "revert engine fixes.",
            e.found, e.expected);
    }
    // The server's number comes first in the struct and in the text; both fields have the same
    // type, so keep that order when filling it.
    std::string operator()(const err::ServerBuildMismatch& e) const {
        return fmt::format(
            "The server is running patch build {}, this launcher has build {}.\nThe server is probably "
            "mid-update. Try again in a few minutes.",
            e.server_build, e.launcher_build);
    }
    // The spaces after each \n are part of the text the player gets. The mods and both dates are
    // printed as handed over, so whoever makes the error formats them.
    std::string operator()(const err::ModUpdateNotDownloaded& e) const {
        return fmt::format(
            "Steam has not downloaded the server's mod update yet: {}.\n         Your copy is from {}; the "
            "server is running the build published {}.\n         The game would sit on the join screen with "
            "no explanation, so the launcher stopped here.\n         Leave Project Zomboid closed, let Steam "
            "finish the Workshop download, then press Play again.",
            e.mods, e.local_date, e.server_date);
    }
    // mods is one string, so several mods must be joined before the error is made.
    std::string operator()(const err::WorkshopBusy& e) const {
        return fmt::format(
            "Steam has not finished with your Workshop mods: {}.\nStarting now makes the game ask Steam for "
            "mod folders it has not written yet, and the answer is cached for the whole session -- so "
            "anything refused stays refused. An invisible character, invisible vehicles and a blank map are "
            "the usual result.\nLeave Project Zomboid closed, wait for Steam's Downloads page to go quiet, "
            "then press Play again. If Steam shows nothing downloading, restart Steam -- it applies pending "
            "Workshop updates on startup.",
            e.mods);
    }
    std::string operator()(const err::ServerModOutdated& e) const {
        return fmt::format(
            "The server is running an older copy of a mod than Steam has: {}.\nThe server last loaded its "
            "Workshop mods at {}, before that update, so it will refuse every player until it restarts and "
            "downloads it.\nThis is not something you can fix from here. Tell an admin the server needs a "
            "restart, then press Play again.",
            e.mods, e.loaded_at);
    }
    // The prefix exists only in the text; code that must recognise this case asks
    // is_network_error.
    std::string operator()(const err::Network& e) const { return fmt::format("network: {}", e.detail); }
    std::string operator()(const err::HttpStatus& e) const { return fmt::format("{} returned {}", e.url, e.status); }
    // The text carries no cause: in verify_signed_index a bad key, broken base64 and a wrong
    // signature all end here.
    std::string operator()(const err::SignatureInvalid&) const {
        return "Payload signature check failed. Refusing to install unverified code.";
    }
    // offered is the lower number: with 41 offered and 43 seen, the text names 41 first.
    std::string operator()(const err::BuildRollback& e) const {
        return fmt::format(
            "The update server offered patch build {}, but this machine has already seen\nbuild {}. Updates "
            "never go backwards, so the launcher stopped rather than install\nolder code that a valid "
            "signature cannot prove is current.\nIf the real server was rolled back on purpose, the next "
            "update will carry a HIGHER\nbuild number and this will clear itself.",
            e.offered, e.seen);
    }
    // The order in the text is file, expected hash, then the hash that was found.
    std::string operator()(const err::HashMismatch& e) const {
        return fmt::format("{}: expected sha256 {}, got {}", e.file, e.expected, e.found);
    }
    // The value is in whole seconds: 120 reads "within 120s", so a time held in milliseconds has
    // to be converted first. The text also says the install has been restored, so the error fits
    // only after that has happened.
    std::string operator()(const err::GameStartTimeout& e) const {
        return fmt::format(
            "The game did not start within {}s. Your install has been restored.\nA common cause is a "
            "corrupted ProjectZomboid64.json -- try verifying the game files in Steam.",
            e.seconds);
    }
    // Meant for a folder that has no short name to fall back on, the case where
    // Platform::short_path answers nothing.
    std::string operator()(const err::NonAsciiPath& e) const {
        return fmt::format(
            "The patch cannot be handed to the game from this folder:\n{}\nProject Zomboid's own launcher "
            "passes that path on to Java in your system's ANSI codepage, so the accented character in it "
            "would arrive mangled and the patch would be skipped without a word. The launcher normally works "
            "around that with the plain-ASCII short name Windows keeps for such folders, but this drive has "
            "short names switched off.\nPlease report this with your Windows username -- it needs a fix on "
            "our side, not yours.",
            e.folder);
    }
    // The game's file name is fixed in this text, so failures in other JSON files go through
    // error_from_json_file.
    std::string operator()(const err::BadGameJson& e) const {
        return fmt::format("ProjectZomboid64.json is not valid JSON: {}", e.detail);
    }
    std::string operator()(const err::ServerUnreachable& e) const {
        return fmt::format("could not reach the server ({})", e.reason);
    }
    std::string operator()(const err::Io& e) const { return e.text; }
    std::string operator()(const err::Message& e) const { return e.text; }
};
}  // namespace

std::string launch_error_text(const LauncherError& e) { return std::visit(TextOf{}, e); }

nlohmann::ordered_json error_to_invoke_error(const LauncherError& e) {
    return nlohmann::ordered_json(launch_error_text(e));
}

LauncherError user_message_error(std::string text) { return err::Message{std::move(text)}; }

LauncherError error_from_io(const std::error_code& ec) {
    // A code of 0 names no cause, and strerror(0) would describe success in the middle of a
    // failure.
    if (!ec) return err::Io{"unknown error"};
    // Codes of these two categories are formatted with their number. Other categories number their
    // errors in their own way, so only their message is used.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_from_errno(ec.value());
    return err::Io{ec.message()};
}

LauncherError error_from_errno(int errno_value) {
    // On Linux, 2 gives "No such file or directory (os error 2)". The caller passes the value in,
    // so it must be taken before another call can overwrite errno.
    return err::Io{fmt::format("{} (os error {})", std::strerror(errno_value), errno_value)};
}

LauncherError error_from_io_message(std::string message) { return err::Io{std::move(message)}; }

std::string json_error_text(const JsonError& e) {
    if (e.line == 0) return e.message;
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

LauncherError error_from_json(const JsonError& e) { return err::BadGameJson{json_error_text(e)}; }

// Answers Message and not BadGameJson, because TextOf would put the game's file name in front of
// the latter.
LauncherError error_from_json_file(std::string_view file_name, const JsonError& e) {
    return err::Message{fmt::format("{} is not valid JSON: {}", file_name, json_error_text(e))};
}

// Looks at the variant held, not at its text: an HttpStatus is no network error, nor is an Io
// whose text happens to begin with "network:".
bool is_network_error(const LauncherError& e) { return std::holds_alternative<err::Network>(e); }

}  // namespace cvh
