#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "payload/fetch.hpp"
#include "payload/http.hpp"
#include "payload/sha256.hpp"
#include "test_context.hpp"
#include "test_files.hpp"
#include "test_server.hpp"

namespace cvh::payload {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;
using testing::loopback_context;

std::string text_of(const LauncherError& e) { return launch_error_text(e); }
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
// "host:port" of a server's URLs (Windows' names "localhost", Linux's 127.0.0.1).
std::string authority(const TestServer& server) { return server.origin().substr(server.origin().find("//") + 2); }
std::string host_of(const TestServer& server) {
    const std::string a = authority(server);
    return a.substr(0, a.rfind(':'));
}

struct RetryCase {
    const char* name;
    std::vector<std::uint16_t> statuses;  // the server's answers in order (200 carries "ok")
    std::size_t expected_requests;
    std::optional<std::uint16_t> expected_status;  // empty: the fetch succeeds with "ok"
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class FetchRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(FetchRetry, RetriesOnlyPassingFaults) {
    const auto& c = GetParam();
    TestServer server;
    std::vector<Reply> replies;
    for (auto s : c.statuses) replies.push_back({.status = s, .body = s == 200 ? "ok" : "nope"});
    server.on("/f", replies);
    auto ctx = loopback_context(server);
    auto r = fetch_bytes(ctx, server.url("/f"), 1024);
    EXPECT_EQ(server.count("/f"), c.expected_requests);
    if (!c.expected_status) {
        ASSERT_TRUE(r) << text_of(r.error());
        EXPECT_EQ(as_string(*r), "ok");
    } else {
        ASSERT_FALSE(r);
        const auto* st = std::get_if<err::HttpStatus>(&r.error());
        ASSERT_NE(st, nullptr) << text_of(r.error());
        EXPECT_EQ(st->status, *c.expected_status);
        EXPECT_EQ(text_of(r.error()), server.url("/f") + " returned " + std::to_string(*c.expected_status));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FetchRetry,
    ::testing::Values(RetryCase{"ok", {200}, 1, std::nullopt},
                      RetryCase{"not_found", {404}, 1, 404},
                      RetryCase{"forbidden", {403}, 1, 403},
                      RetryCase{"bad_request", {400, 200}, 1, 400},
                      RetryCase{"unavailable_thrice", {503}, 3, 503},
                      RetryCase{"unavailable_then_ok", {503, 200}, 2, std::nullopt},
                      RetryCase{"too_many_then_ok", {429, 200}, 2, std::nullopt},
                      RetryCase{"timeout_then_ok", {408, 200}, 2, std::nullopt},
                      RetryCase{"five_hundreds_then_ok", {500, 599, 200}, 3, std::nullopt},
                      RetryCase{"too_many_thrice", {429}, 3, 429}),
    [](const auto& info) { return info.param.name; });

TEST(Fetch, PausesGrowWithEachAttempt) {
    TestServer server;
    server.on("/busy", Reply{.status = 503});
    auto ctx = loopback_context(server);
    ctx.timings.fetch_retry_pause = 100ms;
    auto start = std::chrono::steady_clock::now();
    auto r = fetch_bytes(ctx, server.url("/busy"), 1024);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(server.count("/busy"), 3u);
    EXPECT_GE(elapsed, 300ms);  // 1 unit after the first attempt, 2 after the second
}

TEST(Fetch, StopEndsThePauseWithTheLastAttemptsError) {
    TestServer server;
    server.on("/busy", Reply{.status = 503});
    auto ctx = loopback_context(server);
    ctx.timings.fetch_retry_pause = 1min;  // never waited out: only the stop ends it
    StopSource stop;
    ctx.stop = stop.token();
    std::thread asker([&] {
        for (int i = 0; i < 2000 && server.count("/busy") == 0; ++i) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    auto r = fetch_bytes(ctx, server.url("/busy"), 1024);
    asker.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), server.url("/busy") + " returned 503");
    EXPECT_EQ(server.count("/busy"), 1u) << "no attempt after the stop";
}

TEST(Fetch, StallPastReadTimeoutIsANetworkFaultAndRetried) {
    TestServer server;
    server.on("/stall", std::vector<Reply>{{.body = std::string(100, 'x'), .stall_after = 10},
                                           {.body = "late"}});
    server.on("/silent", Reply{.body = "x", .head_delay = 5s});
    auto ctx = loopback_context(server);
    ctx.timings.download_read_timeout = 1s;
    auto r = fetch_bytes(ctx, server.url("/stall"), 1024);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(as_string(*r), "late");
    EXPECT_EQ(server.count("/stall"), 2u);

    auto silent = fetch_bytes(ctx, server.url("/silent"), 1024);
    ASSERT_FALSE(silent);
    EXPECT_EQ(text_of(silent.error()), "network: timed out: nothing received for 1 s");
    EXPECT_EQ(server.count("/silent"), 3u);
}

TEST(Fetch, SlowBodyThatKeepsComingIsNotCutOff) {
    TestServer server;
    // 15 pieces 100 ms apart: longer in all than the read time-out, each gap a tenth of it.
    server.on("/drip", Reply{.body = std::string(150, 'd'), .drip_bytes = 10, .drip_interval = 100ms});
    auto ctx = loopback_context(server);
    ctx.timings.download_read_timeout = 1s;
    auto r = fetch_bytes(ctx, server.url("/drip"), 1024);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(r->size(), 150u);
    EXPECT_EQ(server.count("/drip"), 1u);
}

TEST(Fetch, BrokenBodiesAreNetworkFaults) {
    TestServer server;
    server.on("/cut", Reply{.body = std::string(1000, 'c'), .close_after = 500});
    auto r = fetch_bytes(loopback_context(server), server.url("/cut"), 4096);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << text_of(r.error());
    EXPECT_EQ(server.count("/cut"), 3u);
}

TEST(Fetch, EmptyBodyIsAnEmptyVector) {
    TestServer server;
    server.on("/empty", Reply{});
    auto r = fetch_bytes(loopback_context(server), server.url("/empty"), 16);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_TRUE(r->empty());
}

TEST(Fetch, BodyOverItsCapIsRefusedWithoutRetry) {
    TestServer server;
    server.on("/big", Reply{.body = std::string(2000, 'b')});
    server.on("/big-unannounced", Reply{.body = std::string(2000, 'b'), .no_content_length = true});
    server.on("/exact", Reply{.body = std::string(1000, 'e')});
    auto ctx = loopback_context(server);
    for (const char* path : {"/big", "/big-unannounced"}) {
        auto r = fetch_bytes(ctx, server.url(path), 1000);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(text_of(r.error()), server.url(path) + " is larger than expected");
        EXPECT_EQ(server.count(path), 1u);
    }
    auto exact = fetch_bytes(ctx, server.url("/exact"), 1000);
    ASSERT_TRUE(exact) << text_of(exact.error());
    EXPECT_EQ(exact->size(), 1000u);
}

// A file download takes fetch_bytes's attempts: a cut body and a 503 are passing faults,
// and the file lands once whole. What its check refuses, and a status that ends at once,
// leave the target as it was and no part file beside it.
TEST(Fetch, FileDownloadRetriesAndLandsOnlyWhatItsCheckAccepts) {
    TestServer server;
    const std::string body(5000, 'p');
    server.on("/f", std::vector<Reply>{{.body = body, .close_after = 1000}, {.status = 503}, {.body = body}});
    server.on("/other", Reply{.body = std::string(5000, 'q')});
    server.on("/gone", Reply{.status = 404});
    auto ctx = loopback_context(server);
    testing::TempDir dir;
    const auto target = dir / "A.class";
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        return out;
    };
    const auto content = [&] {
        std::ifstream in(target, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    testing::write_bytes(target, "the copy before");

    std::vector<std::pair<std::uint64_t, std::string>> asked;
    DownloadCheck check;
    check.accept = [&](std::uint64_t size, const std::string& sha) -> Status {
        asked.emplace_back(size, sha);
        if (size != body.size()) return fail(err::Message{"wrong size"});
        return {};
    };
    auto got = fetch_to_file(ctx, server.url("/f"), target, 5000, check);
    ASSERT_TRUE(got) << text_of(got.error());
    EXPECT_EQ(server.count("/f"), 3u);
    EXPECT_EQ(content(), body);
    EXPECT_EQ(names(), std::vector<std::string>{"A.class"});
    ASSERT_EQ(asked.size(), 1u) << "only a whole body is offered to the check";
    EXPECT_EQ(asked[0].second, sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));

    testing::write_bytes(target, "the copy before");
    check.accept = [](std::uint64_t, const std::string&) -> Status { return fail(err::Message{"not the listed file"}); };
    got = fetch_to_file(ctx, server.url("/other"), target, 5000, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()), "not the listed file");
    EXPECT_EQ(server.count("/other"), 1u) << "a refused file is not fetched again";

    got = fetch_to_file(ctx, server.url("/gone"), target, 5000, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()), server.url("/gone") + " returned 404");
    EXPECT_EQ(content(), "the copy before");
    EXPECT_EQ(names(), std::vector<std::string>{"A.class"});
}

TEST(Fetch, ClosedPortGivesNetworkError) {
    TestServer server;  // only for its context
    auto ctx = loopback_context(server);
    auto url = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    auto r = fetch_bytes(ctx, url, 16);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << text_of(r.error());
}

// A server whose certificate fails the check is refused.
TEST(Fetch, UntrustedServersAreRefused) {
    struct Case {
        const char* name;
        TestServer::Cert cert;
        bool trust_test_ca;
    };
    for (const Case& c : {Case{"a CA that is not trusted", TestServer::Cert::Good, false},
                          Case{"another name", TestServer::Cert::WrongName, true},
                          Case{"expired", TestServer::Cert::Expired, true}}) {
        TestServer server(TestServer::Mode::Tls, c.cert);
        server.on("/x", Reply{.body = "secret"});
        auto ctx = loopback_context(server);
        if (!c.trust_test_ca) ctx.deployment.extra_ca.reset();  // only the built-in roots
        HttpRequest req = make_get(server.url("/x"));
        req.extra_ca = ctx.deployment.extra_ca;
        auto r = HttpClient::unpooled(download_client_settings()).fetch(req, 16);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << c.name << ": " << text_of(r.error());
    }
}

// Nothing of a refused request (its path, its headers) reaches the server.
TEST(Fetch, RefusedServerGetsNoRequest) {
    TestServer server;
    server.on("/x", Reply{.body = "secret"});
    HttpRequest req = make_get(server.url("/x"));
    req.headers.emplace_back("Authorization", "Bearer secret");
    ASSERT_FALSE(HttpClient::unpooled(download_client_settings()).fetch(req, 16));  // no extra CA: not trusted
    EXPECT_EQ(server.count("/x"), 0u);
}

TEST(Fetch, SendsNoHeadersOfItsOwnAndFollowsRedirects) {
    TestServer server;
    server.on("/old", Reply{.status = 302, .headers = {{"Location", "/new"}}});
    server.on("/new", Reply{.body = "moved"});
    auto r = fetch_bytes(loopback_context(server), server.url("/old"), 64);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(as_string(*r), "moved");
    auto reqs = server.requests("/new");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].values("User-Agent").empty());
    EXPECT_TRUE(reqs[0].values("Cache-Control").empty());
    EXPECT_TRUE(reqs[0].values("Accept-Encoding").empty());
    EXPECT_EQ(reqs[0].values("Accept"), std::vector<std::string>{"*/*"});

    // The whole request head, as the server saw it: a GET with Host and Accept and nothing
    // else. WinHTTP puts its own Connection header on every request and cannot be told not
    // to; it changes nothing, since HTTP/1.1 keeps connections open anyway.
    server.on("/echo", Reply{.echo_request = true});
    auto echoed = fetch_bytes(loopback_context(server), server.url("/echo"), 4096);
    ASSERT_TRUE(echoed) << text_of(echoed.error());
#ifdef _WIN32
    EXPECT_EQ(as_string(*echoed),
              "GET /echo HTTP/1.1\r\nAccept: */*\r\nHost: " + authority(server) + "\r\nConnection: Keep-Alive\r\n\r\n");
#else
    EXPECT_EQ(as_string(*echoed), "GET /echo HTTP/1.1\r\nHost: " + authority(server) + "\r\nAccept: */*\r\n\r\n");
#endif
}

TEST(Fetch, RedirectLoopEndsAsNetworkFault) {
    TestServer server;
    server.on("/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
    auto r = fetch_bytes(loopback_context(server), server.url("/loop"), 64);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << text_of(r.error());
    EXPECT_EQ(server.count("/loop"), 3u * 11u);  // 1 + 10 redirects, per attempt
}

// A redirect may keep or raise the scheme, never lower it: once a hop is https, every
// later hop must be too. A refused hop never reaches the plain server.
TEST(Redirect, NoHopDowngradesFromHttpsToHttp) {
    struct Case {
        const char* name;
        bool start_plain;
        const char* path;
        const char* body;  // nullptr: refused
    };
    TestServer tls;
    TestServer plain(TestServer::Mode::Plain);
    tls.on("/p", Reply{.body = "tls"});
    plain.on("/p", Reply{.body = "plain"});
    tls.on("/to-tls", Reply{.status = 301, .headers = {{"Location", tls.url("/p")}}});
    tls.on("/to-plain", Reply{.status = 302, .headers = {{"Location", plain.url("/p")}}});
    tls.on("/hop-to-plain", Reply{.status = 302, .headers = {{"Location", "/to-plain"}}});
    plain.on("/to-plain", Reply{.status = 307, .headers = {{"Location", "/p"}}});
    plain.on("/to-tls", Reply{.status = 302, .headers = {{"Location", tls.url("/p")}}});
    plain.on("/up-and-down", Reply{.status = 302, .headers = {{"Location", tls.url("/to-plain")}}});
    const std::vector<Case> cases = {
        {"https to https", false, "/to-tls", "tls"},
        {"https to http", false, "/to-plain", nullptr},
        {"https to http two hops later", false, "/hop-to-plain", nullptr},
        {"http to http", true, "/to-plain", "plain"},
        {"http to https", true, "/to-tls", "tls"},
        {"http to https and back", true, "/up-and-down", nullptr},
    };
    auto ctx = loopback_context(tls);
    for (const auto& c : cases) {
        std::string url = (c.start_plain ? plain : tls).url(c.path);
        auto before = plain.count("/p");
        auto r = shared_download_client().fetch(download_request(ctx, url), 64);
        if (c.body) {
            ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
            EXPECT_EQ(as_string(r->body), c.body) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << c.name << ": " << text_of(r.error());
            EXPECT_EQ(plain.count("/p"), before) << c.name;
        }
    }
}

TEST(Redirect, RelativeLocationsResolveAgainstTheCurrentUrl) {
    TestServer server;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"new", "/a/b/new"},
        {"../up", "/a/up"},
        {"/abs?x=1", "/abs"},
        {server.origin().substr(server.origin().find("//")) + "/net", "/net"},
        {server.url("/full"), "/full"},
    };
    auto ctx = loopback_context(server);
    for (const auto& [location, landing] : cases) {
        server.on("/a/b/old", Reply{.status = 302, .headers = {{"Location", location}}});
        server.on(landing, Reply{.body = landing});
        auto r = shared_download_client().fetch(download_request(ctx, server.url("/a/b/old")), 64);
        ASSERT_TRUE(r) << location << ": " << text_of(r.error());
        EXPECT_EQ(as_string(r->body), landing) << location;
    }
}

TEST(Redirect, MethodBodyAndCredentialsAcrossHops) {
    TestServer server;
    TestServer other;
    server.on("/see-other", Reply{.status = 303, .headers = {{"Location", "/landing"}}});
    server.on("/temporary", Reply{.status = 307, .headers = {{"Location", "/landing"}}});
    server.on("/away", Reply{.status = 302, .headers = {{"Location", other.url("/landing")}}});
    server.on("/landing", Reply{.body = "here"});
    other.on("/landing", Reply{.body = "there"});
    auto ctx = loopback_context(server);
    auto send = [&](const char* method, const char* path) {
        auto req = download_request(ctx, server.url(path));
        req.method = method;
        req.body = method == std::string("GET") ? "" : "payload";
        req.headers.emplace_back("Authorization", "Bearer t0k");
        return shared_download_client().fetch(req, 64);
    };

    ASSERT_TRUE(send("POST", "/see-other"));  // 303: the next hop is a GET without a body
    ASSERT_TRUE(send("PUT", "/temporary"));   // 307: method and body are kept
    auto landed = server.requests("/landing");
    ASSERT_EQ(landed.size(), 2u);
    EXPECT_EQ(landed[0].method, "GET");
    EXPECT_EQ(landed[0].body, "");
    EXPECT_EQ(landed[1].method, "PUT");
    EXPECT_EQ(landed[1].body, "payload");
    for (const auto& r : landed) EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer t0k"});

    // Credentials stay with the origin they were meant for.
    auto away = send("GET", "/away");
    ASSERT_TRUE(away) << text_of(away.error());
    EXPECT_EQ(as_string(away->body), "there");
    auto there = other.requests("/landing");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_TRUE(there[0].values("Authorization").empty());
}

TEST(Http, NoCacheHeaderIsAddedBesideExistingOnes) {
    TestServer server;
    server.on("/h", Reply{});
    auto ctx = loopback_context(server);
    auto req = download_request(ctx, server.url("/h"));
    req.headers.emplace_back("Cache-Control", "max-age=0");
    no_cache_header(req);
    auto r = shared_download_client().fetch(req, 64);
    ASSERT_TRUE(r) << text_of(r.error());
    auto got = server.requests("/h");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].values("Cache-Control"), (std::vector<std::string>{"max-age=0", "no-cache"}));

    HttpRequest broken = make_get(server.url("/h"));
    broken.build_error = "bad token";
    no_cache_header(broken);
    EXPECT_TRUE(broken.headers.empty());
    auto sent = shared_download_client().fetch(broken, 64);
    ASSERT_FALSE(sent);
    EXPECT_EQ(text_of(sent.error()), "network: bad token");
}

TEST(Http, HeaderValuesCannotSmuggleLines) {
    TestServer server;
    server.on("/h", Reply{});
    auto req = download_request(loopback_context(server), server.url("/h"));
    req.headers.emplace_back("Authorization", "Bearer abc\r\nX-Evil: 1");
    auto r = shared_download_client().fetch(req, 64);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << text_of(r.error());
    EXPECT_EQ(text_of(r.error()).find("abc"), std::string::npos);  // the secret stays out of the text
    EXPECT_EQ(server.count("/h"), 0u);
}

TEST(Http, PutAndPostCarryTheirBodyAndNoDefaultContentType) {
    TestServer server;
    server.on("/seg", Reply{.status = 201});
    server.on("/end", Reply{.status = 204});
    auto ctx = loopback_context(server);
    auto put = download_request(ctx, server.url("/seg"));
    put.method = "PUT";
    put.body = std::string(3000, 's');  // large enough that libcurl would otherwise send Expect
    put.headers.emplace_back("Authorization", "Bearer t0k");
    auto r1 = shared_download_client().fetch(put, 64);
    ASSERT_TRUE(r1) << text_of(r1.error());
    EXPECT_EQ(r1->head.status, 201);
    auto post = download_request(ctx, server.url("/end"));
    post.method = "POST";
    auto r2 = shared_download_client().fetch(post, 64);
    ASSERT_TRUE(r2) << text_of(r2.error());
    EXPECT_EQ(r2->head.status, 204);

    auto seg = server.requests("/seg");
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0].method, "PUT");
    EXPECT_EQ(seg[0].body, put.body);
    EXPECT_EQ(seg[0].values("Authorization"), std::vector<std::string>{"Bearer t0k"});
    EXPECT_TRUE(seg[0].values("Content-Type").empty());
    EXPECT_TRUE(seg[0].values("Expect").empty());
    auto end = server.requests("/end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].method, "POST");
    EXPECT_EQ(end[0].values("Content-Length"), std::vector<std::string>{"0"});
}

TEST(Http, ErrorStatusBodyIsNotHandedOn) {
    TestServer server;
    server.on("/gone", Reply{.status = 404, .body = "not here"});
    auto ctx = loopback_context(server);
    std::size_t chunks = 0;
    auto head = shared_download_client().send(
        download_request(ctx, server.url("/gone")),
        [](const ResponseHead& h) -> Result<bool> { return h.status / 100 == 2; },
        [&](std::span<const std::uint8_t>) -> Status {
            ++chunks;
            return {};
        });
    ASSERT_TRUE(head) << text_of(head.error());
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->content_length, 8u);
    EXPECT_EQ(chunks, 0u);
}

TEST(Http, DownloadToFileStreamsOnlySuccessfulBodies) {
    TestServer server;
    server.on("/film", Reply{.pattern_size = 300'000});
    server.on("/missing", Reply{.status = 404, .body = "no"});
    auto ctx = loopback_context(server);
    auto dir = std::filesystem::temp_directory_path() / ("cvh-dl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto head = shared_download_client().download_to_file(download_request(ctx, server.url("/film")),
                                                          dir / "film.part", 300'000);
    ASSERT_TRUE(head) << text_of(head.error());
    {
        std::ifstream in(dir / "film.part", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, test::pattern_bytes(300'000));
    }  // closed before the folder goes: Windows keeps an open file

    auto missing = shared_download_client().download_to_file(download_request(ctx, server.url("/missing")),
                                                             dir / "missing.part", 100);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.part"));

    auto small = shared_download_client().download_to_file(download_request(ctx, server.url("/film")),
                                                           dir / "small.part", 1000);
    ASSERT_FALSE(small);
    EXPECT_EQ(text_of(small.error()), server.url("/film") + " is larger than expected");
    std::filesystem::remove_all(dir);
}

TEST(Http, ConnectionsArePooled) {
    TestServer server;
    server.on("/a", Reply{.body = "a"});
    auto ctx = loopback_context(server);
    for (int i = 0; i < 4; ++i) {
        auto r = fetch_bytes(ctx, server.url("/a"), 16);
        ASSERT_TRUE(r) << i << ": " << text_of(r.error());
    }
    EXPECT_EQ(server.count("/a"), 4u);
    EXPECT_EQ(server.connections(), 1u);
}

// Callers with time-outs of their own still send through the one pool of the process.
TEST(Http, EveryPooledClientSharesItsConnections) {
    TestServer server;
    server.on("/a", Reply{.body = "a"});
    auto ctx = loopback_context(server);
    ClientSettings feed;
    feed.total_timeout = 12s;
    auto first = HttpClient::create(feed);
    auto second = HttpClient::create(download_client_settings());
    ASSERT_TRUE(first && second);
    const std::vector<const HttpClient*> clients = {&shared_download_client(), &*first, &*second,
                                                     &shared_download_client()};
    for (const HttpClient* client : clients) {
        auto r = client->fetch(download_request(ctx, server.url("/a")), 16);
        ASSERT_TRUE(r) << text_of(r.error());
    }
    EXPECT_EQ(server.count("/a"), 4u);
    EXPECT_EQ(server.connections(), 1u);
}

// A connection (or TLS session) set up trusting the extra CA never serves a request that
// does not trust it: that one is checked against the built-in roots alone, and refused.
TEST(Http, PooledConnectionsServeOnlyTheirTrustedSet) {
    TestServer server;
    server.on("/a", Reply{.body = "a"});
    auto ctx = loopback_context(server);
    const HttpClient& client = shared_download_client();
    ASSERT_TRUE(client.fetch(download_request(ctx, server.url("/a")), 16));
    HttpRequest untrusted = download_request(ctx, server.url("/a"));
    untrusted.extra_ca.reset();
    auto refused = client.fetch(untrusted, 16);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(text_of(refused.error()).starts_with("network: ")) << text_of(refused.error());
    // The trusting request goes on with the connection it had.
    ASSERT_TRUE(client.fetch(download_request(ctx, server.url("/a")), 16));
    EXPECT_EQ(server.connections(), 2u);
}

// A stop belongs to its request: stopping one that waits on a pooled connection ends
// only that one, and the pool serves the next request as before.
TEST(Http, StopEndsOnlyItsOwnRequest) {
    TestServer server;
    server.on("/a", Reply{.body = "a"});
    server.on("/stall", Reply{.body = std::string(100, 'x'), .stall_after = 10});
    auto ctx = loopback_context(server);
    const HttpClient& client = shared_download_client();
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    HttpRequest stalled = download_request(ctx, server.url("/stall"));
    stalled.stopped = [&] { return stop.load(); };
    stalled.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { started = true; };
    std::optional<Result<Response>> stalled_result;
    std::thread t([&] { stalled_result = client.fetch(stalled, 1024); });
    while (!started) std::this_thread::sleep_for(1ms);
    auto other = client.fetch(download_request(ctx, server.url("/a")), 16);
    ASSERT_TRUE(other) << text_of(other.error());
    stop = true;
    t.join();
    ASSERT_FALSE(*stalled_result);
    EXPECT_EQ(text_of(stalled_result->error()), "stopped");
    auto after = client.fetch(download_request(ctx, server.url("/a")), 16);
    ASSERT_TRUE(after) << text_of(after.error());
    EXPECT_EQ(server.connections(), 2u);  // the stalled one's, and the one both others used
}

TEST(Http, ClientSettingsApplyWhenTheRequestNamesNoTimeouts) {
    TestServer server;
    server.on("/stall", Reply{.body = std::string(100, 'x'), .stall_after = 10});
    // The unpooled client is what the process falls back to; it keeps its time-outs.
    auto settings = download_client_settings();
    settings.read_timeout = 200ms;
    auto client = HttpClient::unpooled(settings);
    HttpRequest req = make_get(server.url("/stall"));
    req.extra_ca = TestServer::ca_file();
    auto r = client.fetch(req, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "network: timed out: nothing received for 200 ms");
}

TEST(Http, SharedClientServesManyThreadsAtOnce) {
    TestServer server;
    server.on("/x", Reply{.pattern_size = 50'000});
    auto ctx = loopback_context(server);
    // A slow build (sanitizers) must not turn a busy moment into a time-out and a retry on
    // a new connection: this test is about reuse, not about the watchdog.
    ctx.timings.download_read_timeout = std::chrono::seconds(10);
    const std::string want = test::pattern_bytes(50'000);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto r = fetch_bytes(ctx, server.url("/x"), 100'000);
                if (r && std::string(r->begin(), r->end()) == want) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_LE(server.connections(), 8u);  // connections are reused from the pool
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
        for (auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    ~ScopedEnv() {
        // Backwards, so that a name given twice (or twice in different case, on Windows)
        // ends with the value it had first.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            const auto& [k, v] = *it;
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::vector<std::string> kProxyVars = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

std::vector<std::pair<std::string, std::optional<std::string>>> proxy_env(
    std::vector<std::pair<std::string, std::string>> set) {
    // The unset ones first: Windows' variable names ignore case, so unsetting HTTPS_PROXY
    // after setting https_proxy would undo it.
    std::vector<std::pair<std::string, std::optional<std::string>>> unset, out;
    for (const auto& k : kProxyVars) {
        std::optional<std::string> v;
        for (auto& [sk, sv] : set)
            if (sk == k) v = sv;
        (v ? out : unset).emplace_back(k, v);
    }
    unset.insert(unset.end(), out.begin(), out.end());
    return unset;
}

TEST(Proxy, EnvironmentProxiesAreHonoured) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;  // "{proxy}": the case's proxy
        bool through_proxy;
    };
    TestServer server;
    server.on("/p", Reply{.body = "via"});
    const auto target = authority(server);
    const auto host = host_of(server);
    const std::vector<Case> cases = {
        {{{"HTTPS_PROXY", "{proxy}"}}, true},
        {{{"https_proxy", "{proxy}"}}, true},
        {{{"ALL_PROXY", "{proxy}"}}, true},
        {{{"HTTP_PROXY", "{proxy}"}}, false},  // names the proxy for plain http only
        {{{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", host}}, false},
        {{{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "*"}}, false},
        {{{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "example.org"}}, true},
        {{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A proxy and a client of its own for each case, so that no pooled connection (Wine
        // pools them for the whole process) can hide the proxy choice.
        test::ConnectProxy proxy;
        auto vars = cases[i].env;
        for (auto& [k, v] : vars)
            if (v == "{proxy}") v = proxy.url();
        ScopedEnv env(proxy_env(vars));
        auto client = HttpClient::unpooled(download_client_settings());
        auto r = client.fetch(download_request(loopback_context(server), server.url("/p")), 16);
        ASSERT_TRUE(r) << "case " << i << ": " << text_of(r.error());
        EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "via");
        EXPECT_EQ(proxy.targets(), cases[i].through_proxy ? std::vector<std::string>{target} : std::vector<std::string>{})
            << "case " << i;
    }
}

TEST(Proxy, PlainHttpUsesHttpProxyVariable) {
    TestServer server(TestServer::Mode::Plain);
    server.on("/p", Reply{.body = "plain"});
    ScopedEnv env(proxy_env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(test::closed_port())}}));
    auto client = HttpClient::unpooled(download_client_settings());
    auto r = client.fetch(download_request(loopback_context(server), server.url("/p")), 16);
    // The named proxy is dead, so going through it must fail; libcurl alone would ignore it.
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_of(r.error()).starts_with("network: ")) << text_of(r.error());
    EXPECT_EQ(server.count("/p"), 0u);
}

// The proxy is chosen for every hop's own URL: a plain http start that is sent on to
// https goes through HTTPS_PROXY unless NO_PROXY names the host.
TEST(Proxy, EachRedirectHopChoosesItsOwnProxy) {
    TestServer tls;
    TestServer plain(TestServer::Mode::Plain);
    tls.on("/p", Reply{.body = "via"});
    plain.on("/up", Reply{.status = 302, .headers = {{"Location", tls.url("/p")}}});
    test::ConnectProxy proxy;
    const auto target = authority(tls);
    {
        ScopedEnv env(proxy_env({{"HTTPS_PROXY", proxy.url()}}));
        auto client = HttpClient::unpooled(download_client_settings());
        auto r = client.fetch(download_request(loopback_context(tls), plain.url("/up")), 16);
        ASSERT_TRUE(r) << text_of(r.error());
        EXPECT_EQ(as_string(r->body), "via");
        EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});
    }
    {
        // Another proxy, so that a tunnel pooled from the first part cannot pass for none.
        test::ConnectProxy unused;
        ScopedEnv env(proxy_env({{"HTTPS_PROXY", unused.url()}, {"NO_PROXY", host_of(tls)}}));
        auto client = HttpClient::unpooled(download_client_settings());
        auto r = client.fetch(download_request(loopback_context(tls), plain.url("/up")), 16);
        ASSERT_TRUE(r) << text_of(r.error());
        EXPECT_TRUE(unused.targets().empty());
    }
}

// The proxy is chosen per request, and a pooled connection serves only requests with the
// same choice: a direct one is not used through a proxy, nor a tunnel without one.
TEST(Proxy, PooledConnectionsKeepTheirProxyChoice) {
    TestServer server;
    server.on("/p", Reply{.body = "p"});
    const auto ctx = loopback_context(server);
    const HttpClient& client = shared_download_client();
    auto fetch = [&] {
        auto r = client.fetch(download_request(ctx, server.url("/p")), 16);
        ASSERT_TRUE(r) << text_of(r.error());
    };
    test::ConnectProxy proxy;
    {
        ScopedEnv env(proxy_env({}));
        fetch();
    }
    {
        ScopedEnv env(proxy_env({{"HTTPS_PROXY", proxy.url()}}));
        fetch();
        fetch();
    }
    {
        ScopedEnv env(proxy_env({}));
        fetch();
    }
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{authority(server)});  // one tunnel, used twice
    EXPECT_EQ(server.count("/p"), 4u);
    EXPECT_EQ(server.connections(), 2u);  // the direct one and the tunnel's
}

TEST(UrlBase, CutsBeforeTheLastSeparator) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : {Case{"https://h/release/manifest.json", "https://h/release"}, Case{"a\\b\\c", "a\\b"},
                   Case{"plain", "plain"}, Case{"", ""}, Case{"dir/", "dir"}, Case{"a/b/", "a/b"},
                   Case{"a/b\\c", "a/b"}, Case{"a\\b/c", "a\\b"}, Case{"/x", ""}})
        EXPECT_EQ(url_base(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cvh::payload
