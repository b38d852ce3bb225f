// Throughput of the payload hash and of the shared download client, each beside an
// independent tool on the same input in the same run, both sides as whole processes (this
// program started again in a measuring mode against the tool), alternated round by round,
// reported by medians of wall and CPU time:
//   file_matches_sha256 of a 1 GiB file           vs  openssl dgst -sha256
//   download_to_file of 256 MiB (flushed to disk)  vs  curl -o FILE, and curl -o FILE + sync FILE
//   a payload file as Play fetches it (streamed, checked, landed)
//                                                  vs  the same held in memory first (fetch_bytes)
// The loopback TLS server runs in this process, so its cost falls on neither side. Big
// files go under /tmp and are deleted at the end.
// Usage: bench_payload [rounds] [hash|download] [--before OTHER]   (default 5 rounds, both parts)
//   --before OTHER: another build's bench_payload (the one before a change) runs each of
//   our measuring modes too, as a contender of its own in the same alternation.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "payload/fetch.hpp"
#include "payload/payload_files.hpp"
#include "payload/sha256.hpp"
#include "process_runs.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using cvh::bench::Contender;

cvh::Context download_context(const char* ca) {
    cvh::Context ctx;
    ctx.deployment.extra_ca = fs::path(ca);
    return ctx;
}

// The measuring modes: each does one piece of work and answers by its exit status.
int measure(int argc, char** argv) {
    const std::string mode = argv[1];
    if (mode == "--hash" && argc == 5) {
        const cvh::payload::PayloadFile entry{"bench.bin", argv[4], std::strtoull(argv[3], nullptr, 10)};
        return cvh::payload::file_matches_sha256(argv[2], entry) ? 0 : 1;
    }
    if (argc != 7) return 2;
    // URL CA FILE SIZE SHA
    const cvh::Context ctx = download_context(argv[3]);
    const std::string url = argv[2];
    const fs::path file = argv[4];
    const std::uint64_t size = std::strtoull(argv[5], nullptr, 10);
    const std::string sha = argv[6];
    if (mode == "--download") {
        // The client alone: streamed into a file and flushed, nothing checked.
        auto head = cvh::payload::shared_download_client().download_to_file(cvh::payload::download_request(ctx, url),
                                                                             file, size);
        return head && head->status == 200 && fs::file_size(file) == size ? 0 : 1;
    }
    if (mode == "--payload-file") {
        // The Play download step's way: size and digest checked before the file lands.
        return cvh::payload::fetch_to_file(ctx, url, file, size, {size, sha}) ? 0 : 1;
    }
    if (mode == "--payload-in-memory") {
        // The way the step took before: the whole body in memory, hashed, then written.
        auto bytes = cvh::payload::fetch_bytes(ctx, url, size);
        if (!bytes || bytes->size() != size || cvh::payload::sha256_hex(*bytes) != sha) return 1;
        return cvh::write_file_replace(file, std::string_view(reinterpret_cast<const char*>(bytes->data()), size))
                   ? 0
                   : 1;
    }
    return 2;
}

std::string sha_of_pattern(std::uint64_t size) {
    const std::string bytes = cvh::test::pattern_bytes(size);
    return cvh::payload::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Ours and, with another build named, the same work by that build, in that order.
std::vector<Contender> ours_and_before(const std::string& name, const cvh::bench::Command& ours,
                                       const std::string& before, const std::function<void()>& prepare = {}) {
    std::vector<Contender> out = {Contender{name, {ours}, prepare}};
    if (!before.empty()) {
        cvh::bench::Command theirs = ours;
        theirs[0] = before;
        out.push_back(Contender{name + ", before", {theirs}, prepare});
    }
    return out;
}

std::vector<Contender> joined(std::vector<Contender> a, const std::vector<Contender>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string before = cvh::bench::take_before_option(argc, argv);
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) return measure(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string part = argc > 2 ? argv[2] : "";
    const std::string self = cvh::bench::self_path();
    const fs::path root = fs::path("/tmp") / ("cvh-bench-payload-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::printf("%s at the start\n", cvh::bench::load_text().c_str());

    // --- hashing a 1 GiB file
    if (part.empty() || part == "hash") {
        const std::uint64_t size = 1ull << 30;
        const fs::path file = root / "hash.bin";
        {
            const std::string block = cvh::test::pattern_bytes(1 << 20);
            FILE* f = std::fopen(file.c_str(), "wb");
            if (!f) return 1;
            for (std::uint64_t i = 0; i < size / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        const std::string digest = cvh::payload::sha256_file_hex(file, size).value_or("");
        const auto medians = cvh::bench::alternate(
            rounds, joined(ours_and_before("file_matches_sha256 (process)",
                                           {self, "--hash", file, std::to_string(size), digest}, before),
                           {Contender{"openssl dgst -sha256", {{"openssl", "dgst", "-sha256", file}}}}));
        std::printf("SHA-256 of a 1 GiB file, page cache warm (medians of %d alternated rounds)\n", rounds);
        cvh::bench::print_table(medians, static_cast<double>(size));
        fs::remove(file);
    }

    if (!part.empty() && part != "download") {
        fs::remove_all(root);
        std::printf("%s at the end\n", cvh::bench::load_text().c_str());
        return 0;
    }

    // --- downloading 256 MiB over loopback TLS into a file
    const std::uint64_t size = 256ull << 20;
    const std::string sha = sha_of_pattern(size);
    cvh::test::TestServer server;
    server.on("/big", cvh::test::Reply{.pattern_size = size});
    const std::string url = server.url("/big");
    const std::string ca = cvh::test::TestServer::ca_file().string();
    const std::string out = (root / "download.bin").string();
    const auto clean = [&] { fs::remove(out); };
    const cvh::bench::Command curl = {"curl", "-sS", "--fail", "--http1.1", "--cacert", ca, "-o", out, url};
    const cvh::bench::Command ours = {self, "--download", url, ca, out, std::to_string(size), sha};
    {
        const auto medians = cvh::bench::alternate(
            rounds, joined(ours_and_before("download_to_file (process, flushed)", ours, before, clean),
                           {Contender{"curl -o FILE", {curl}, clean},
                            Contender{"curl -o FILE + sync FILE", {curl, {"sync", out}}, clean}}));
        std::printf("Download of 256 MiB from the loopback TLS server into a file (medians of %d alternated rounds)\n",
                    rounds);
        cvh::bench::print_table(medians, static_cast<double>(size));
    }
    {
        auto step = [&](const char* mode) {
            return cvh::bench::Command{self, mode, url, ca, out, std::to_string(size), sha};
        };
        const auto medians = cvh::bench::alternate(
            rounds, joined(ours_and_before("payload file streamed (fetch_to_file)", step("--payload-file"), before, clean),
                           {Contender{"payload file in memory (fetch_bytes)", {step("--payload-in-memory")}, clean}}));
        std::printf("A 256 MiB payload file fetched, checked and landed (medians of %d alternated rounds)\n", rounds);
        cvh::bench::print_table(medians, static_cast<double>(size));
    }
    clean();
    fs::remove_all(root);
    std::printf("%s at the end\n", cvh::bench::load_text().c_str());
    return 0;
}
