#pragma once
// The page's self-update commands and the guard and exit hook around an install.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "update/install.hpp"

namespace cvh::update {

// {"available", "currentVersion", "version", "notes"}: whether the feed offers a release
// newer than `current_version`. Fails with "launcher update: {}".
Result<nlohmann::ordered_json> check_for_update(const Context& ctx, std::string_view current_version);

// Refuses while a Play run holds the game, while the game runs, or while the state still
// records a patch of the game's launch configuration. Writes nothing.
Status update_install_guard(const Context& ctx);

// Puts the game's launch configuration back if a patch is recorded; every failure is
// ignored. Runs once, just before an install replaces and ends the launcher.
void restore_before_update_exit(const Context& ctx);

// Checks the guard, the feed, the guard again, then downloads, verifies and installs the
// release for `target` (Linux: over its executable, which starts again; Windows: through
// its installer), and this launcher quits.
Status install_update(const Context& ctx, std::string_view current_version,
                      const InstallTarget& target = running_launcher());

// The text an install failure reaches the player with.
LauncherError install_failure(const LauncherError& e);

}  // namespace cvh::update
