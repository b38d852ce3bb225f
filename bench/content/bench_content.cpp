// Time to install a 1 GiB film from the loopback TLS server (sync_films, no throttle:
// streamed download, hashed on the way, landed, recorded in the ledger) beside the same
// work done by independent tools in the same run: curl writing the file, then
// openssl dgst -sha256 hashing it. The ratio is our time over theirs (goal: at most 1.0).
// Files go under /tmp and are deleted at the end. Usage: bench_content [rounds]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/films_sync.hpp"
#include "payload/sha256.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best of `rounds` timings, in seconds; `prepare` runs untimed before each.
double best_of(int rounds, const std::function<void()>& prepare, const std::function<bool()>& f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        const auto t0 = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "a measured step failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::uint64_t size = 1ull << 30;
    const fs::path root = fs::path("/tmp") / ("cvh-bench-films-" + std::to_string(::getpid()));
    fs::create_directories(root);

    std::string sha;
    {
        const std::string bytes = cvh::test::pattern_bytes(size);
        sha = cvh::payload::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    cvh::test::TestServer server;
    server.on("/release/films/" + sha, cvh::test::Reply{.pattern_size = size});

    cvh::Context ctx;
    ctx.deployment.update_server = server.origin();
    ctx.deployment.extra_ca = cvh::test::TestServer::ca_file();
    ctx.folders.data = root / "data";
    ctx.folders.game_user = root / "Zomboid";
    const fs::path install = root / "game";
    const std::vector<cvh::content::Film> films = {
        {"bench", "Bench", false, "", {{"cvh/bench/reel.bk2", sha, size}}}};

    const auto clean = [&] {
        fs::remove_all(install);
        fs::remove_all(ctx.folders.data);
        fs::remove(root / "curl.bin");
    };
    const double ours = best_of(rounds, clean, [&] {
        auto report = cvh::content::sync_films(ctx, install, films, cvh::content::SyncOptions{},
                                               cvh::content::null_progress());
        return report && report->downloaded == 1;
    });
    const std::string out = (root / "curl.bin").string();
    const double theirs = best_of(rounds, clean, [&] {
        return run_quiet({"curl", "-sS", "--fail", "--http1.1", "--cacert", cvh::test::TestServer::ca_file().string(),
                          "-o", out, server.url("/release/films/" + sha)}) &&
               run_quiet({"openssl", "dgst", "-sha256", out});
    });
    clean();
    fs::remove_all(root);

    std::printf("Install of a 1 GiB film from the loopback TLS server (best of %d)\n", rounds);
    std::printf("  %-34s %8.1f MB/s  (%.3f s)\n", "sync_films", size / ours / 1e6, ours);
    std::printf("  %-34s %8.1f MB/s  (%.3f s)\n", "curl -o file + openssl dgst -sha256", size / theirs / 1e6, theirs);
    std::printf("  ratio of times %.3f (goal <= 1.00) %s\n", ours / theirs, ours / theirs <= 1.0 ? "met" : "NOT MET");
    return 0;
}
