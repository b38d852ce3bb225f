// A stand-in for the game, run under the game's process name: copy it as ProjectZomboid64
// (Windows: ProjectZomboid64.exe) into a folder holding a (patched) ProjectZomboid64.json. It does what the game with the
// launcher's payload and bootstrap mod would: writes the patch stamp where -Dcvh.stampFile=
// says, takes the join intent from join.txt (emptying it) and writes result.txt and
// role.txt. Options:
//   --scenario=live|exit|relaunch|nostamp  live: stays --life-ms, then quits; exit: quits at
//       once after the handoff; relaunch: quits after --life-ms and comes back after
//       --gap-ms, or once --gap-until's FILE exists (through the stand-in steam), as a live
//       game with the same --life-ms, or --back-until as its --until; nostamp: lives
//       without writing a stamp
//   --life-ms=N (1500)  --gap-ms=N (300)  --stamp-delay-ms=N (100)
//   --until=FILE  instead of living --life-ms (or, for exit, quitting at once), stays until
//       FILE exists, so a test can look at it running for as long as it needs; it notes in
//       FILE.times (Unix milliseconds) when it began to wait, saw FILE and ended, so a test
//       that sees the game's end late can tell a late game from a late launcher
//   --gap-until=FILE  --back-until=FILE  see relaunch
//   --relaunch-hold-until=FILE  the detached start of Steam for the relaunch holds its last
//       fork, which still runs the game's program, until FILE exists before its exec (Linux)
//   --join=CODE or CODE|DETAIL (OK)  --role=GRANT|NAME (0|user)
//   --zomboid=DIR  the game's user folder ($HOME/Zomboid; Windows: %USERPROFILE%\Zomboid)
// On Windows the game's Java start-up reads the configuration's paths in the ANSI code page:
// a stamp file or payload folder named with other than ASCII arrives mangled, and the game
// then runs without the payload and writes no stamp.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "detach.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void note_time(const fs::path& until, const char* what) {
    if (until.empty()) return;
    fs::path times = until;
    times += ".times";
    std::ofstream(times, std::ios::binary | std::ios::app)
        << what << ' ' << duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() << '\n';
}

// Whether the game's Java start-up receives this path text intact.
bool reaches_java(const std::string& text) {
#ifdef _WIN32
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
#else
    (void)text;
#endif
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using cvh::testing::utf8_path;
    std::string scenario = "live", join = "OK", role = "0|user";
    fs::path steam, until, gap_until, back_until, relaunch_hold;
    long life = 1500, gap = 300, stamp_delay = 100;
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    fs::path zomboid = fs::path(home ? home : ".") / "Zomboid";
    for (const std::string& a : cvh::testing::program_args(argc, argv)) {
        auto value = [&](const char* key) -> const char* {
            const std::string k = std::string("--") + key + "=";
            return a.rfind(k, 0) == 0 ? a.c_str() + k.size() : nullptr;
        };
        if (auto v = value("scenario")) scenario = v;
        else if (auto v = value("life-ms")) life = std::atol(v);
        else if (auto v = value("gap-ms")) gap = std::atol(v);
        else if (auto v = value("stamp-delay-ms")) stamp_delay = std::atol(v);
        else if (auto v = value("join")) join = v;
        else if (auto v = value("role")) role = v;
        else if (auto v = value("zomboid")) zomboid = utf8_path(v);
        else if (auto v = value("steam")) steam = utf8_path(v);
        else if (auto v = value("until")) until = utf8_path(v);
        else if (auto v = value("gap-until")) gap_until = utf8_path(v);
        else if (auto v = value("back-until")) back_until = utf8_path(v);
        else if (auto v = value("relaunch-hold-until")) relaunch_hold = utf8_path(v);
    }
    const fs::path self = cvh::testing::self_path();
    const fs::path install = self.parent_path();
    const auto config = nlohmann::json::parse(read_all(install / "ProjectZomboid64.json"), nullptr, false);
    std::string stamp_file, build = "none", origin, classpath;
    if (config.is_object() && config.contains("vmArgs") && config["vmArgs"].is_array())
        for (const auto& v : config["vmArgs"]) {
            if (!v.is_string()) continue;
            const std::string s = v.get<std::string>();
            if (s.rfind("-Dcvh.stampFile=", 0) == 0) stamp_file = s.substr(16);
            if (s.rfind("-Dcvh.build=", 0) == 0) build = s.substr(12);
        }
    if (config.is_object() && config.contains("classpath") && config["classpath"].is_array())
        for (const auto& c : config["classpath"])
            if (c.is_string()) {
                if (origin.empty()) origin = c.get<std::string>();
                classpath += (classpath.empty() ? "" : ";") + c.get<std::string>();
            }

    std::this_thread::sleep_for(milliseconds(stamp_delay));
    if (scenario != "nostamp" && !stamp_file.empty() && reaches_java(stamp_file) && reaches_java(origin)) {
        nlohmann::ordered_json stamp{{"build", build}, {"firstClass", "zombie.gameStates.MainScreenState"},
                                     {"origin", origin}, {"classpath", classpath}};
        write_all(utf8_path(stamp_file), stamp.dump());
    }

    // The bootstrap mod at the main menu: the intent is read once, emptied, answered.
    const fs::path handoff = zomboid / "Lua" / "CVHLauncher";
    const std::string intent = read_all(handoff / "join.txt");
    if (!intent.empty() && intent[0] != '\n') {
        write_all(handoff / "join.txt", "");
        const auto bar = join.find('|');
        write_all(handoff / "result.txt",
                  join.substr(0, bar) + "\n" + (bar == std::string::npos ? "" : join.substr(bar + 1)) + "\n");
        const auto rbar = role.find('|');
        if (join.substr(0, bar) == "OK")
            write_all(handoff / "role.txt", role.substr(0, rbar) + "\n" +
                                                (rbar == std::string::npos ? "" : role.substr(rbar + 1)) + "\n");
    }

    if (!until.empty()) {
        note_time(until, "waiting");
        cvh::testing::wait_for_file(until);
        note_time(until, "released");
    } else if (scenario != "exit") {
        std::this_thread::sleep_for(milliseconds(life));
    }
    if (scenario == "exit") {
        note_time(until, "ending");
        return 0;
    }
    if (scenario == "relaunch" && !steam.empty()) {
        std::vector<std::string> again;
        if (gap_until.empty()) again = {"--relaunch-after", std::to_string(gap)};
        else again = {"--relaunch-when", cvh::testing::path_utf8(gap_until)};
        for (const std::string& a : {cvh::testing::path_utf8(self), std::string("--scenario=live"),
                                     "--life-ms=" + std::to_string(life), "--zomboid=" + cvh::testing::path_utf8(zomboid)})
            again.push_back(a);
        if (!back_until.empty()) again.push_back("--until=" + cvh::testing::path_utf8(back_until));
        cvh::testing::spawn_detached_program(steam, again, relaunch_hold);
    }
    note_time(until, "ending");
    return 0;
}
