#pragma once
// A whole world for one play session: a signed manifest and its payload file on a
// loopback TLS update server (which also stands in for the Steam Web API), a
// Source-engine query server with the matching build, a signed-in Steam with the game
// installed, and a player who has chosen a username.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "a2s_server.hpp"
#include "core/session_log.hpp"
#include "core/state.hpp"
#include "openssl_signer.hpp"
#include "payload/sha256.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::play::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::read_text;
using cvh::testing::write_text;

inline std::string sha_of(std::string_view s) {
    return payload::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Every step as "key: detail", in order.
struct Steps : ProgressSink {
    std::vector<std::string> seen;
    std::function<void(std::string_view)> on_step;  // called with each key
    void step(std::string_view tag, std::string_view detail) override {
        seen.push_back(std::string(tag) + ": " + std::string(detail));
        if (on_step) on_step(tag);
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& s : seen) {
            std::string key = s.substr(0, s.find(':'));
            if (out.empty() || out.back() != key) out.push_back(key);
        }
        return out;
    }
};

struct PlayWorld {
    test::TestServer server;  // first: it makes its certificates with openssl
    cvh::testing::TempHome home;
    Context ctx = home.context();
    cvh::testing::TypicalSteam steam = cvh::testing::make_typical_steam(home.home());
    cvh::testing::A2sServer a2s;
    cvh::testing::OpensslSigner signer;
    const std::string original_config = read_text(steam::game_json_path(steam.install));
    std::string payload_file = "class bytes of the shadow payload";  // serve_manifest lists it

    PlayWorld() {
        EXPECT_TRUE(signer.ok());
        ctx.deployment.manifest_key_hex = signer.public_hex();
        ctx.deployment.update_server = server.origin();
        ctx.deployment.steam_api_url = server.origin();
        ctx.deployment.relay_url = server.origin();
        ctx.deployment.extra_ca = test::TestServer::ca_file();
        // Generous: a loaded machine under a sanitizer can take seconds for a handshake.
        ctx.timings.download_connect_timeout = 30s;
        ctx.timings.download_read_timeout = 10s;
        ctx.timings.fetch_retry_pause = 10ms;
        ctx.timings.query_budget = 3s;
        // Long enough for a loaded machine; a game that does its part ends them early.
        ctx.timings.start_wait = 30s;
        ctx.timings.start_poll = 20ms;
        ctx.timings.stamp_wait = 30s;
        ctx.timings.stamp_poll = 20ms;
        ctx.timings.gone_missing_for = 300ms;
        ctx.timings.gone_after_launch = 200ms;
        ctx.timings.join_poll = 20ms;
        ctx.timings.link_accept_poll = 20ms;

        State state;
        state.account_username = "alice";
        EXPECT_TRUE(save_state(ctx.folders, state));
        server.on("/release/files/shadow/A.class", test::Reply{.body = payload_file});
        serve_manifest();
    }

    std::string jar_sha() const { return sha_of(read_text(steam::game_jar_path(steam.install))); }

    // `extra` goes inside the manifest object after its required members.
    void serve_manifest(const std::string& extra = "") {
        const std::string manifest =
            R"({"schema":1,"build":41,"builtAgainstJarSha256":")" + jar_sha() +
            R"(","classReleaseTarget":17,"server":{"host":"127.0.0.1","connectPort":16261,"queryPort":)" +
            std::to_string(a2s.port()) + R"(,"name":"Corvanth"},"requiredServerBuild":41,)" +
            R"("files":[{"path":"shadow/A.class","sha256":")" + sha_of(payload_file) + R"(","size":)" +
            std::to_string(payload_file.size()) + "}]" + extra + "}";
        const std::string sig = signer.sign(manifest);
        EXPECT_FALSE(sig.empty());
        server.on("/release/manifest.json", test::Reply{.body = manifest});
        server.on("/release/manifest.json.sig", test::Reply{.body = sig});
    }
};

}  // namespace cvh::play::testing
