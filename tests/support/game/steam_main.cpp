// A stand-in for the Steam program. Copy (or link) it as `steam` (Windows: steam.exe) into a
// folder; beside it, steam-game.txt names the game program to start (a copy of
// cvh-test-game named ProjectZomboid64, or ProjectZomboid64.exe) on its first line; each
// further line is one more argument for the game (its scenario, say), put after the
// launcher's own. Every call appends its arguments, one line, tab-separated, to
// steam-args.log beside it. `steam -applaunch 108600 ARGS...` starts the game detached with
// ARGS and returns at once; `steam --relaunch-after MS PROGRAM ARGS...` waits, then starts
// PROGRAM detached (the game uses it to come back after a gap); `steam --relaunch-when FILE
// PROGRAM ARGS...` does the same once FILE exists. The files are UTF-8.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "detach.hpp"

int main(int argc, char** argv) {
    using cvh::testing::utf8_path;
    const auto self = cvh::testing::self_path();
    const auto dir = self.parent_path();
    const std::vector<std::string> args = cvh::testing::program_args(argc, argv);
    {
        std::ofstream log(dir / "steam-args.log", std::ios::app | std::ios::binary);
        for (std::size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
        log << "\n";
    }
    if (args.size() >= 3 && (args[0] == "--relaunch-after" || args[0] == "--relaunch-when")) {
        if (args[0] == "--relaunch-after") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[1])));
        else cvh::testing::wait_for_file(utf8_path(args[1]));
        return cvh::testing::spawn_detached_program(utf8_path(args[2]), {args.begin() + 3, args.end()}) ? 0 : 1;
    }
    if (args.size() < 2 || args[0] != "-applaunch" || args[1] != "108600") return 2;
    std::ifstream game_file(dir / "steam-game.txt", std::ios::binary);
    std::string game;
    std::getline(game_file, game);
    if (game.empty()) return 0;  // Steam that never starts the game
    std::vector<std::string> game_args(args.begin() + 2, args.end());
    for (std::string line; std::getline(game_file, line);)
        if (!line.empty()) game_args.push_back(line);
    game_args.push_back("--steam=" + cvh::testing::path_utf8(self));
    return cvh::testing::spawn_detached_program(utf8_path(game), game_args) ? 0 : 1;
}
