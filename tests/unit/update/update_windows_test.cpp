// The self-update on Windows: the check reads the feed's Windows entry; an install is
// refused with its own text before anything is asked of the server or written, until
// the installer package exists.
#include <gtest/gtest.h>

#include <memory>

#include "fake_platform.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"
#include "update/commands.hpp"

namespace cvh::update {
namespace {

namespace fs = std::filesystem;

struct UpdateWindows : ::testing::Test {
    testing::TempHome home;
    std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
    test::TestServer server;
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        c.deployment.update_server = server.origin();
        c.deployment.updater_key_b64 = production_deployment().updater_key_b64;
        c.deployment.extra_ca = test::TestServer::ca_file();
        c.timings.fetch_retry_pause = std::chrono::milliseconds(1);
        return c;
    }();

    void offer(std::string_view platform_key) {
        const nlohmann::ordered_json feed = {
            {"version", "0.9.1"},
            {"notes", "Fixes."},
            {"platforms", {{platform_key, {{"url", server.url("/files/setup.msi")}, {"signature", "c2ln"}}}}},
        };
        server.on("/update/latest.json", {.body = feed.dump()});
    }
};

TEST_F(UpdateWindows, CheckReadsTheWindowsEntry) {
    offer("windows-x86_64");
    const auto offered = check_for_update(ctx, "0.8.0");
    ASSERT_TRUE(offered.has_value()) << launch_error_text(offered.error());
    EXPECT_EQ(offered->dump(), R"({"available":true,"currentVersion":"0.8.0","version":"0.9.1","notes":"Fixes."})");

    offer("linux-x86_64");  // a newer release, but none for this system
    const auto other = check_for_update(ctx, "0.8.0");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(launch_error_text(other.error()),
              "launcher update: the update feed has no file and signature for windows-x86_64");
}

TEST_F(UpdateWindows, InstallIsRefusedBeforeAnythingHappens) {
    offer("windows-x86_64");
    const fs::path exe = home.home() / "CorvanthLauncher.exe";
    testing::write_text(exe, "old launcher");
    int quits = 0;
    const auto installed = install_update(ctx, "0.8.0", {.executable = exe, .args = {}, .quit = [&] { ++quits; }});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(launch_error_text(installed.error()),
              "Updating the launcher from inside it is not available on Windows yet. Download the new version and "
              "install it by hand.");
    EXPECT_EQ(server.count("/update/latest.json"), 0u);
    EXPECT_EQ(testing::read_text(exe), "old launcher");
    EXPECT_TRUE(platform->spawns().empty());
    EXPECT_EQ(quits, 0);

    // The running launcher is found, so the installer, once there, knows what it replaces.
    EXPECT_EQ(running_launcher().executable.extension(), ".exe");
}

}  // namespace
}  // namespace cvh::update
