/*
 * Checks the configuration the application starts with: the policy text, the updater and window
 * settings that build_app_context derives from assets, a script hash and a deployment, and the
 * building of all this on a separate thread. The first tests call the builders directly and
 * compare fields. The thread tests hand a callable to build_config_on_thread, record from inside
 * it where it ran, and then read the value or the error text that comes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/config_thread.hpp"
#include "thread_stack.hpp"

#include <thread>

using namespace cvh;
using namespace cvh::app;

namespace {

TEST(AppConfig, PolicyHasItsNineDirectivesInOrder) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: "
              "http:; connect-src 'self' ipc: " + std::string(kIpcSource) +
                  "; object-src 'none'; base-uri 'self'; form-action 'none'; frame-src 'none'");
}

TEST(AppConfig, UpdaterFeedLiesOnTheDeploymentsServer) {
    Deployment d = production_deployment();
    d.update_server = "https://127.0.0.1:4443";
    // With no assets the window background comes out empty, while the feed address is still the
    // changed server followed by /update/latest.json.
    const auto config = build_app_context({}, "'sha256-x'", d);
    EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{"https://127.0.0.1:4443/update/latest.json"});
    EXPECT_EQ(config.updater.pubkey, d.updater_key_b64);
    EXPECT_EQ(config.updater.install_mode, "passive");
    EXPECT_EQ(build_app_context({}, "").updater.endpoints[0], production_deployment().update_server + "/update/latest.json");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.url, "index.html");
    EXPECT_EQ(config.identifier.size(), 25u);
    EXPECT_EQ(config.script_hash, "'sha256-x'");
    EXPECT_EQ(config.window.background, "") << "no style sheet, no colour";
}

TEST(AppConfig, WindowStartsInThePagesBackground) {
    const auto config = build_app_context(shell::embedded_assets(), shell::embedded_script_hash());
    EXPECT_EQ(config.window.background,
              shell::css_custom_property(*shell::asset_text(config.assets, "/theme.css"), "--bg"));
    EXPECT_FALSE(config.window.background.empty());
}

}  // namespace

namespace {

TEST(ConfigThread, BuildsOnAThreadWithTheLargeStack) {
    std::size_t stack = 0;
    std::thread::id where;
    std::string name;
    // The callable writes to these locals by reference, so the checks below rely on it having
    // finished when the call returns.
    const auto config = build_config_on_thread([&] {
        stack = current_thread_stack_size();
        name = current_thread_name();
        where = std::this_thread::get_id();
        return build_app_context({}, "");
    });
    ASSERT_TRUE(config);
    EXPECT_EQ(config->product_name, "Corvanth Launcher");
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_EQ(name, "gen-app-config");
}

TEST(ConfigThread, ReportsASystemErrorWhenNoThreadCanBeMade) {
    bool ran = false;
    // A stack of 2^62 bytes is more than can be reserved, so creating the thread fails before the
    // callable can run.
    const auto config = build_config_on_thread([&] { ran = true; return shell::AppConfig{}; }, std::size_t{1} << 62);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("(os error "), std::string::npos) << config.error();
    EXPECT_FALSE(ran);
}

}  // namespace
