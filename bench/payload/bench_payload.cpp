// Throughput of the payload hash and of the shared download client, each measured beside
// an independent tool on the same input in the same run:
//   file_matches_sha256 on a 1 GiB file   vs  openssl dgst -sha256
//   fetch_bytes of 256 MiB from loopback  vs  curl -o /dev/null
// Big files go under /tmp and are deleted at the end. Usage: bench_payload [rounds]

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

#include "payload/fetch.hpp"
#include "payload/payload_files.hpp"
#include "payload/sha256.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best of `rounds` timings, in seconds.
double best_of(int rounds, const std::function<bool()>& f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "a measured step failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void report(const char* ours_name, double ours_s, const char* theirs_name, double theirs_s, double bytes,
            double goal) {
    double ours = bytes / ours_s / 1e6, theirs = bytes / theirs_s / 1e6;
    std::printf("  %-22s %8.1f MB/s  (%.3f s)\n", ours_name, ours, ours_s);
    std::printf("  %-22s %8.1f MB/s  (%.3f s)\n", theirs_name, theirs, theirs_s);
    std::printf("  ratio %.3f (goal >= %.2f) %s\n", ours / theirs, goal, ours / theirs >= goal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    namespace fs = std::filesystem;

    // --- hashing a 1 GiB file
    {
        const std::uint64_t size = 1ull << 30;
        fs::path file = fs::path("/tmp") / ("cvh-bench-hash-" + std::to_string(::getpid()) + ".bin");
        {
            std::string block = cvh::test::pattern_bytes(1 << 20);
            FILE* f = std::fopen(file.c_str(), "wb");
            if (!f) return 1;
            for (std::uint64_t i = 0; i < size / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        auto digest = cvh::payload::sha256_file_hex(file, size);
        cvh::payload::PayloadFile entry{"bench.bin", digest.value_or(""), size};
        run_quiet({"openssl", "dgst", "-sha256", file.string()});  // warm the page cache
        double ours = best_of(rounds, [&] { return cvh::payload::file_matches_sha256(file, entry); });
        double theirs = best_of(rounds, [&] { return run_quiet({"openssl", "dgst", "-sha256", file.string()}); });
        std::printf("SHA-256 of a 1 GiB file (best of %d, page cache warm)\n", rounds);
        report("file_matches_sha256", ours, "openssl dgst -sha256", theirs, static_cast<double>(size), 0.9);
        fs::remove(file);
    }

    // --- downloading 256 MiB over loopback TLS
    {
        const std::uint64_t size = 256ull << 20;
        cvh::test::TestServer server;
        server.on("/big", cvh::test::Reply{.pattern_size = size});
        cvh::Context ctx;
        ctx.deployment.extra_ca = cvh::test::TestServer::ca_file();
        const std::string url = server.url("/big");
        double ours = best_of(rounds, [&] {
            auto r = cvh::payload::fetch_bytes(ctx, url, size);
            return r && r->size() == size;
        });
        double theirs = best_of(rounds, [&] {
            return run_quiet({"curl", "-sS", "--fail", "--http1.1", "--cacert", cvh::test::TestServer::ca_file().string(),
                              "-o", "/dev/null", url});
        });
        std::printf("Download of 256 MiB from the loopback TLS server (best of %d)\n", rounds);
        report("fetch_bytes", ours, "curl -o /dev/null", theirs, static_cast<double>(size), 0.9);
    }
    return 0;
}
