// Time to install a 1 GiB film from the loopback TLS server (sync_films, no throttle:
// streamed download, hashed on the way, flushed to disk, landed, recorded in the ledger)
// beside the same work done by independent tools: curl writing the file, then
// openssl dgst -sha256 hashing it, and that again followed by `sync FILE`, the flush to
// disk that ours does and curl does not. Both sides run as whole processes (this program
// started again in its measuring mode against the tools), alternated round by round, and
// are reported by medians of wall and CPU time. The loopback server runs in this process,
// so its cost falls on neither side. Files go under /tmp and are deleted at the end.
// Usage: bench_content [rounds] [--before OTHER]   (default 5)
//   --before OTHER: another build's bench_content (the one before a change) installs the
//   film too, as a contender of its own in the same alternation.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "content/films_sync.hpp"
#include "payload/sha256.hpp"
#include "process_runs.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using cvh::bench::Contender;

const char* const kReel = "cvh/bench/reel.bk2";

// --install ROOT ORIGIN CA SHA SIZE: one install of the film into ROOT/game.
int install(char** argv) {
    const fs::path root = argv[2];
    cvh::Context ctx;
    ctx.deployment.update_server = argv[3];
    ctx.deployment.extra_ca = fs::path(argv[4]);
    ctx.folders.data = root / "data";
    ctx.folders.game_user = root / "Zomboid";
    const std::vector<cvh::content::Film> films = {
        {"bench", "Bench", false, "", {{kReel, argv[5], std::strtoull(argv[6], nullptr, 10)}}}};
    auto report = cvh::content::sync_films(ctx, root / "game", films, cvh::content::SyncOptions{},
                                           cvh::content::null_progress());
    return report && report->downloaded == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string before = cvh::bench::take_before_option(argc, argv);
    if (argc == 7 && std::strcmp(argv[1], "--install") == 0) return install(argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::uint64_t size = 1ull << 30;
    const fs::path root = fs::path("/tmp") / ("cvh-bench-films-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::printf("%s at the start\n", cvh::bench::load_text().c_str());

    std::string sha;
    {
        const std::string bytes = cvh::test::pattern_bytes(size);
        sha = cvh::payload::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    cvh::test::TestServer server;
    server.on("/release/films/" + sha, cvh::test::Reply{.pattern_size = size});
    const std::string ca = cvh::test::TestServer::ca_file().string();
    const std::string out = (root / "curl.bin").string();

    const auto clean = [&] {
        fs::remove_all(root / "game");
        fs::remove_all(root / "data");
        fs::remove(out);
    };
    const cvh::bench::Command curl = {"curl", "-sS",  "--fail", "--http1.1", "--cacert",
                                      ca,     "-o",   out,      server.url("/release/films/" + sha)};
    const cvh::bench::Command dgst = {"openssl", "dgst", "-sha256", out};
    const auto install_by = [&](const std::string& program) {
        return cvh::bench::Command{program, "--install", root.string(), server.origin(), ca, sha, std::to_string(size)};
    };
    std::vector<Contender> contenders = {Contender{"sync_films (process, flushed)", {install_by(cvh::bench::self_path())}, clean}};
    if (!before.empty()) contenders.push_back(Contender{"sync_films (process, flushed), before", {install_by(before)}, clean});
    contenders.push_back(Contender{"curl -o FILE + openssl dgst", {curl, dgst}, clean});
    contenders.push_back(Contender{"curl -o FILE + openssl dgst + sync FILE", {curl, dgst, {"sync", out}}, clean});
    const auto medians = cvh::bench::alternate(rounds, contenders);
    clean();
    fs::remove_all(root);

    std::printf("Install of a 1 GiB film from the loopback TLS server (medians of %d alternated rounds)\n", rounds);
    cvh::bench::print_table(medians, static_cast<double>(size));
    std::printf("%s at the end\n", cvh::bench::load_text().c_str());
    return 0;
}
