/*
 * Tests the path from a signed manifest on a loopback server to the build record kept on disk,
 * plus the links that are read from the manifest and opened. The fixture gives each test its own
 * folder and signing key; context() ties both to a server, and serve() publishes a manifest with
 * its signature. The expected order is download, signature check, parsing, then the rollback
 * guard, so a failure at an earlier step must leave the record untouched. Guard tests call
 * check_rollback_guard directly, and threaded tests cover both the record and the sharing of one
 * fetch between callers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "payload/links.hpp"
#include "payload/verified_manifest.hpp"
#include "count_down.hpp"
#include "fake_platform.hpp"
#include "test_context.hpp"
#include "test_files.hpp"
#include "test_server.hpp"

namespace cvh::payload {
namespace {

using test::Reply;
using test::TestServer;
using testing::read_bytes;
using testing::write_bytes;

const std::string kBadSignature = "Payload signature check failed. Refusing to install unverified code.";

// `extra` is spliced in after the files array and before the closing brace, so it must start with
// a comma, as in `,"links":{...}`. The 64 letters only fill the place of a SHA-256 in hex.
std::string manifest_json(std::uint64_t build, const std::string& extra = "") {
    return R"({"schema":1,"build":)" + std::to_string(build) + R"(,"builtAgainstJarSha256":")" +
           std::string(64, 'a') +
           R"(","classReleaseTarget":17,"server":{"host":"h","connectPort":1,"queryPort":2,"name":"n"},)"
           R"("requiredServerBuild":1,"files":[])" +
           extra + "}";
}

// This is the exact text the guard writes, with its two-space indent and no line break at the end.
// Tests compare whole files with it, so a change of layout in the writer fails them.
std::string guard_file(std::uint64_t build) {
    return "{\n  \"highestSeenBuild\": " + std::to_string(build) + "\n}";
}

// A data folder of its own and an openssl-made signing key.
class VerifiedManifest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set here; the folder is not created, so a test starts without a record.
        folders_.data = dir_.path() / "CorvanthLauncher";
        ASSERT_TRUE(signer_.ok());
    }
    Context context(const TestServer& server) {
        Context ctx = testing::loopback_context(server);
        // The record is written below these folders, so pointing them into dir_ keeps a test away
        // from the real data folder and from other tests.
        ctx.folders = folders_;
        // The key must be the one signer_ signs with; otherwise even a correctly served manifest
        // would be refused.
        ctx.deployment.manifest_key_hex = signer_.public_hex();
        return ctx;
    }
    // Serves `manifest` with its signature (or `signature` as given).
    void serve(TestServer& server, const std::string& manifest, std::optional<std::string> signature = {}) {
        server.on("/release/manifest.json", Reply{.body = manifest});
        server.on("/release/manifest.json.sig", Reply{.body = signature ? *signature : signer_.sign(manifest)});
    }
    // The path is spelled out here instead of taken from highest_build_path, so that the first
    // test can compare the two and notice if the record moves.
    std::filesystem::path guard() const { return dir_.path() / "CorvanthLauncher" / "security" / "highest-build.json"; }

    testing::TempDir dir_;
    testing::OpensslSigner signer_;
    Folders folders_;
};

TEST_F(VerifiedManifest, AcceptsASignedManifestAndRecordsItsBuild) {
    TestServer server;
    serve(server, manifest_json(43));
    auto ctx = context(server);
    EXPECT_EQ(default_manifest_url(ctx), server.url("/release/manifest.json"));
    EXPECT_EQ(highest_build_path(folders_), guard());
    auto m = fetch_verified_manifest(ctx);
    ASSERT_TRUE(m) << launch_error_text(m.error());
    EXPECT_EQ(m->build, 43u);
    // The fetch itself records the build; no separate call to the guard is needed.
    EXPECT_EQ(read_bytes(guard()), guard_file(43));
    // Nothing is cached: a second call downloads both again.
    ASSERT_TRUE(fetch_verified_manifest(ctx));
    EXPECT_EQ(server.count("/release/manifest.json"), 2u);
    EXPECT_EQ(server.count("/release/manifest.json.sig"), 2u);
}

TEST_F(VerifiedManifest, RefusesWhatTheSignatureDoesNotCover) {
    TestServer server;
    auto ctx = context(server);
    const std::string manifest = manifest_json(43);
    const std::string sig = signer_.sign(manifest);
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
    };
    // The first three rows spoil the signature's form (65, 63 and 128 bytes) and the last two the
    // message. A trailing space or another line ending leaves the JSON's meaning as it was, so
    // these rows show that the signature covers the bytes as served and not the parsed content.
    const std::vector<Case> cases = {
        {"65 bytes", manifest, sig + "\n"},
        {"63 bytes", manifest, sig.substr(0, 63)},
        {"hex text", manifest, testing::to_hex(sig)},
        {"white space added after signing", manifest + " ", sig},
        {"line ending changed after signing", manifest + "\r\n", signer_.sign(manifest + "\n")},
    };
    for (const auto& c : cases) {
        serve(server, c.served, c.signature);
        auto m = fetch_verified_manifest(ctx);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(launch_error_text(m.error()), kBadSignature) << c.name;
    }
    // None of the refused manifests may have recorded build 43.
    EXPECT_FALSE(std::filesystem::exists(guard()));
}

TEST_F(VerifiedManifest, MissingSignatureNamesTheSigUrl) {
    TestServer server;
    server.on("/release/manifest.json", Reply{.body = manifest_json(43)});
    auto m = fetch_verified_manifest(context(server));
    ASSERT_FALSE(m);
    EXPECT_EQ(launch_error_text(m.error()), server.url("/release/manifest.json.sig") + " returned 404");
    // The 404 is final: the signature is asked for once and not retried.
    EXPECT_EQ(server.count("/release/manifest.json.sig"), 1u);
}

TEST_F(VerifiedManifest, NetworkFaultComesBeforeAKeyFault) {
    TestServer server;
    auto ctx = context(server);
    // The key is broken from the start, but with nothing served yet the 404 must be what is
    // reported. Once both files are there, the same context gets as far as the key and fails on
    // its first character.
    ctx.deployment.manifest_key_hex = "zz";
    auto m = fetch_verified_manifest(ctx);
    ASSERT_FALSE(m);
    EXPECT_EQ(launch_error_text(m.error()), server.url("/release/manifest.json") + " returned 404");
    serve(server, manifest_json(43));
    m = fetch_verified_manifest(ctx);
    ASSERT_FALSE(m);
    EXPECT_EQ(launch_error_text(m.error()), "bad embedded public key: invalid character 'z' at position 0");
}

TEST_F(VerifiedManifest, SignedButInvalidManifestLeavesTheGuardAlone) {
    TestServer server;
    // The signature is good, so only the parser can refuse this. The missing record afterwards
    // shows that parsing comes before the guard.
    serve(server, R"({"schema":1})");
    auto m = fetch_verified_manifest(context(server));
    ASSERT_FALSE(m);
    EXPECT_TRUE(launch_error_text(m.error()).starts_with("manifest.json is not valid JSON: missing field `build`"))
        << launch_error_text(m.error());
    EXPECT_FALSE(std::filesystem::exists(guard()));
}

TEST_F(VerifiedManifest, RollbackThroughTheFetch) {
    TestServer server;
    // The record has to exist before the fetch: 41 is refused only because 42 has been seen, and
    // would be accepted in an empty folder.
    write_bytes(guard(), guard_file(42));
    serve(server, manifest_json(41));
    auto m = fetch_verified_manifest(context(server));
    ASSERT_FALSE(m);
    EXPECT_EQ(launch_error_text(m.error()),
              "The update server offered patch build 41, but this machine has already seen\nbuild 42. Updates never "
              "go backwards, so the launcher stopped rather than install\nolder code that a valid signature cannot "
              "prove is current.\nIf the real server was rolled back on purpose, the next update will carry a "
              "HIGHER\nbuild number and this will clear itself.");
    EXPECT_EQ(read_bytes(guard()), guard_file(42));
}

// Runs the guard alone through each state of the record. A record that cannot be understood counts
// as none: several such rows hold 99, which would refuse build 7 if it were read. A build equal to
// the record is accepted without touching the file, and a higher one replaces the whole text, so
// the "other" key of raw42 is gone after build 43. The array form [42] is read as 42, yet it is
// written back as an object.
TEST_F(VerifiedManifest, GuardTable) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::uint64_t build;
        bool accepted;
        std::optional<std::string> after;   // none: still no file
    };
    const std::string raw42 = R"({"other":[1,2],"highestSeenBuild":42})";
    const std::vector<Case> cases = {
        {"absent, build 0", std::nullopt, 0, true, std::nullopt},
        {"absent, build 7", std::nullopt, 7, true, guard_file(7)},
        {"empty", "", 7, true, guard_file(7)},
        {"garbage", "not json at all", 7, true, guard_file(7)},
        {"key missing", R"({"highest":99})", 7, true, guard_file(7)},
        {"key repeated", R"({"highestSeenBuild":99,"highestSeenBuild":99})", 7, true, guard_file(7)},
        {"string value", R"({"highestSeenBuild":"99"})", 7, true, guard_file(7)},
        {"negative", R"({"highestSeenBuild":-1})", 7, true, guard_file(7)},
        {"trailing bytes", R"({"highestSeenBuild":99} x)", 7, true, guard_file(7)},
        {"equal, kept as written", raw42, 42, true, raw42},
        {"lower", raw42, 41, false, raw42},
        {"higher", raw42, 43, true, guard_file(43)},
        {"array form, lower", "[42]", 41, false, "[42]"},
        {"array form, higher", "[42]", 50, true, guard_file(50)},
        {"zero recorded, build 0", guard_file(0), 0, true, guard_file(0)},
    };
    for (const auto& c : cases) {
        // Each row starts without the security folder; otherwise the record of the row before
        // would decide the answer, and the "absent" rows would not be absent.
        std::filesystem::remove_all(guard().parent_path());
        if (c.before) write_bytes(guard(), *c.before);
        auto r = check_rollback_guard(folders_, c.build);
        EXPECT_EQ(r.has_value(), c.accepted) << c.name;
        if (!r) {
            // The caller gets a typed error with both numbers. Both refusing rows offer 41 against
            // a recorded 42, which is why `seen` can be a constant here.
            const auto* rb = std::get_if<err::BuildRollback>(&r.error());
            ASSERT_NE(rb, nullptr) << c.name;
            EXPECT_EQ(rb->offered, c.build);
            EXPECT_EQ(rb->seen, 42u);
        }
        if (c.after) {
            EXPECT_EQ(read_bytes(guard()), *c.after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(guard())) << c.name;
        }
        // Only the record itself is ever left in the folder (no temporary siblings).
        if (std::filesystem::exists(guard().parent_path())) {
            for (const auto& e : std::filesystem::directory_iterator(guard().parent_path()))
                EXPECT_EQ(e.path().filename(), "highest-build.json") << c.name;
        }
    }
}

TEST_F(VerifiedManifest, EqualBuildDoesNotRewriteTheRecord) {
    write_bytes(guard(), guard_file(42));
    const auto before = std::filesystem::last_write_time(guard());
    // Without the pause, a rewrite could fall within the same tick of the file system's clock and
    // go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(check_rollback_guard(folders_, 42));
    // A rewrite (a new file renamed over the record) would carry a later time.
    EXPECT_EQ(std::filesystem::last_write_time(guard()), before);
}

TEST_F(VerifiedManifest, UnwritableRecordFailsOnlyWhenTheBuildRises) {
    // The security folder's place is taken by a file, so the record can be neither read nor written.
    write_bytes(dir_.path() / "CorvanthLauncher" / "security", "in the way");
    auto r = check_rollback_guard(folders_, 5);
    // Build 5 is above the missing record and has to be stored, so the failed write becomes the
    // caller's error instead of being passed over.
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error())) << launch_error_text(r.error());
    // Build 0 does not rise above "nothing seen", so nothing has to be written and the blocked
    // folder does not matter.
    EXPECT_TRUE(check_rollback_guard(folders_, 0));
}

TEST_F(VerifiedManifest, ConcurrentFetchesNeverLowerTheRecord) {
    // The fault looked for is a lost update: the thread with 43 reads 42, the other stores 44, and
    // then 43 is written over it. Many rounds give that order a chance to happen. The results are
    // dropped because build 43 may rightly be accepted or refused, depending on who comes first;
    // only the final 44 is certain.
    for (int round = 0; round < 50; ++round) {
        std::filesystem::remove_all(guard().parent_path());
        write_bytes(guard(), guard_file(42));
        // Both threads spin on this flag, so they enter the guard at nearly the same moment
        // despite the time it takes to start a thread.
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) {
            }
            (void)check_rollback_guard(folders_, 43);
        });
        std::thread b([&] {
            while (!go) {
            }
            (void)check_rollback_guard(folders_, 44);
        });
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(read_bytes(guard()), guard_file(44)) << "round " << round;
    }
    // And through the whole fetch, from two servers offering 43 and 44.
    TestServer s43, s44;
    serve(s43, manifest_json(43));
    serve(s44, manifest_json(44));
    for (int round = 0; round < 5; ++round) {
        // There is no record at all here, so both builds count as new and the first writer also
        // has to create the folder.
        std::filesystem::remove_all(guard().parent_path());
        // The contexts name different servers but share folders_, so both fetches compete for the
        // same record.
        auto c43 = context(s43);
        auto c44 = context(s44);
        std::thread a([&] { (void)fetch_verified_manifest(c43); });
        std::thread b([&] { (void)fetch_verified_manifest(c44); });
        a.join();
        b.join();
        ASSERT_EQ(read_bytes(guard()), guard_file(44)) << "round " << round;
    }
}

TEST_F(VerifiedManifest, ConcurrentCallersShareOneFetchAndItsAnswer) {
    using namespace std::chrono_literals;
    constexpr int kCallers = 8;
    struct Case {
        const char* name;
        bool signed_manifest;  // false: no signature is served
    };
    for (const Case c : {Case{"verified", true}, Case{"missing signature", false}}) {
        TestServer server;
        const std::string manifest = manifest_json(43);
        // The head waits long enough for every caller to find the first fetch under way.
        server.on("/release/manifest.json", Reply{.body = manifest, .head_delay = 500ms});
        if (c.signed_manifest) server.on("/release/manifest.json.sig", Reply{.body = signer_.sign(manifest)});
        auto ctx = context(server);
        ctx.timings.download_read_timeout = 10s;

        // Holds each thread back until all eight have arrived, so the calls overlap during the 500
        // ms in which the server withholds its answer.
        cvh::testing::CountDown start(kCallers);
        // Each thread writes only its own slot and the vector is never resized, so no lock is
        // needed; the slots are read after the joins. An empty slot would mean that a caller
        // stored no answer.
        std::vector<std::optional<Result<Manifest>>> answers(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = fetch_verified_manifest(ctx);
            });
        for (auto& t : callers) t.join();

        // Eight calls but one request for each file: the later callers waited for the first fetch.
        // In the second case they share its failure in the same way.
        EXPECT_EQ(server.count("/release/manifest.json"), 1u) << c.name;
        EXPECT_EQ(server.count("/release/manifest.json.sig"), 1u) << c.name;
        for (const auto& a : answers) {
            ASSERT_TRUE(a.has_value());
            if (c.signed_manifest) {
                ASSERT_TRUE(*a) << c.name << ": " << launch_error_text(a->error());
                EXPECT_EQ((*a)->build, 43u);
            } else {
                ASSERT_FALSE(*a) << c.name;
                EXPECT_EQ(launch_error_text(a->error()), server.url("/release/manifest.json.sig") + " returned 404");
            }
        }
        // Once the shared fetch has ended, the next call asks the server again.
        (void)fetch_verified_manifest(ctx);
        EXPECT_EQ(server.count("/release/manifest.json"), 2u) << c.name;
    }
}

TEST_F(VerifiedManifest, LinksAnswerTheFourKeysInOrder) {
    TestServer server;
    auto ctx = context(server);
    struct Case {
        std::string extra;
        std::string answer;
    };
    // The answer has the same four keys in the same order whatever the manifest says. Links that
    // are missing become empty strings, and the third row lists its keys in reverse to show that
    // the manifest's order does not carry over.
    const std::vector<Case> cases = {
        {"", R"({"discord":"","website":"","tiktok":"","youtube":""})"},
        {R"(,"links":{"discord":"https://d"})", R"({"discord":"https://d","website":"","tiktok":"","youtube":""})"},
        {R"(,"links":{"youtube":"y","tiktok":"t","website":"w","discord":"d"})",
         R"({"discord":"d","website":"w","tiktok":"t","youtube":"y"})"},
    };
    for (const auto& c : cases) {
        // The build stays at 1 in each row, so the rollback guard accepts every manifest after the
        // first as equal.
        serve(server, manifest_json(1, c.extra));
        auto j = links(ctx);
        ASSERT_TRUE(j) << launch_error_text(j.error());
        EXPECT_EQ(j->dump(), c.answer);
    }
    // Links come from a verified manifest only: with a signature of the right length that does not
    // match, the call fails instead of answering with empty links.
    serve(server, manifest_json(1), std::string(64, '\0'));
    auto bad = links(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(launch_error_text(bad.error()), kBadSignature);
}

TEST(OpenLink, OnlyPlainWebAddressesReachTheOpener) {
    auto platform = std::make_shared<cvh::testing::FakePlatform>();
    Context ctx;
    ctx.platform = platform;
    for (const char* ok : {"https://corvanth.example/x?y=1", "http://a", "http://", "https://"}) {
        auto r = open_link(ctx, ok);
        ASSERT_TRUE(r) << ok;
        EXPECT_TRUE(r->is_null());
    }
    const std::vector<std::string> opened{"https://corvanth.example/x?y=1", "http://a", "http://", "https://"};
    EXPECT_EQ(platform->uris(), opened);
    for (const char* refused : {"HTTPS://a", "Http://a", " https://a", "mailto:a@b", "file:///etc/passwd",
                                "steam://openurl/https://a", "", "https:/a", "javascript:alert(1)"}) {
        auto r = open_link(ctx, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(launch_error_text(r.error()), "refusing to open a non-web link");
    }
    EXPECT_EQ(platform->uris(), opened) << "nothing refused reached the opener";

    // From here on the opener itself fails. Its error text must follow the "could not open link: "
    // prefix, which tells this apart from a refusal.
    platform->set_open_answer(fail(error_from_errno(ENOENT)));
    auto r = open_link(ctx, "https://a");
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), "could not open link: " + launch_error_text(error_from_errno(ENOENT)));
}

}  // namespace
}  // namespace cvh::payload
