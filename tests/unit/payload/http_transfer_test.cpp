// The client without time-outs, what a transfer reports while it runs, and how it is
// stopped.
#include <gtest/gtest.h>

#include <atomic>

#include "core/error.hpp"
#include "payload/http.hpp"
#include "test_server.hpp"

namespace cvh::payload {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

std::string text_of(const LauncherError& e) { return launch_error_text(e); }

HttpRequest loopback_get(const TestServer& server, std::string_view path) {
    HttpRequest req = make_get(server.url(path));
    req.extra_ca = TestServer::ca_file();
    // Only a safety net: a stop that does not work fails the test instead of hanging it.
    req.timeouts.read_timeout = 5s;
    return req;
}

TEST(Transfer, NoReadTimeoutMeansNoWatchdog) {
    TestServer server;
    server.on("/x", Reply{.body = "fine"});
    auto client = HttpClient::unpooled(ClientSettings{});  // no time-outs at all
    HttpRequest req = make_get(server.url("/x"));
    req.extra_ca = TestServer::ca_file();
    auto r = client.fetch(req, 64);
    ASSERT_TRUE(r) << text_of(r.error());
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
    EXPECT_TRUE(head) << text_of(head.error());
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
    EXPECT_EQ(text_of(r1.error()), "stopped");
    EXPECT_EQ(server.count("/stall"), 0u);

    // Stopped once the first piece is in, while the server holds back the rest.
    std::atomic<bool> stop{false};
    HttpRequest late = loopback_get(server, "/stall");
    late.stopped = [&] { return stop.load(); };
    late.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { stop = true; };
    auto r2 = shared_download_client().fetch(late, 1024);
    ASSERT_FALSE(r2);
    EXPECT_EQ(text_of(r2.error()), "stopped");
    EXPECT_EQ(server.count("/stall"), 1u);
}

}  // namespace
}  // namespace cvh::payload
