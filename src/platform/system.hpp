#pragma once
// The operating system as the launcher meets it: the known folders, the environment,
// and the services of the Platform interface. main() asks for each once at start.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace cvh::platform {

// The launcher's folders for a home folder, a local application-data folder and a
// program search path (PATH's text), as this system lays them out. Linux:
//   data      <local app data>/CorvanthLauncher (local app data: $XDG_DATA_HOME when set
//             and absolute, else $HOME/.local/share), else ./CorvanthLauncher
//   game user $HOME/Zomboid, else ./Zomboid
//   Steam     ~/.steam/root, ~/.steam/steam, ~/.local/share/Steam, the Flatpak copy
//   registry  ~/.steam/registry.vdf
// Windows (home: the profile folder; local app data: FOLDERID_LocalAppData):
//   data      <local app data>\CorvanthLauncher, else .\CorvanthLauncher
//   game user <profile>\Zomboid, else .\Zomboid
//   Steam     no candidates and no search path: the registry names the folder and program
// Relative or empty folders count as unknown; relative PATH entries are dropped.
Folders folders_for(const std::optional<std::filesystem::path>& home,
                    const std::optional<std::filesystem::path>& local_app_data, std::string_view program_path);

// The same from this process's environment (HOME, XDG_DATA_HOME, PATH); on Windows from
// the known folders FOLDERID_Profile and FOLDERID_LocalAppData, asked anew on every call.
Folders system_folders();
// PZ_INSTALL_DIR and CVH_LIVE_RELAY_URL from this process's environment (empty counts
// as unset).
Environment system_environment();
// The real services of this system.
std::shared_ptr<const Platform> system_platform();

// The first existing folder of the Steam candidates; nothing when none exists.
// Windows: HKCU Software\Valve\Steam SteamPath, else HKLM
// Software\WOW6432Node\Valve\Steam InstallPath, '/' turned into '\'; not checked for
// existence (an empty value gives an empty folder); nothing when neither can be read.
std::optional<std::filesystem::path> find_steam_root(const Folders& folders);
// The Steam program: `steam` in the program search path, else <Steam folder>/steam.sh;
// nothing when neither is an existing file. Windows: HKCU Software\Valve\Steam SteamExe
// ('/' turned into '\') when it names an existing file, else
// C:\Program Files (x86)\Steam\steam.exe when that exists.
std::optional<std::filesystem::path> find_steam_program(const Folders& folders);
// Game install folders this system always looks at, after the player's choice and
// PZ_INSTALL_DIR and before Steam's libraries. Linux: none; Windows: Steam's default
// library, C:\Program Files (x86)\Steam\steamapps\common\ProjectZomboid.
std::vector<std::filesystem::path> fixed_game_install_candidates();

// Asks this process to end the way the system's stop request ends it, so the launcher
// closes as it does when its window is closed (tasks asked to stop, a running Play puts
// the game's files back). Linux: SIGTERM to itself. Windows, where a program without a
// console gets no stop request: sets the event `stop_request_event` answers, which the
// window's loop and the test bridge watch.
void request_stop();
#ifdef _WIN32
// The manual-reset event (a HANDLE) that request_stop sets; made on first use, never closed.
void* stop_request_event();
#endif

}  // namespace cvh::platform
