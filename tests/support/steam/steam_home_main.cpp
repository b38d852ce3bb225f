// cvh-test-steam-home HOME: builds a signed-in Steam for Linux with the game in its own
// library under HOME (the fixture builders' typical player), for tests written in other
// languages. Prints one JSON line: {"steam": DIR, "install": DIR, "steamId": TEXT}.
//
// cvh-test-steam-home --wine PREFIX --windows-build DIR [--library DIR]: the same player on
// Windows, in the Wine prefix (made by wineboot): C:\Program Files (x86)\Steam with the
// Windows build's stand-in Steam as steam.exe, the game with the stand-in game as
// ProjectZomboid64.exe in that library (or in DIR, a Linux path under the prefix's drive_c,
// listed as a second library), and Steam's registry values (one `wine reg import`).
// Whatever an earlier call made there is replaced. The stand-in Steam starts the game
// named by steam-game.txt beside it (see tests/support/game). Prints one JSON line with the
// Linux paths ("steam", "install", "zomboid", "data": the launcher's data folder), the
// Windows names of the same under "windows", and "steamId".

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "steam_fixtures.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: cvh-test-steam-home HOME\n"
                 "       cvh-test-steam-home --wine PREFIX --windows-build DIR [--library DIR]\n");
    return 2;
}

int wine_home(const std::filesystem::path& root, const std::filesystem::path& build,
              const std::optional<std::filesystem::path>& library) {
    using namespace cvh::testing;
    const auto prefix = WinePrefix::open(root);
    const auto steam = make_typical_wine_steam(prefix, build / "bin" / "cvh-test-steam.exe",
                                               build / "bin" / "cvh-test-game.exe", library);
    const auto zomboid = prefix.profile() / "Zomboid";
    const auto data = prefix.local_app_data() / "CorvanthLauncher";
    const nlohmann::ordered_json out = {
        {"steam", steam.steam.string()},
        {"install", steam.install.string()},
        {"zomboid", zomboid.string()},
        {"data", data.string()},
        {"steamId", std::to_string(steam.steam_id)},
        {"windows",
         {{"steam", prefix.windows_path(steam.steam)},
          {"install", prefix.windows_path(steam.install)},
          {"zomboid", prefix.windows_path(zomboid)},
          {"data", prefix.windows_path(data)}}}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && argv[1][0] != '-') {
            const auto steam = cvh::testing::make_typical_steam(argv[1]);
            const nlohmann::ordered_json out = {{"steam", steam.steam.string()},
                                                {"install", steam.install.string()},
                                                {"steamId", std::to_string(steam.steam_id)}};
            std::printf("%s\n", out.dump().c_str());
            return 0;
        }
        std::optional<std::filesystem::path> prefix, build, library;
        for (int i = 1; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--wine") == 0) prefix = argv[i + 1];
            else if (std::strcmp(argv[i], "--windows-build") == 0) build = argv[i + 1];
            else if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
            else return usage();
        }
        if (argc % 2 == 0 || !prefix || !build) return usage();
        return wine_home(*prefix, *build, library);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cvh-test-steam-home: %s\n", e.what());
        return 1;
    }
}
