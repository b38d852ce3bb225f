// A launcher killed outright (SIGKILL, as a crash or the task manager would) at each step of
// a Play. Whatever the step was doing, the next status report or the next Play must give the
// player's game install back byte for byte (contents, modes, links), leave no half-written
// file of the launcher's behind, and play the next session as usual.
//
// One kill per step, the moment the step is announced. CVH_KILL_ROUNDS=N repeats each step N
// times for a soak; the later rounds kill at a random moment within the step, spread over how
// long that step took in the round before, so the kills also land in the middle of its writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "play_world.hpp"

namespace cvh::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::read_text;

const std::vector<std::string> kPlaySteps = {"repair", "preflight", "manifest", "verify",  "server",
                                             "mods",   "download",  "films",    "patch",   "account",
                                             "launch", "running",   "playing",  "restore"};

const std::string kRepairedNote = "Restored ProjectZomboid64.json left patched by a previous session.";

int kill_rounds() {
    const char* text = std::getenv("CVH_KILL_ROUNDS");
    const int n = text ? std::atoi(text) : 1;
    return std::max(n, 1);
}

// Every entry under a folder, links not followed: its kind, its permission bits and its
// bytes (or where a link leads).
struct Entry {
    fs::file_type type;
    fs::perms perms;
    std::string content;
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        Entry e{st.type(), st.permissions(), {}};
        if (st.type() == fs::file_type::regular) e.content = read_text(it->path());
        if (st.type() == fs::file_type::symlink) e.content = fs::read_symlink(it->path()).string();
        out[fs::relative(it->path(), root).string()] = std::move(e);
    }
    return out;
}

void add_differences(const Snapshot& before, const Snapshot& after, std::vector<std::string>& out) {
    for (const auto& [path, was] : before) {
        const auto it = after.find(path);
        if (it == after.end()) out.push_back(path + " is gone");
        else if (it->second.type != was.type) out.push_back(path + " is no longer the same kind of file");
        else if (it->second.perms != was.perms) out.push_back(path + " changed its mode");
        else if (it->second.content != was.content) out.push_back(path + " changed its bytes");
    }
    for (const auto& [path, entry] : after)
        if (!before.contains(path)) out.push_back(path + " is new");
}

// Files of the launcher's temporary pattern (<name>.<pid>.<n>.tmp) under `root`.
std::vector<std::string> temp_files_under(const fs::path& root) {
    static const std::regex pattern(R"(.+\.[0-9]+\.[0-9]+\.tmp)");
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path().string());
    return out;
}

// The processes this world started that outlive the launcher (Steam, the game, a spawn caught
// half-way): each carries the world's HOME in its environment, or runs one of the world's
// programs (a process in the middle of an exec may show no environment for a moment).
// Zombies run nothing.
std::vector<pid_t> world_processes(const World& world, const std::set<fs::path>& programs) {
    const std::string mark = "HOME=" + world.home().string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') continue;
        std::error_code exe_ec;
        bool ours = programs.contains(fs::read_symlink(it->path() / "exe", exe_ec));
        std::ifstream env(it->path() / "environ", std::ios::binary);
        for (std::string var; !ours && std::getline(env, var, '\0');) ours = var == mark;
        if (ours) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// How many games Steam was asked to start in this world.
std::size_t launches(const World& world) {
    const std::string log = world.steam_args_log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("-applaunch\t", at)) != std::string::npos; ++at)
        if (at == 0 || log[at - 1] == '\n') ++n;
    return n;
}

// Ends what the killed launcher left running: the game gets SIGTERM, as when the player
// closes it; Steam and a half-way spawn end by themselves once they have started what they
// start. Done when none is left and every game Steam was asked for is accounted for: `known`
// had been seen before (by the launcher or this harness), the rest are seen here. Answers
// whether this kill left a game.
bool end_left_processes(const World& world, std::size_t known) {
    const fs::path game = fs::weakly_canonical(world.install() / "ProjectZomboid64");
    const std::set<fs::path> programs = {game, fs::weakly_canonical(world.home() / "bin" / "steam"),
                                         fs::weakly_canonical(CVH_TEST_BRIDGE)};
    std::set<pid_t> told;
    const auto deadline = steady_clock::now() + 60s;
    while (true) {
        const auto left = world_processes(world, programs);
        if (left.empty() && known + told.size() >= launches(world)) break;
        if (steady_clock::now() > deadline) {
            ADD_FAILURE() << left.size() << " process(es) of the killed launcher's session did not end";
            break;
        }
        for (const pid_t pid : left) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == game && told.insert(pid).second)
                ::kill(pid, SIGTERM);
        }
        std::this_thread::sleep_for(10ms);
    }
    return !told.empty();
}

Answer play_answer(const Bridge& bridge) {
    try {
        return bridge.invoke("play");
    } catch (const std::exception& e) {
        return Answer{false, nullptr, e.what()};
    }
}

// How long step `key` lasted in a whole run: to the next step's first event, or to the
// answer for the last one.
milliseconds step_span(const std::vector<Step>& steps, const std::string& key, steady_clock::time_point answered) {
    const auto first = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.step == key; });
    if (first == steps.end()) return 0ms;
    const auto next = std::find_if(first, steps.end(), [&](const Step& s) { return s.step != key; });
    return std::chrono::duration_cast<milliseconds>((next == steps.end() ? answered : next->at) - first->at);
}

// What a kill left, seen before anything repairs it.
struct KillSite {
    bool patched = false;   // ProjectZomboid64.json held the patch
    bool recorded = false;  // state.json recorded a patch to put back
    bool game = false;      // a game had started, or started after the kill
    std::size_t temp_files = 0;
};

class PlayKilledAtStep : public ::testing::TestWithParam<std::string> {
protected:
    World world;
    std::size_t games_known_ = 0;  // of the games Steam started in this world

    void SetUp() override { ASSERT_TRUE(World::wait_no_game()) << "a stand-in game from elsewhere is still running"; }
    void TearDown() override {
        const fs::path err = world.home() / "bridge-stderr.log";
        const std::string text = fs::exists(err) ? read_text(err) : std::string();
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
        if (HasFailure() && fs::exists(world.session_log()))
            std::cerr << "session log:\n" << read_text(world.session_log());
    }

    // Starts Play, kills the launcher `delay` after step `at` began and ends what it left
    // running.
    KillSite kill_at(const std::string& at, milliseconds delay) {
        KillSite site;
        {
            auto bridge = world.start_bridge();
            auto pending = std::async(std::launch::async, [&] { return play_answer(*bridge); });
            const bool reached = bridge->wait_step(at, 60s);
            EXPECT_TRUE(reached) << "Play never reached " << at << "\n" << dump_steps(bridge->steps());
            std::this_thread::sleep_for(delay);
            bridge->kill_now();
            (void)pending.get();
            const auto steps = bridge->steps();
            games_known_ += std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.step == "running"; });
            const Json state = world.state();
            site.patched = read_text(world.game_json()) != world.original_game_json();
            site.recorded = state.is_object() && state.contains("active_patch") && state["active_patch"].is_object();
            site.temp_files = temp_files_under(world.home()).size();
        }
        site.game = end_left_processes(world, games_known_);
        games_known_ = launches(world);
        return site;
    }

    // Everything that says the game is not as it was before the session: its install folder,
    // and the session's own files that must not outlive it.
    std::vector<std::string> install_differences(const Snapshot& install_before) const {
        std::vector<std::string> out;
        add_differences(install_before, snapshot(world.install()), out);
        const Json state = world.state();
        if (!state.is_object()) out.push_back("state.json cannot be read");
        else if (state.contains("active_patch") && !state["active_patch"].is_null()) out.push_back("a patch is still recorded");
        if (fs::exists(world.join_file())) out.push_back("join.txt is left");
        if (fs::exists(world.data() / "runtime" / "workshop-activation.properties"))
            out.push_back("the Workshop activation is left");
        return out;
    }
};

TEST_P(PlayKilledAtStep, NextStatusOrPlayGivesTheInstallBackAndPlaysAgain) {
    const std::string& at = GetParam();
    const std::size_t index = std::find(kPlaySteps.begin(), kPlaySteps.end(), at) - kPlaySteps.begin();
    const Snapshot install_before = snapshot(world.install());
    const int rounds = kill_rounds();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    milliseconds span = 0ms;
    int patched = 0, recorded = 0, games = 0, identical = 0, temp_at_kill = 0, temp_left = 0;

    for (int round = 0; round < rounds; ++round) {
        const milliseconds delay =
            span > 0ms ? milliseconds(std::uniform_int_distribution<long>(0, span.count() - 1)(random)) : 0ms;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", killed " << delay.count() << " ms into " << at
                                          << " (seed " << seed << ")");
        const KillSite site = kill_at(at, delay);
        patched += site.patched;
        recorded += site.recorded;
        games += site.game;
        temp_at_kill += site.temp_files != 0;

        // Half the rounds repair with the status report, the others with Play's own first step.
        const bool by_status = (index + static_cast<std::size_t>(round)) % 2 == 0;
        auto bridge = world.start_bridge();
        std::vector<std::string> left;
        if (by_status) {
            const Answer st = bridge->invoke("get_status");
            ASSERT_TRUE(st.ok) << st.error;
            EXPECT_EQ(st.value["repairedOnStart"], site.recorded);
            left = install_differences(install_before);
            for (const auto& t : temp_files_under(world.install())) left.push_back(t + " is left");
            EXPECT_TRUE(left.empty()) << "after get_status:\n  " << ::testing::PrintToString(left);
        }
        auto pending = std::async(std::launch::async, [&] { return play_answer(*bridge); });
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the next Play did not end";
        const Answer a = pending.get();
        const auto answered = steady_clock::now();
        // The answer and the events come on connections of their own: the restore's event
        // may reach the test after the answer.
        EXPECT_TRUE(bridge->wait_step("restore", 60s)) << dump_steps(bridge->steps());
        const auto steps = bridge->steps();
        games_known_ = launches(world);
        ASSERT_TRUE(a.ok) << a.error << "\n" << dump_steps(steps);
        EXPECT_EQ(step_keys(steps), kPlaySteps) << dump_steps(steps);
        EXPECT_EQ(a.value["patchVerified"], true) << a.value.dump();
        if (!by_status) {
            EXPECT_EQ(has_note(a, kRepairedNote), site.recorded) << a.value.dump();
        }
        const auto after_play = install_differences(install_before);
        EXPECT_TRUE(after_play.empty()) << "after the next Play:\n  " << ::testing::PrintToString(after_play);
        identical += left.empty() && after_play.empty();
        // Whatever the kill left half-written, anywhere, has gone with the next writes.
        const auto temp = temp_files_under(world.home());
        EXPECT_TRUE(temp.empty()) << "after the next Play:\n  " << ::testing::PrintToString(temp);
        temp_left += !temp.empty();
        span = step_span(steps, at, answered);
    }
    std::cout << "killed at " << at << ": " << rounds << " kill(s), " << patched
              << " while ProjectZomboid64.json was patched, " << recorded << " with a patch recorded, " << games
              << " with a game to end, " << temp_at_kill << " leaving temporary files; " << identical
              << " left the install identical, " << temp_left << " kept temporary files after the next Play\n";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PlayKilledAtStep, ::testing::ValuesIn(kPlaySteps),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace cvh::e2e
