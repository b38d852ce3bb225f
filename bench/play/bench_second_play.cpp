// How long a Play takes from the `play` command to its "launch" step when the launcher has
// already run one: the update server, the Steam Web API, the press index and the films
// index are all asked again, while the payload file, the press page and the film are
// already in place. The world is the end-to-end tests' (cvh-test-bridge, the loopback
// update server and Web API stand-in, one required Workshop mod, the query server); Steam
// starts nothing, so each Play ends with the short start wait and its restore.
//
// Each launcher process runs one Play unmeasured and then `plays` measured ones. Given
// several bridge programs (say, one built before a change and one after), their processes
// take turns round by round, and each is reported by the median of its measured Plays.
// The preflight refuses while any stand-in game runs, so run it under the machine's game
// lock: flock /tmp/cvh-game.lock bench_second_play [rounds] [plays] [BRIDGE...]
// (defaults: 5 rounds, 3 plays, this build's cvh-test-bridge).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "play_world.hpp"
#include "steam_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using cvh::e2e::Json;

// Milliseconds from sending `play` to the "launch" step of that Play; negative when the
// Play never got there.
double play_to_launch(const cvh::e2e::Bridge& bridge) {
    const std::size_t before = bridge.steps().size();
    const auto sent = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&bridge] { return bridge.invoke("play"); });
    if (answer.wait_for(60s) != std::future_status::ready) return -1;
    const cvh::e2e::Answer a = answer.get();
    const auto steps = bridge.steps();
    for (std::size_t i = before; i < steps.size(); ++i)
        if (steps[i].step == "launch") return std::chrono::duration<double, std::milli>(steps[i].at - sent).count();
    std::fprintf(stderr, "play answered: %s\n", a.ok ? a.value.dump().c_str() : a.error.c_str());
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int plays = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<std::string> programs(argv + std::min(argc, 3), argv + argc);
    if (programs.empty()) programs.emplace_back();  // this build's bridge

    cvh::e2e::World world;
    cvh::testing::write_app_workshop(world.steam_dir(), {{"2001", "m1", "m1", 1764000000}});
    cvh::testing::add_workshop_folder(world.steam_dir(), "2001");
    Json fields = world.manifest();
    fields["mods"] = Json::array({{{"id", "2001"}, {"name", "Corvanth Core"}, {"timeUpdated", 1764000000}}});
    world.set_manifest(fields);
    world.steam_api().on("/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
                         cvh::test::Reply{.body = R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[)"
                                                  R"({"publishedfileid":"2001","result":1,"time_updated":1764000000,)"
                                                  R"("file_size":"1024"}]}})"});
    world.serve_press(true);
    world.serve_films(true);
    world.set_game({}, /*starts=*/false);

    std::vector<std::vector<double>> samples(programs.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            world.bridge_program = programs[p];
            auto bridge = world.start_bridge({"start_wait=200"});
            if (play_to_launch(*bridge) < 0) {
                std::fprintf(stderr, "the first Play did not reach its launch step (is a stand-in game running?)\n");
                return 1;
            }
            for (int i = 0; i < plays; ++i) {
                const double ms = play_to_launch(*bridge);
                if (ms < 0) {
                    std::fprintf(stderr, "a Play did not reach its launch step\n");
                    return 1;
                }
                samples[p].push_back(ms);
                std::fprintf(stderr, "  round %d %s: %.1f ms\n", r + 1,
                             programs[p].empty() ? "this build" : programs[p].c_str(), ms);
            }
        }
    }
    std::printf("A later Play, `play` to its \"launch\" step (median of %d rounds x %d Plays)\n", rounds, plays);
    for (std::size_t p = 0; p < programs.size(); ++p)
        std::printf("  %-60s %8.1f ms\n", programs[p].empty() ? "this build's cvh-test-bridge" : programs[p].c_str(),
                    median(samples[p]));
    for (std::size_t p = 1; p < programs.size(); ++p)
        std::printf("  ratio %s / %s: %.3f\n", programs[p].c_str(), programs[0].c_str(),
                    median(samples[p]) / median(samples[0]));
    return 0;
}
