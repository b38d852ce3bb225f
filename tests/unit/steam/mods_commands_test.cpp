/*
 * Runs the Workshop mod report and the command that opens the collection page through a real
 * download and signature check. SignedServer ties the parts together: its constructor puts the
 * public key, the server's origin and the CA file into the context, and serve() publishes a
 * manifest with a matching signature. A test calls serve() before it runs a command, because the
 * fixture sets up no release replies by itself. Failures come back as error values, whose text the
 * tests compare.
 */
#include <gtest/gtest.h>

#include "steam/commands.hpp"
#include "fake_platform.hpp"
#include "openssl_signer.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TestServer;

// Serves a manifest signed with an Ed25519 key that the openssl command makes, and a
// context that trusts the loopback server and the key.
struct SignedServer {
    TestServer server;  // first: it makes its certificates with openssl from PATH
    testing::TempHome home;
    Context ctx = home.context();
    testing::OpensslSigner signer;

    SignedServer() {
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a
        // constructor. A signer that failed is reported and the test still runs on.
        EXPECT_TRUE(signer.ok());
        ctx.deployment.manifest_key_hex = signer.public_hex();
        ctx.deployment.update_server = server.origin();
        ctx.deployment.extra_ca = TestServer::ca_file();
        ctx.timings.download_connect_timeout = std::chrono::seconds(30);
        ctx.timings.download_read_timeout = std::chrono::milliseconds(500);
        ctx.timings.fetch_retry_pause = std::chrono::milliseconds(10);
    }

    // The fields are pasted in as raw JSON after "files":[], so they must be empty or start with a
    // comma.
    void serve(const std::string& workshop_fields) {
        std::string manifest =
            R"({"schema":1,"build":5,"builtAgainstJarSha256":")" + std::string(64, 'a') +
            R"(","classReleaseTarget":17,"server":{"host":"h","connectPort":1,"queryPort":2,"name":"n"},)"
            R"("requiredServerBuild":1,"files":[])" +
            workshop_fields + "}";
        const std::string sig = signer.sign(manifest);
        EXPECT_FALSE(sig.empty());
        server.on("/release/manifest.json", Reply{.body = manifest});
        server.on("/release/manifest.json.sig", Reply{.body = sig});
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
    EXPECT_EQ((*report)["total"], 2);  // Alpha, in both lists, is one mod
    EXPECT_EQ((*report)["installed"], 1);
    EXPECT_EQ((*report)["missing"], 1);
    EXPECT_EQ((*report)["collectionUrl"], "https://steamcommunity.com/sharedfiles/filedetails/?id=900");
    EXPECT_EQ((*report)["requirements"][0]["name"], "Pack");
    EXPECT_EQ((*report)["requirements"][2]["missingNames"], Json::array({"Beta"}));
    // The manifest lists Alpha first, but its 2048-byte folder shows up at index 1, so the report
    // does not keep the manifest's order.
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

    // Replaces the signature alone. The manifest body stays as served above, so the refusal comes
    // from the signature check and not from the contents.
    s.server.on("/release/manifest.json.sig", Reply{.body = std::string(64, '\0')});
    auto bad = mods_report(s.ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(launch_error_text(bad.error()), "Payload signature check failed. Refusing to install unverified code.");
}

}  // namespace
}  // namespace cvh::steam
