/*
 * Reports on and installs launcher updates while keeping an install away from a game in use.
 * check_for_update builds an Updater and turns the release it finds into JSON. install_update
 * passes update_install_guard, asks the feed, passes the guard again and then downloads, with
 * restore_before_update_exit handed to the Updater as a hook. Errors from the Updater leave
 * through update_error or install_failure, so they carry one prefix or a clearer text.
 */
#include "update/commands.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "play/patch.hpp"
#include "play/process.hpp"
#include "play/run_flag.hpp"
#include "update/updater.hpp"

namespace cvh::update {
namespace {

LauncherError update_error(const LauncherError& e) {
    return err::Message{fmt::format("launcher update: {}", launch_error_text(e))};
}

}  // namespace

Result<nlohmann::ordered_json> check_for_update(const Context& ctx, std::string_view current_version) {
    auto updater = Updater::build(ctx, std::string(current_version));
    if (!updater) return fail(update_error(updater.error()));
    auto release = updater->check();
    if (!release) return fail(update_error(release.error()));

    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["available"] = release->has_value();
    answer["currentVersion"] = current_version;
    // With nothing newer on offer, "version" repeats the current version and "notes" is empty, so
    // the answer has the same four keys either way.
    answer["version"] = *release ? (*release)->version : std::string(current_version);
    answer["notes"] = *release ? (*release)->notes : std::string();
    return answer;
}

Status update_install_guard(const Context& ctx) {
    // An install quits the launcher, which would cut a running session off mid-game; a
    // session of another launcher process is cut off by the restore before the exit.
    const auto hold = CVH_TRY(play::RepairHold::take(ctx.folders));
    // The hold stays in scope until the function returns, so this check and the one on the
    // recorded patch both run under it.
    if (play::is_game_running(ctx)) {
        return fail(err::Message{
            "Quit Project Zomboid first. Updating the launcher now would leave your game install patched, "
            "because the installer stops the launcher before it can put things back."});
    }
    // A patch whose game folder cannot be reached waits in state.json for the folder;
    // the updated launcher restores it as this one would.
    if (const auto patch = load_state(ctx.folders).active_patch; patch && !play::patch_out_of_reach(*patch)) {
        return fail(err::Message{
            "Your game install is still patched from a session that has not finished. Restart the launcher so "
            "it can restore the install, then update."});
    }
    return {};
}

void restore_before_update_exit(const Context& ctx) {
    // A session another launcher process started meanwhile keeps its patch.
    auto hold = play::RepairHold::try_take(ctx.folders);
    // Two cases end here: the attempt itself failed, or it gave no hold. In both, the state is not
    // even loaded and the patch stays as recorded.
    if (!hold || !*hold) return;
    State state = load_state(ctx.folders);
    [[maybe_unused]] auto restored = play::restore_game_json(ctx, state);
}

LauncherError install_failure(const LauncherError& e) {
    const std::string text = launch_error_text(e);
    // Matched on text, since the error arrives here already worded. On Linux a read-only file
    // system is errno 30, so either the words or the number is enough.
    if (text.find("Read-only file system") != std::string::npos || text.find("os error 30") != std::string::npos) {
        return err::Message{
            "The launcher could not replace itself because it is running from a read-only location -- usually "
            "the disk image it was downloaded in. Move it to your Applications folder and open it from there, "
            "then try again."};
    }
    return update_error(e);
}

Status install_update(const Context& ctx, std::string_view current_version, const InstallTarget& target) {
    CVH_TRY(update_install_guard(ctx));
    // The hook captures a copy of the context, so it does not depend on the caller's reference.
    auto updater = Updater::build(ctx, std::string(current_version), [ctx] { restore_before_update_exit(ctx); });
    if (!updater) return fail(update_error(updater.error()));
    auto release = updater->check();
    if (!release) return fail(update_error(release.error()));
    if (!*release) return fail(err::Message{"No update is available."});
    // Asking the feed takes time in which a game may have been started or patched, so the first
    // pass of the guard no longer settles the matter.
    CVH_TRY(update_install_guard(ctx));
    if (auto installed = updater->download_and_install(**release, target); !installed) {
        return fail(install_failure(installed.error()));
    }
    return {};
}

}  // namespace cvh::update
