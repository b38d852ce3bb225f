// The client without time-outs, what a transfer reports while it runs, how it is stopped,
// and downloads that take their target's place only when they check out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <variant>

#include "core/error.hpp"
#include "payload/http.hpp"
#include "payload/sha256.hpp"
#include "test_server.hpp"

namespace cvh::payload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

std::string sha_of(std::string_view s) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

HttpRequest loopback_get(const TestServer& server, std::string_view path) {
    HttpRequest req = make_get(server.url(path));
    req.extra_ca = TestServer::ca_file();
    // Only a safety net: a stop that does not work fails the test instead of hanging it.
    // The connection gets as long as a very busy machine may need (Wine's TLS above all).
    req.timeouts.read_timeout = 5s;
    req.timeouts.connect_timeout = 60s;
    return req;
}

TEST(Transfer, NoReadTimeoutMeansNoWatchdog) {
    TestServer server;
    server.on("/x", Reply{.body = "fine"});
    auto client = HttpClient::unpooled(ClientSettings{});  // no time-outs at all
    HttpRequest req = make_get(server.url("/x"));
    req.extra_ca = TestServer::ca_file();
    auto r = client.fetch(req, 64);
    ASSERT_TRUE(r) << launch_error_text(r.error());
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "fine");
}

struct Seen {
    std::vector<std::uint64_t> chunk_totals;  // the body bytes after each piece handed on
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
};

Seen watch(const TestServer& server, std::string_view path) {
    Seen seen;
    std::uint64_t sum = 0;
    HttpRequest req = loopback_get(server, path);
    req.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) { seen.progress.emplace_back(done, total); };
    auto head = shared_download_client().send(
        req, [](const ResponseHead& h) -> Result<bool> { return h.status == 200; },
        [&](std::span<const std::uint8_t> piece) -> Status {
            seen.chunk_totals.push_back(sum += piece.size());
            return {};
        });
    EXPECT_TRUE(head) << launch_error_text(head.error());
    return seen;
}

TEST(Transfer, ProgressFollowsTheFinalBodyPieceByPiece) {
    TestServer server;
    server.on("/drip", Reply{.body = std::string(100, 'd'), .drip_bytes = 10, .drip_interval = 2ms});
    server.on("/drip-unannounced",
              Reply{.body = std::string(100, 'd'), .drip_bytes = 10, .drip_interval = 2ms, .no_content_length = true});
    // The redirect's own body is dropped and never counted.
    server.on("/moved", Reply{.status = 302, .body = std::string(50, 'r'), .headers = {{"Location", "/drip"}}});
    server.on("/gone", Reply{.status = 404, .body = "not here"});

    for (const char* path : {"/drip", "/moved", "/drip-unannounced"}) {
        auto seen = watch(server, path);
        ASSERT_FALSE(seen.chunk_totals.empty()) << path;
        EXPECT_EQ(seen.chunk_totals.back(), 100u) << path;
        ASSERT_EQ(seen.progress.size(), seen.chunk_totals.size()) << path;
        bool announced = std::string_view(path) != "/drip-unannounced";
        for (std::size_t i = 0; i < seen.progress.size(); ++i) {
            EXPECT_EQ(seen.progress[i].first, seen.chunk_totals[i]) << path;
            EXPECT_EQ(seen.progress[i].second, announced ? std::optional<std::uint64_t>(100) : std::nullopt) << path;
        }
    }
    EXPECT_TRUE(watch(server, "/gone").progress.empty());  // a declined body is not read
}

TEST(Transfer, StopEndsTheRequestAsStopped) {
    TestServer server;
    server.on("/stall", Reply{.body = std::string(100, 's'), .stall_after = 10});

    HttpRequest early = loopback_get(server, "/stall");
    early.stopped = [] { return true; };
    auto r1 = shared_download_client().fetch(early, 1024);
    ASSERT_FALSE(r1);
    EXPECT_EQ(launch_error_text(r1.error()), "stopped");
    EXPECT_EQ(server.count("/stall"), 0u);

    // Stopped once the first piece is in, while the server holds back the rest.
    std::atomic<bool> stop{false};
    HttpRequest late = loopback_get(server, "/stall");
    late.stopped = [&] { return stop.load(); };
    late.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { stop = true; };
    auto r2 = shared_download_client().fetch(late, 1024);
    ASSERT_FALSE(r2);
    EXPECT_EQ(launch_error_text(r2.error()), "stopped");
    EXPECT_EQ(server.count("/stall"), 1u);

    // Stopped in the first piece of a body that arrives without a pause: no piece after it
    // is handed on, and the download does not end as a success.
    server.on("/flood", Reply{.pattern_size = 4u << 20});
    int pieces = 0;
    HttpRequest flood = loopback_get(server, "/flood");
    flood.stopped = [&] { return pieces > 0; };
    flood.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { ++pieces; };
    auto r3 = shared_download_client().fetch(flood, 8u << 20);
    ASSERT_FALSE(r3);
    EXPECT_EQ(launch_error_text(r3.error()), "stopped");
    EXPECT_EQ(pieces, 1);
}

class DownloadToFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("cvh-dl-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "film.bin";
        std::ofstream(target, std::ios::binary) << "old";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string content() const {
        std::ifstream in(target, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
    fs::path target;
    TestServer server;
};

TEST_F(DownloadToFile, ReplacesTheTargetOnlyWhenTheBodyChecksOut) {
    const std::string big = test::pattern_bytes(300'000);
    std::string upper_sha = sha_of(big);
    std::transform(upper_sha.begin(), upper_sha.end(), upper_sha.begin(), ::toupper);
    struct Case {
        const char* name;
        Reply reply;
        DownloadCheck check;
        std::string error;  // empty: the download succeeds
    };
    const std::string t = target.string();
    const std::vector<Case> cases = {
        {"checked", {.pattern_size = 300'000}, {300'000, upper_sha}, ""},
        {"unchecked", {.body = "new"}, {}, ""},
        {"wrong digest", {.body = "new"}, {3, sha_of("other")},
         t + ": expected sha256 " + sha_of("other") + ", got " + sha_of("new")},
        {"announced too short", {.body = "new"}, {10, std::nullopt}, t + ": expected 10 bytes, got 3"},
        {"unannounced too short", {.body = "new", .no_content_length = true}, {10, std::nullopt},
         t + ": expected 10 bytes, got 3"},
        {"announced too long", {.body = std::string(100, 'n')}, {50, std::nullopt}, "{url} is larger than expected"},
        {"unannounced too long", {.body = std::string(100, 'n'), .no_content_length = true}, {50, std::nullopt},
         "{url} is larger than expected"},
        {"cut short", {.body = std::string(1000, 'c'), .close_after = 500}, {}, "network: "},
        {"not found", {.status = 404, .body = "no"}, {}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";
        auto path = "/c" + std::to_string(i);
        server.on(path, c.reply);
        auto r = shared_download_client().download_to_file(loopback_get(server, path), target, 1'000'000, c.check);
        EXPECT_EQ(names(), std::vector<std::string>{"film.bin"}) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << launch_error_text(r.error());
            if (r->status == 200)
                EXPECT_EQ(content(), c.reply.pattern_size ? big : c.reply.body) << c.name;
            else
                EXPECT_EQ(content(), "old") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(content(), "old") << c.name;
        std::string want = c.error == "{url} is larger than expected" ? server.url(path) + " is larger than expected" : c.error;
        if (want == "network: ")
            EXPECT_TRUE(launch_error_text(r.error()).starts_with(want)) << c.name << ": " << launch_error_text(r.error());
        else
            EXPECT_EQ(launch_error_text(r.error()), want) << c.name;
        if (std::string_view(c.name) == "wrong digest") {
            EXPECT_TRUE(std::holds_alternative<err::HashMismatch>(r.error()));
        }
    }
}

TEST_F(DownloadToFile, WritesBesideTheTargetUntilDone) {
    server.on("/drip", Reply{.body = std::string(100, 'n'), .drip_bytes = 10, .drip_interval = 2ms});
    std::vector<std::string> during;
    std::string target_during;
    HttpRequest req = loopback_get(server, "/drip");
    req.progress = [&](std::uint64_t, std::optional<std::uint64_t>) {
        if (!during.empty()) return;
        during = names();
        target_during = content();
    };
    auto r = shared_download_client().download_to_file(req, target, 1000);
    ASSERT_TRUE(r) << launch_error_text(r.error());
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0], "film.bin");
    EXPECT_TRUE(during[1].starts_with("film.bin.") && during[1].ends_with(".part")) << during[1];
    EXPECT_EQ(target_during, "old");
    EXPECT_EQ(content(), std::string(100, 'n'));
    EXPECT_EQ(names(), std::vector<std::string>{"film.bin"});
}

TEST_F(DownloadToFile, StoppedDownloadLeavesTheOldFile) {
    server.on("/stall", Reply{.body = std::string(100, 's'), .stall_after = 10});
    std::atomic<bool> stop{false};
    HttpRequest req = loopback_get(server, "/stall");
    req.stopped = [&] { return stop.load(); };
    req.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { stop = true; };
    auto r = shared_download_client().download_to_file(req, target, 1000, {.size = 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), "stopped");
    EXPECT_EQ(content(), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"film.bin"});
}

// What a killed download left goes; a running writer's part file (this process's here;
// the play tests add another process's) and anything not named as a part file stays.
TEST(LeftoverParts, OnlyEndedDownloadsPartFilesGo) {
    const fs::path dir = fs::temp_directory_path() / ("cvh-parts-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string own = std::to_string(::getpid());
    // No process has an id this large.
    const std::set<std::string> gone = {"A.class.99999999-0.part", "sub/deeper/B.class.99999999-12.part",
                                        "x.99999999-3.part"};
    std::set<std::string> kept = {
        "A.class",
        "A.class." + own + "-0.part",
        "A.class.99999999.part",
        "A.class.99999999-.part",
        "A.class.-4.part",
        "A.class.9x-4.part",
        "A.class.99999999-4.part.bak",
        "A.class.99999999-4.tmp",
        ".99999999-4.part",
        "sub/B.class",
    };
    for (const auto& set : {gone, kept})
        for (const auto& name : set) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name) << "x";
        }
    fs::create_directories(dir / "folder.99999999-5.part");
    kept.insert("folder.99999999-5.part");
#ifndef _WIN32  // mingw's std::filesystem cannot make links
    fs::create_symlink(dir / "A.class", dir / "link.99999999-6.part");
    kept.insert("link.99999999-6.part");
#endif
    const auto left = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory() || e.path().extension() == ".part")
                out.insert(e.path().lexically_relative(dir).generic_string());
        return out;
    };

    EXPECT_EQ(remove_leftover_parts(dir), gone.size());
    EXPECT_EQ(left(), kept);
    EXPECT_EQ(remove_leftover_parts(dir / "missing"), 0u);

    // One target's own part files only.
    for (const auto* name : {"A.class.99999999-7.part", "A.classic.99999999-7.part", "sub/A.class.99999999-7.part"})
        std::ofstream(dir / name) << "x";
    EXPECT_EQ(remove_leftover_parts_of(dir / "A.class"), 1u);
    EXPECT_TRUE(fs::exists(dir / "A.classic.99999999-7.part"));
    EXPECT_TRUE(fs::exists(dir / "sub/A.class.99999999-7.part"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace cvh::payload
