// The self-update on Windows against the loopback HTTPS server: releases are installer
// packages signed by Debian's minisign (on the Linux test host) under a key pair made for
// the run; the installer's start is recorded by the fake platform, not run.
#include <gtest/gtest.h>

#include <memory>

#include "core/state.hpp"
#include "fake_platform.hpp"
#include "minisign_signer.hpp"
#include "steam/receipt.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"
#include "update/commands.hpp"
#include "update/updater.hpp"

namespace cvh::update {
namespace {

namespace fs = std::filesystem;

const std::string kPackage = "MSI package of 0.9.1";
constexpr std::string_view kComment = "cvh-launcher 0.9.1";

struct UpdateWindows : ::testing::Test {
    testing::TempHome home;
    std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
    test::TestServer server;
    testing::HostMinisign signer;
    const fs::path installer = home.home() / "System32" / "msiexec.exe";
    int quits = 0;
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        c.deployment.update_server = server.origin();
        c.deployment.updater_key_b64 = signer.public_key_b64();
        c.deployment.extra_ca = test::TestServer::ca_file();
        c.timings.fetch_retry_pause = std::chrono::milliseconds(1);
        return c;
    }();
    // The restore hook's trace: with no patch recorded, the restore still removes this.
    const fs::path receipt = steam::workshop_activation_path(ctx.folders);

    void SetUp() override { testing::write_text(receipt, "left by a session"); }

    void offer(const std::string& signature, std::string body = kPackage, std::string platform_key = "windows-x86_64",
               std::string url = {}) {
        const nlohmann::ordered_json feed = {
            {"version", "0.9.1"},
            {"notes", "Fixes."},
            {"platforms",
             {{platform_key, {{"url", url.empty() ? server.url("/files/setup.msi") : url}, {"signature", signature}}}}},
        };
        server.on("/update/latest.json", {.body = feed.dump()});
        server.on("/files/setup.msi", {.body = std::move(body)});
    }
    InstallTarget target() {
        return {.executable = {}, .args = {}, .installer = installer, .quit = [this] { ++quits; }};
    }
    std::string install_text() {
        auto r = install_update(ctx, "0.8.0", target());
        return r ? std::string("installed") : launch_error_text(r.error());
    }
    // Nothing was written, run or ended, and the restore hook never ran.
    void expect_nothing_done() {
        EXPECT_FALSE(fs::exists(update_package_path(ctx.folders)));
        EXPECT_TRUE(platform->spawns().empty());
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(fs::exists(receipt));
    }
};

TEST_F(UpdateWindows, CheckReadsTheWindowsEntry) {
    offer("c2ln");
    const auto offered = check_for_update(ctx, "0.8.0");
    ASSERT_TRUE(offered.has_value()) << launch_error_text(offered.error());
    EXPECT_EQ(offered->dump(), R"({"available":true,"currentVersion":"0.8.0","version":"0.9.1","notes":"Fixes."})");

    offer("c2ln", kPackage, "linux-x86_64");  // a newer release, but none for this system
    const auto other = check_for_update(ctx, "0.8.0");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(launch_error_text(other.error()),
              "launcher update: the update feed has no file and signature for windows-x86_64");
}

TEST_F(UpdateWindows, SignedPackageIsWrittenThenTheHookRunsThenThePassiveInstallerStarts) {
    offer(signer.sign(kPackage, kComment));
    // What the hook sees: the package already written, the installer not yet started.
    std::vector<std::pair<bool, std::size_t>> seen;
    auto updater = Updater::build(ctx, "0.8.0", [&] {
        seen.emplace_back(fs::exists(update_package_path(ctx.folders)), platform->spawns().size());
        restore_before_update_exit(ctx);
    });
    ASSERT_TRUE(updater.has_value());
    auto release = updater->check();
    ASSERT_TRUE(release && *release);
    ASSERT_TRUE(updater->download_and_install(**release, target()));

    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::size_t>>{{true, 0u}}));
    EXPECT_FALSE(fs::exists(receipt)) << "the restore hook ran";
    const fs::path package = update_package_path(ctx.folders);
    EXPECT_EQ(testing::read_text(package), kPackage);
    EXPECT_EQ(package.parent_path().parent_path(), ctx.folders.data);
    ASSERT_EQ(platform->spawns().size(), 1u);
    EXPECT_EQ(platform->spawns()[0].program, installer);
    EXPECT_EQ(platform->spawns()[0].args, (std::vector<std::string>{"/i", package.string(), "/passive"}));
    EXPECT_EQ(quits, 1);
    const auto downloads = server.requests("/files/setup.msi");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].values("Accept"), std::vector<std::string>{"application/octet-stream"});

    // The command's own path: the same, with restore_before_update_exit as the hook.
    platform = std::make_shared<testing::FakePlatform>();
    ctx.platform = platform;
    quits = 0;
    testing::write_text(receipt, "left by a session");
    EXPECT_EQ(install_text(), "installed");
    EXPECT_FALSE(fs::exists(receipt));
    EXPECT_EQ(platform->spawns().size(), 1u);
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdateWindows, UnverifiedOrPlainPackagesAreNeverWrittenOrRun) {
    testing::HostMinisign other;
    struct Case {
        const char* name;
        std::string signature;
        std::string body;
        std::string url;
        std::string text;
    } cases[] = {
        {"tampered package", signer.sign(kPackage, kComment), kPackage + "x", "",
         "launcher update: the update's signature does not match the file"},
        {"another key", other.sign(kPackage, kComment), kPackage, "", "launcher update: the update was signed by another key"},
        {"plain http", signer.sign(kPackage, kComment), kPackage, "http://127.0.0.1:1/setup.msi",
         "launcher update: the update's address http://127.0.0.1:1/setup.msi is not an https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.signature, c.body, "windows-x86_64", c.url);
        EXPECT_EQ(install_text(), c.text);
        expect_nothing_done();
    }

    // A download that fails.
    offer(signer.sign(kPackage, kComment));
    server.on("/files/setup.msi", test::Reply{.status = 404});
    EXPECT_EQ(install_text(), "launcher update: Download request failed with status: 404");
    expect_nothing_done();

    // Without the system's installer nothing is downloaded.
    const std::size_t downloads = server.count("/files/setup.msi");
    auto none = install_update(ctx, "0.8.0", {.executable = {}, .args = {}, .installer = {}, .quit = {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(launch_error_text(none.error()),
              "launcher update: the system's Windows Installer (msiexec.exe) cannot be found");
    EXPECT_EQ(server.count("/files/setup.msi"), downloads);
    expect_nothing_done();
}

TEST_F(UpdateWindows, ARecordedPatchRefusesTheInstallFirst) {
    offer(signer.sign(kPackage, kComment));
    State patched;
    patched.active_patch = ActivePatch{};
    ASSERT_TRUE(save_state(ctx.folders, patched));
    EXPECT_EQ(install_text(),
              "Your game install is still patched from a session that has not finished. Restart the launcher so it "
              "can restore the install, then update.");
    EXPECT_EQ(server.count("/update/latest.json"), 0u);
    expect_nothing_done();
}

TEST(RunningLauncher, UsesTheSystemFoldersInstaller) {
    const InstallTarget self = running_launcher();
    EXPECT_EQ(self.executable.extension(), ".exe");
    ASSERT_FALSE(self.installer.empty());
    EXPECT_TRUE(fs::exists(self.installer)) << self.installer;
    EXPECT_TRUE(self.installer.is_absolute());
}

}  // namespace
}  // namespace cvh::update
