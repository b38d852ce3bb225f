#include <gtest/gtest.h>

#include "a2s_server.hpp"
#include "core/state.hpp"
#include "openssl_signer.hpp"
#include "play/commands.hpp"
#include "play/query.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::A2sConfig;
using cvh::testing::A2sServer;

// An answer comes within it even on a loaded machine; only silence waits it out.
constexpr auto kBudget = 3s;

Result<ServerQueryResult> ask(const A2sServer& s, std::chrono::milliseconds budget = kBudget) {
    return query_server_info("127.0.0.1", s.port(), budget);
}

std::string reason(const Result<ServerQueryResult>& r) {
    if (r) return "answered";
    auto* u = std::get_if<err::ServerUnreachable>(&r.error());
    return u ? u->reason : launch_error_text(r.error());
}

TEST(Query, InfoAndRulesWithAndWithoutChallenges) {
    for (bool challenge : {false, true}) {
        SCOPED_TRACE(challenge);
        A2sServer server(A2sConfig{.challenge = challenge});
        auto r = ask(server);
        ASSERT_TRUE(r) << reason(r);
        EXPECT_EQ(r->name, "Corvanth | Knox Country RP [EU] CVHPATCH-41");
        EXPECT_EQ(r->map, "Muldraugh, KY");
        EXPECT_EQ(r->players, 7);
        EXPECT_EQ(r->max_players, 64);
        EXPECT_EQ(r->version, "42.13.1");
        EXPECT_EQ(r->rules, (std::map<std::string, std::string>{
                                {"cvhws", "1765000000"}, {"description", "Corvanth RP CVHPATCH-41"}, {"version", "42.13.1"}}));
        EXPECT_EQ(server.requests(), challenge ? 4 : 2);
    }
}

TEST(Query, SplitRepliesInAnyOrderWithRepeats) {
    for (auto [reverse, repeat] : {std::pair{false, false}, {true, false}, {true, true}}) {
        A2sConfig config{.split_parts = 3, .reverse_parts = reverse, .repeat_part = repeat};
        A2sServer server(config);
        auto r = ask(server);
        ASSERT_TRUE(r) << reason(r);
        EXPECT_EQ(r->name, A2sConfig{}.name);
        EXPECT_EQ(r->rules.size(), 3u);
    }
}

TEST(Query, RuleCountsAndMissingVersion) {
    A2sConfig none{.claimed_rules = 0};
    auto r = ask(A2sServer(none));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rules.empty());
    EXPECT_EQ(r->version, "");  // the A2S_INFO version string is not the rule

    A2sConfig fewer{.claimed_rules = 1};
    r = ask(A2sServer(fewer));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rules.size(), 1u);
    EXPECT_EQ(r->rules.begin()->first, "description");

    // A count far beyond what the packet holds: only the pairs present.
    A2sConfig lying{.rules = {{"a", "1"}, {"b", "2"}}, .claimed_rules = 60000};
    r = ask(A2sServer(lying));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rules, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(Query, ShortTruncatedAndLyingPacketsAreNoAnswer) {
    // The info payload cut right after the game string.
    const auto& c = A2sConfig{};
    const std::size_t after_game = 2 + c.name.size() + 1 + c.map.size() + 1 + c.folder.size() + 1 + c.game.size() + 1;
    struct Case {
        const char* name;
        A2sConfig config;
        std::string reason;
    };
    const std::vector<std::uint8_t> split_lie{0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 2, 9, 0, 0, 'x', 'y'};
    const Case cases[] = {
        {"cut after the game", A2sConfig{.info_cut = after_game}, "short packet"},
        {"cut inside the name", A2sConfig{.info_cut = 5}, "short packet"},
        {"only the kind byte", A2sConfig{.info_cut = 1}, "short packet"},
        {"wrong kind", A2sConfig{.raw_info = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 'm', 0, 0}},
         "unexpected A2S_INFO reply"},
        {"kind byte alone", A2sConfig{.raw_info = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 'I'}}, "short packet"},
        {"datagrams too short to count", A2sConfig{.raw_info = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}}, "timed out"},
        {"split part numbered past its total", A2sConfig{.raw_info = split_lie}, "timed out"},
        {"silence", A2sConfig{.silent = true}, "timed out"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        A2sServer server(k.config);
        // Silence costs the whole budget, so those cases get a short one.
        EXPECT_EQ(reason(ask(server, k.reason == "timed out" ? 150ms : kBudget)), k.reason);
    }
}

TEST(Query, ReaderStaysInsideThePacket) {
    const std::uint8_t bytes[] = {'a', 'b', 0, 'c', 0xFF};
    A2sReader r(bytes);
    EXPECT_EQ(*r.string(), "ab");
    EXPECT_EQ(*r.string(), "c\xEF\xBF\xBD");  // no terminator: up to the end, invalid byte replaced
    EXPECT_FALSE(r.string());
    EXPECT_FALSE(r.byte());
    A2sReader one(std::span<const std::uint8_t>(bytes, 1));
    EXPECT_FALSE(one.u16());
    EXPECT_EQ(a2s_info_request().size(), 25u);
}

TEST(Query, EffectiveServer) {
    payload::ServerInfo info{"play.corvanth.example", 16261, 16262, "Corvanth"};
    State state;
    EXPECT_EQ(effective_server(info, state), (ServerTarget{"play.corvanth.example", "Corvanth", 16261, 16262}));
    state.server_override = ServerOverride{"10.1.2.3", 1, 2};
    EXPECT_EQ(effective_server(info, state), (ServerTarget{"10.1.2.3", "Corvanth [override]", 1, 2}));
}

TEST(ServerStatus, QueriesTheManifestServerOrTheOverride) {
    test::TestServer web;
    cvh::testing::TempHome home;
    Context ctx = home.context();
    cvh::testing::OpensslSigner signer;
    ASSERT_TRUE(signer.ok());
    ctx.deployment.manifest_key_hex = signer.public_hex();
    ctx.deployment.update_server = web.origin();
    ctx.deployment.extra_ca = test::TestServer::ca_file();
    ctx.timings.query_budget = kBudget;
    ctx.timings.fetch_retry_pause = 10ms;

    A2sServer game_server;
    A2sServer quiet(A2sConfig{.silent = true});
    const std::string manifest =
        R"({"schema":1,"build":5,"builtAgainstJarSha256":")" + std::string(64, 'a') +
        R"(","classReleaseTarget":17,"server":{"host":"127.0.0.1","connectPort":16261,"queryPort":)" +
        std::to_string(quiet.port()) + R"(,"name":"Corvanth"},"requiredServerBuild":1,"files":[]})";
    const std::string sig = signer.sign(manifest);
    ASSERT_FALSE(sig.empty());
    web.on("/release/manifest.json", test::Reply{.body = manifest});
    web.on("/release/manifest.json.sig", test::Reply{.body = sig});

    auto silent = server_status(ctx);
    ASSERT_FALSE(silent);
    EXPECT_EQ(launch_error_text(silent.error()), "could not reach the server (timed out)");

    ASSERT_TRUE(update_state(ctx.folders, [&](State& s) -> Status {
        s.server_override = ServerOverride{"127.0.0.1", 16261, game_server.port()};
        return {};
    }));
    auto status = server_status(ctx);
    ASSERT_TRUE(status) << launch_error_text(status.error());
    (*status)["pingMs"] = 0;
    EXPECT_EQ(status->dump(),
              R"({"online":true,"name":"Corvanth | Knox Country RP [EU] CVHPATCH-41","map":"Muldraugh, KY",)"
              R"("players":7,"maxPlayers":64,"version":"42.13.1","pingMs":0,)"
              R"("rules":{"cvhws":"1765000000","description":"Corvanth RP CVHPATCH-41","version":"42.13.1"}})");
}

}  // namespace
}  // namespace cvh::play
