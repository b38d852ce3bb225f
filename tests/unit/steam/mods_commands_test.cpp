#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include "steam/commands.hpp"
#include "fake_platform.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

extern char** environ;

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TestServer;

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The fixtures empty PATH; openssl is found in the system's own folder.
    if (::posix_spawn(&pid, "/usr/bin/openssl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Serves a manifest signed with an Ed25519 key that the openssl command makes, and a
// context that trusts the loopback server and the key.
struct SignedServer {
    TestServer server;  // first: it makes its certificates with openssl from PATH
    testing::TempHome home;
    Context ctx = home.context();
    fs::path key = home.home() / "signer.pem";

    SignedServer() {
        EXPECT_TRUE(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}));
        fs::path der = home.home() / "signer.pub.der";
        EXPECT_TRUE(run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string()}));
        std::string spki = testing::read_text(der);
        static constexpr char hex[] = "0123456789abcdef";
        for (unsigned char c : spki.substr(spki.size() - 32)) {  // the raw key ends the SPKI
            ctx.deployment.manifest_key_hex += hex[c >> 4];
            ctx.deployment.manifest_key_hex += hex[c & 15];
        }
        ctx.deployment.update_server = server.origin();
        ctx.deployment.extra_ca = TestServer::ca_file();
        ctx.timings.download_connect_timeout = std::chrono::milliseconds(2000);
        ctx.timings.download_read_timeout = std::chrono::milliseconds(500);
        ctx.timings.fetch_retry_pause = std::chrono::milliseconds(10);
    }

    void serve(const std::string& workshop_fields) {
        std::string manifest =
            R"({"schema":1,"build":5,"builtAgainstJarSha256":")" + std::string(64, 'a') +
            R"(","classReleaseTarget":17,"server":{"host":"h","connectPort":1,"queryPort":2,"name":"n"},)"
            R"("requiredServerBuild":1,"files":[])" +
            workshop_fields + "}";
        fs::path in = home.home() / "manifest.json", out = home.home() / "manifest.sig";
        testing::write_text(in, manifest);
        EXPECT_TRUE(run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", in.string(), "-out",
                         out.string()}));
        server.on("/release/manifest.json", Reply{.body = manifest});
        server.on("/release/manifest.json.sig", Reply{.body = testing::read_text(out)});
    }
};

TEST(ModsCommands, ReportAndCollectionFromTheVerifiedManifest) {
    SignedServer s;
    auto steam = testing::make_steam_dir(s.home.home());
    testing::add_workshop_folder(steam, "111", 2048);
    s.serve(R"(,"mods":[{"id":"111","name":"Alpha","timeUpdated":1700000000},["222","Beta"]],)"
            R"("collectionId":"900","collectionName":"Pack","collectionMods":[{"id":"111","name":"Alpha"}])");

    auto report = mods_report(s.ctx);
    ASSERT_TRUE(report.has_value()) << launch_error_text(report.error());
    EXPECT_EQ((*report)["total"], 3);
    EXPECT_EQ((*report)["installed"], 2);
    EXPECT_EQ((*report)["missing"], 1);
    EXPECT_EQ((*report)["collectionUrl"], "https://steamcommunity.com/sharedfiles/filedetails/?id=900");
    EXPECT_EQ((*report)["requirements"][0]["name"], "Pack");
    EXPECT_EQ((*report)["requirements"][2]["missingNames"], Json::array({"Beta"}));
    EXPECT_EQ((*report)["mods"][1]["sizeBytes"], 2048);

    auto platform = std::make_shared<testing::FakePlatform>();
    s.ctx.platform = platform;
    ASSERT_TRUE(mods_open_collection(s.ctx).has_value());
    EXPECT_EQ(platform->uris(), std::vector<std::string>{
                          "steam://openurl/https://steamcommunity.com/sharedfiles/filedetails/?id=900"});
}

TEST(ModsCommands, ManifestFailuresRejectWithTheirText) {
    SignedServer s;
    s.serve("");
    auto none = mods_open_collection(s.ctx);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(launch_error_text(none.error()), "No Workshop collection is set for this server yet.");

    s.server.on("/release/manifest.json.sig", Reply{.body = std::string(64, '\0')});
    auto bad = mods_report(s.ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(launch_error_text(bad.error()), "Payload signature check failed. Refusing to install unverified code.");
}

}  // namespace
}  // namespace cvh::steam
