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
//
// Beside the bridges, curl fetches the same five resources in one process, over the same
// kind of connections (the manifest and its signature, the press index and the films index
// from the update server, the Web API's POST), trusting the same set (the system's bundle
// plus the test CA), its runs taking turns with the bridges' Plays; the ratio of each
// bridge to curl is printed too. --no-curl leaves it out.
//
// bench_second_play --windows-build DIR [rounds] [plays], with WINEPREFIX naming a Wine
// prefix that wineboot has made: this build's bridge beside the Windows build's
// cvh-test-bridge.exe under Wine, each in a world of its own (the Windows one in the
// prefix's Windows places), taking turns in the same way. Wine is not Windows: the ratio
// says what the Windows code paths cost under Wine on this machine, nothing more.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "play_world.hpp"
#include "process_runs.hpp"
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

// The world of a later Play: one required Workshop mod, a press page and a film already
// served, and a Steam that starts nothing.
void prepare(cvh::e2e::World& world) {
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
}

// curl fetching what a later Play asks for, in one process: a command line, and the
// bundle it trusts (the system's plus the test CA) written beside the world.
cvh::bench::Command curl_of_a_play(cvh::e2e::World& world, const std::filesystem::path& bundle) {
    {
        std::ifstream system_roots("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::ifstream test_ca(cvh::test::TestServer::ca_file(), std::ios::binary);
        std::ofstream out(bundle, std::ios::binary);
        out << system_roots.rdbuf() << '\n' << test_ca.rdbuf();
    }
    const std::string update = world.origin(world.update_server());
    const std::string api = world.origin(world.steam_api());
    cvh::bench::Command c = {"curl", "-sS", "--fail", "--cacert", bundle.string()};
    for (const char* path : {"/release/manifest.json", "/release/manifest.json.sig", "/press/index.json?t=1",
                             "/release/films/index.json"})
        c.insert(c.end(), {"-o", "/dev/null", update + path});
    c.insert(c.end(), {"--next", "-sS", "--fail", "--cacert", bundle.string(), "-o", "/dev/null", "-d",
                       "itemcount=1&publishedfileids%5B0%5D=2001",
                       api + "/ISteamRemoteStorage/GetPublishedFileDetails/v1/"});
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool with_curl = true;
    if (auto it = std::find(args.begin(), args.end(), "--no-curl"); it != args.end()) {
        with_curl = false;
        args.erase(it);
    }
    std::optional<cvh::e2e::WineSide> wine;
    if (args.size() >= 2 && args[0] == "--windows-build") {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) {
            std::fprintf(stderr, "--windows-build needs WINEPREFIX\n");
            return 2;
        }
        wine = cvh::e2e::WineSide{args[1], cvh::testing::WinePrefix::open(prefix)};
        args.erase(args.begin(), args.begin() + 2);
    }
    const int rounds = args.size() > 0 ? std::atoi(args[0].c_str()) : 5;
    const int plays = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;

    // One world for this system's bridges, and one in the Wine prefix for the Windows one.
    std::vector<std::unique_ptr<cvh::e2e::World>> worlds;
    worlds.push_back(std::make_unique<cvh::e2e::World>(cvh::e2e::WorldOptions{.wine = std::nullopt}));
    struct Runner {
        cvh::e2e::World* world;
        std::string program, label;
    };
    std::vector<Runner> runners;
    for (std::size_t i = 2; i < args.size(); ++i) runners.push_back({worlds[0].get(), args[i], args[i]});
    if (runners.empty()) runners.push_back({worlds[0].get(), "", "this build's cvh-test-bridge"});
    if (wine) {
        worlds.push_back(std::make_unique<cvh::e2e::World>(cvh::e2e::WorldOptions{.wine = wine}));
        runners.push_back({worlds[1].get(), "", "cvh-test-bridge.exe under Wine"});
    }
    for (auto& w : worlds) prepare(*w);
    std::printf("%s at the start\n", cvh::bench::load_text().c_str());

    const std::filesystem::path bundle =
        std::filesystem::temp_directory_path() / ("cvh-bench-play-roots-" + std::to_string(::getpid()) + ".pem");
    const cvh::bench::Command curl = curl_of_a_play(*worlds[0], bundle);
    std::vector<double> curl_samples;
    std::vector<std::vector<double>> samples(runners.size());
    for (int r = 0; r < rounds; ++r) {
        if (with_curl)
            for (int i = 0; i < plays; ++i) {
                curl_samples.push_back(cvh::bench::run_one(curl).wall_s * 1000);
                std::fprintf(stderr, "  round %d curl: %.1f ms\n", r + 1, curl_samples.back());
            }
        for (std::size_t p = 0; p < runners.size(); ++p) {
            auto& world = *runners[p].world;
            world.bridge_program = runners[p].program;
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
                std::fprintf(stderr, "  round %d %s: %.1f ms\n", r + 1, runners[p].label.c_str(), ms);
            }
        }
    }
    std::printf("A later Play, `play` to its \"launch\" step (median of %d rounds x %d Plays)\n", rounds, plays);
    for (std::size_t p = 0; p < runners.size(); ++p)
        std::printf("  %-60s %8.1f ms\n", runners[p].label.c_str(), median(samples[p]));
    if (with_curl) {
        std::printf("  %-60s %8.1f ms\n", "curl fetching the same 5 resources (one process)", median(curl_samples));
        for (std::size_t p = 0; p < runners.size(); ++p)
            std::printf("  ratio %s / curl: %.3f\n", runners[p].label.c_str(), median(samples[p]) / median(curl_samples));
    }
    for (std::size_t p = 1; p < runners.size(); ++p)
        std::printf("  ratio %s / %s: %.3f\n", runners[p].label.c_str(), runners[0].label.c_str(),
                    median(samples[p]) / median(samples[0]));
    std::printf("%s at the end\n", cvh::bench::load_text().c_str());
    std::filesystem::remove(bundle);
    return 0;
}
