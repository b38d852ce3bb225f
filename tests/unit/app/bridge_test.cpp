#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "test_server.hpp"

namespace {

using namespace cvh::test::bridge;

TEST_F(Bridge, InvokesTheRealCommandsOverOneConnection) {
    Json set = invoke({{"cmd", "set_server_override"},
                       {"args", {{"host", " play.example "}, {"connectPort", 16261}, {"queryPort", 16262}}}});
    EXPECT_EQ(set.dump(), R"({"ok":true,"value":true})");
    Json got = invoke({{"cmd", "get_server_override"}});
    EXPECT_EQ(got.dump(), R"({"ok":true,"value":{"host":"play.example","connect_port":16261,"query_port":16262}})");
    EXPECT_TRUE(fs::exists(bridge->data_dir() / "state.json")) << "the data folder is the profile's";

    EXPECT_EQ(invoke({{"cmd", "Play"}, {"args", Json::object()}}).dump(), R"({"ok":false,"error":"Command Play not found"})");
    EXPECT_EQ(invoke({{"cmd", "set_server_override"}, {"args", {{"connectPort", 1}}}}).dump(),
              R"({"ok":false,"error":"command set_server_override missing required key host"})");
    // Another subsystem's row: its own refusal, after the dispatcher read `url`.
    EXPECT_EQ(invoke({{"cmd", "open_link"}, {"args", {{"url", "file:///etc/passwd"}}}}).dump(),
              R"({"ok":false,"error":"refusing to open a non-web link"})");
    const Json fit = invoke({{"cmd", "fit_window"}, {"args", {{"contentHeight", 700}}}});
    EXPECT_EQ(fit["ok"], false);
    EXPECT_EQ(fit["error"], "the calling web view is not held by a window");
}

TEST_F(Bridge, RefusesArgumentsNestedTooDeeply) {
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const auto call = [&](const std::string& body) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", body, host());
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
        return r.body;
    };
    const std::string too_deep =
        R"({"ok":false,"error":"the request arguments are nested more than 64 levels deep"})";
    // The arguments object is the first level.
    const std::string args = R"({"cmd":"set_body_override","args":{"enabled":false,"x":)";
    EXPECT_EQ(call(args + nested(63) + "}}"), R"({"ok":true,"value":false})");
    EXPECT_EQ(call(args + nested(64) + "}}"), too_deep);
    EXPECT_EQ(call(args + nested(200000) + "}}"), too_deep);
    // Bodies nested as deep in other places, closed or not, are read without harm.
    const std::string not_a_request =
        R"({"ok":false,"error":"the request body must be a JSON object {\"cmd\": name, \"args\": {...}}"})";
    EXPECT_EQ(call(nested(200000)), not_a_request);
    EXPECT_EQ(call(std::string(200000, '[')), not_a_request);
    EXPECT_EQ(call(R"({"cmd":"get_body_override","x":)" + nested(200000) + "}"),
              R"({"ok":true,"value":false})");
}

TEST_F(Bridge, ServesThePageWithItsPolicy) {
    const auto page = exchange(conn, "GET", "/index.html", "", host());
    EXPECT_TRUE(page.head.starts_with("HTTP/1.1 200")) << page.head;
    EXPECT_EQ(page.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
    const auto csp = page.header("Content-Security-Policy");
    ASSERT_TRUE(csp);
    EXPECT_EQ(csp->rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << *csp;
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    const auto fallback = exchange(conn, "GET", "/no/such/file");
    EXPECT_EQ(fallback.body, page.body);
}

TEST_F(Bridge, RefusesPagesOfOtherOrigins) {
    const std::string call = R"({"cmd": "set_body_override", "args": {"enabled": false}})";
    const std::string own = "http://127.0.0.1:" + std::to_string(bridge->port());
    struct Case {
        std::string headers;
        bool allowed;
    };
    const Case cases[] = {
        {host() + "Origin: " + own + "\r\n", true},
        {"Host: localhost:" + std::to_string(bridge->port()) + "\r\n", true},
        {host() + "Origin: http://evil.example\r\n", false},
        {"Host: evil.example:" + std::to_string(bridge->port()) + "\r\n", false},
    };
    for (const auto& c : cases) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", call, c.headers);
        EXPECT_EQ(r.head.starts_with("HTTP/1.1 200"), c.allowed) << c.headers << r.head;
    }
}

// A client that has read the stream's head gets every event after it, even one emitted
// as soon as it asks (Play's first step); the stream ends with the bridge.
TEST_F(Bridge, EventStreamCarriesEventsFromItsHeadOnAndTheBridgeEndsWithItsInput) {
    Connection events;
    ASSERT_TRUE(events.open(bridge->port()));
    events.send("GET /__ipc/events HTTP/1.1\r\n" + host() + "\r\n");
    std::string got;
    char chunk[512];
    long n = 0;
    while (got.find(": connected\n\n") == std::string::npos && (n = events.receive(chunk, sizeof chunk)) > 0)
        got.append(chunk, static_cast<std::size_t>(n));
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;

    const Json play = invoke({{"cmd", "play"}});
    EXPECT_EQ(play["ok"], false) << "a profile without the game played: " << play.dump();
    bridge->close_stdin();
    EXPECT_TRUE(bridge->wait_exit());
    while ((n = events.receive(chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    const auto data = got.find("data: ");
    ASSERT_NE(data, std::string::npos) << got;
    const Json first = Json::parse(got.substr(data + 6, got.find("\n\n", data) - data - 6), nullptr, false);
    EXPECT_EQ(first.value("event", ""), "play-progress") << got;
    EXPECT_EQ(first["payload"].value("step", ""), "repair") << got;
}

// A fresh profile with the update server out of reach: the calls a page makes first are
// answered in the form it reads.
struct OfflineBridge : Bridge {
    OfflineBridge() {
        bridge_args = {"--update-server", "https://127.0.0.1:" + std::to_string(cvh::test::closed_port()),
                       "--timing", "fetch_retry_pause=1"};
    }
};

TEST_F(OfflineBridge, AnswersTheStatusAndTheSettings) {
    const Json status = invoke({{"cmd", "get_status"}});
    ASSERT_EQ(status["ok"], true) << status.dump();
    const Json& report = status["value"];
    ASSERT_TRUE(report.is_object()) << status.dump();
    EXPECT_EQ(report.begin().key(), "installDir");
    EXPECT_TRUE(report["patchState"].is_string());
    EXPECT_EQ(report["launcherVersion"], CVH_TEST_PROJECT_VERSION);
    ASSERT_TRUE(report["problems"].is_array());
    EXPECT_FALSE(report["problems"].empty()) << "no game, no Steam and no server, yet no problem";

    const std::pair<const char*, const char*> settings[] = {
        {"get_server_override", R"({"ok":true,"value":null})"},
        {"get_films_choices", R"({"ok":true,"value":{"skipCopyrighted":null,"background":null}})"},
    };
    for (const auto& [cmd, answer] : settings) EXPECT_EQ(invoke({{"cmd", cmd}}).dump(), answer) << cmd;
    const Json performance = invoke({{"cmd", "get_performance_mode"}});
    ASSERT_EQ(performance["ok"], true) << performance.dump();
    EXPECT_EQ(performance["value"]["enabled"], false) << performance.dump();
    EXPECT_EQ(performance["value"]["keyCount"], 16) << performance.dump();
}

TEST_F(Bridge, EndsOnSigterm) {
    bridge->terminate();
    EXPECT_TRUE(bridge->wait_exit());
    EXPECT_EQ(bridge->exit_code(), 0);
}

}  // namespace
