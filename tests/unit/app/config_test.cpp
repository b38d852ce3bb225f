#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/config_thread.hpp"

#include <pthread.h>
#include <thread>

using namespace cvh;
using namespace cvh::app;
namespace fs = std::filesystem;

namespace {

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The brotli and openssl programs stand in for the build step and for the browser's own
// hash of the script it was served.
struct Compressed {
    std::vector<std::uint8_t> bytes;
    std::string expected_hash;
};
Compressed compress_and_hash(const std::string& script, const std::string& as_served) {
    const fs::path dir = fs::temp_directory_path() / ("cvh-app-config-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "app.js", std::ios::binary) << script;
    std::ofstream(dir / "served.js", std::ios::binary) << as_served;
    const std::string br = run_capture("brotli -c " + (dir / "app.js").string());
    const std::string b64 =
        run_capture("openssl dgst -sha256 -binary " + (dir / "served.js").string() + " | openssl base64 -A");
    fs::remove_all(dir);
    return {std::vector<std::uint8_t>(br.begin(), br.end()), "'sha256-" + b64 + "'"};
}

TEST(AppConfig, PolicyHasItsNineDirectivesInOrder) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: "
              "http:; connect-src 'self' ipc: " + std::string(kIpcSource) +
                  "; object-src 'none'; base-uri 'self'; form-action 'none'; frame-src 'none'");
}

TEST(AppConfig, ScriptHashReadsCrLfAsLf) {
    const auto c = compress_and_hash("let a = 1;\r\nlet b = '\r';\r\n", "let a = 1;\nlet b = '\r';\n");
    ASSERT_FALSE(c.bytes.empty());
    std::vector<shell::EmbeddedAsset> assets{{"/index.html", {}}, {"/app.js", c.bytes}};
    EXPECT_EQ(page_script_hash(assets), c.expected_hash);
    EXPECT_EQ(page_script_hash(assets).size(), 53u);

    const std::vector<std::uint8_t> broken{1, 2, 3};
    EXPECT_EQ(page_script_hash({{"/app.js", broken}}), "");
    EXPECT_EQ(page_script_hash({}), "");
}

TEST(AppConfig, UpdaterFeedLiesOnTheDeploymentsServer) {
    Deployment d = production_deployment();
    d.update_server = "https://127.0.0.1:4443";
    const auto config = build_app_context({}, d);
    EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{"https://127.0.0.1:4443/update/latest.json"});
    EXPECT_EQ(config.updater.pubkey, d.updater_key_b64);
    EXPECT_EQ(config.updater.install_mode, "passive");
    EXPECT_EQ(build_app_context({}).updater.endpoints[0], production_deployment().update_server + "/update/latest.json");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.url, "index.html");
    EXPECT_EQ(config.identifier.size(), 25u);
}

}  // namespace

namespace {

TEST(ConfigThread, BuildsOnAThreadWithTheLargeStack) {
    std::size_t stack = 0;
    std::thread::id where;
    char name[16] = {};
    const auto config = build_config_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        where = std::this_thread::get_id();
        return build_app_context({});
    });
    ASSERT_TRUE(config);
    EXPECT_EQ(config->product_name, "Corvanth Launcher");
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_STREQ(name, "gen-app-config");
}

TEST(ConfigThread, ReportsASystemErrorWhenNoThreadCanBeMade) {
    bool ran = false;
    const auto config = build_config_on_thread([&] { ran = true; return shell::AppConfig{}; }, std::size_t{1} << 62);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("(os error "), std::string::npos) << config.error();
    EXPECT_FALSE(ran);
}

}  // namespace
