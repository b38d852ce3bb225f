// cvh-test-steam-home HOME: builds a signed-in Steam for Linux with the game in its own
// library under HOME (the fixture builders' typical player), for tests written in other
// languages. Prints one JSON line: {"steam": DIR, "install": DIR, "steamId": TEXT}.

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "steam_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cvh-test-steam-home HOME\n");
        return 2;
    }
    try {
        const auto steam = cvh::testing::make_typical_steam(argv[1]);
        const nlohmann::ordered_json out = {{"steam", steam.steam.string()},
                                            {"install", steam.install.string()},
                                            {"steamId", std::to_string(steam.steam_id)}};
        std::printf("%s\n", out.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cvh-test-steam-home: %s\n", e.what());
        return 1;
    }
}
