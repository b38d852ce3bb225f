// The real command table against an update server that trickles its answer: the network
// commands wait as long as it keeps sending, and the local ones answer all the while.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/commands.hpp"
#include "../core/temp_home.hpp"
#include "fake_call.hpp"
#include "test_server.hpp"

using namespace cvh;
using namespace cvh::app;
using namespace std::chrono_literals;
using cvh::app::fakes::CallProbe;

namespace {

class NetworkWait : public ::testing::Test {
protected:
    test::TempHome home;  // the settings go to a profile and data folder of the test's own

    Context context(const test::TestServer& server) const {
        Context ctx = home.context();
        ctx.deployment.update_server = server.origin();
        ctx.deployment.extra_ca = test::TestServer::ca_file();
        ctx.deployment.manifest_key_hex = std::string(64, '0');
        ctx.timings.download_connect_timeout = 30s;
        ctx.timings.download_read_timeout = 2s;  // a byte every 50 ms keeps the download alive
        ctx.timings.fetch_retry_pause = 20ms;
        return ctx;
    }
};

TEST_F(NetworkWait, LocalCommandsAnswerWhileManyFetchesTrickle) {
    // Declared before the server, so that the server (and its trickle) ends first even
    // when an assertion leaves the test early: the dispatcher then joins tasks that end.
    std::unique_ptr<Dispatcher> dispatcher;
    auto server = std::make_unique<test::TestServer>();
    server->on("/release/manifest.json", test::Reply{.body = std::string(100'000, ' '), .drip_bytes = 1,
                                                      .drip_interval = 50ms});
    // Far fewer network threads than waiting calls, as when the page keeps asking.
    dispatcher = std::make_unique<Dispatcher>(context(*server), command_table(),
                                              TaskThreads{.local = 2, .network = 4, .session = 1});

    std::vector<CallProbe> network(40);
    std::vector<shell::InvokeCall> calls;
    for (std::size_t i = 0; i < network.size(); ++i) calls.push_back(network[i].make(i % 2 ? "links" : "mods_report"));
    for (auto& c : calls) ASSERT_TRUE(dispatcher->handle_invoke(c));
    // Bounded only so that a broken dispatcher fails the test rather than hanging it.
    for (int i = 0; i < 12000 && server->count("/release/manifest.json") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->count("/release/manifest.json"), 1u);

    struct Local {
        const char* cmd;
        const char* args;
        Json value;
    };
    for (const Local& l : {Local{"set_allow_debug", R"({"allowed": true})", true},
                           Local{"get_server_override", "{}", nullptr}}) {
        CallProbe probe;
        auto call = probe.make(l.cmd, Json::parse(l.args));
        ASSERT_TRUE(dispatcher->handle_invoke(call));
        auto answer = probe.wait();
        ASSERT_TRUE(answer) << l.cmd << " waited behind the trickling downloads";
        EXPECT_TRUE(answer->ok) << l.cmd << ": " << answer->value.dump();
        EXPECT_EQ(answer->value, l.value) << l.cmd;
    }

    // Every network call is still waiting, on the one request the server has seen.
    for (auto& p : network) EXPECT_FALSE(p.answered());
    EXPECT_EQ(server->count("/release/manifest.json"), 1u);

    server.reset();  // cuts the trickle: every waiting call ends with a network error
    for (auto& p : network) {
        auto answer = p.wait();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
    }
}

}  // namespace
