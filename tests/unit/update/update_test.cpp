// The self-update against a loopback HTTPS server, with releases signed by Debian's
// minisign under a key pair made for the test run.
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "core/state.hpp"
#include "fake_platform.hpp"
#include "minisign_signer.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"
#include "update/commands.hpp"
#include "update/updater.hpp"

namespace cvh::update {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// The version passed as the running launcher's. The feed's usual 0.9.1 is newer than this, and
// tests offer 0.8.0 or less when nothing should be installed.
constexpr std::string_view kVersion = "0.8.0";
// The two launchers differ in content, so reading the file back shows which one is in place.
const std::string kOldLauncher = "#!/bin/sh\necho old launcher\n";
const std::string kNewLauncher = "#!/bin/sh\necho new launcher 0.9.1\n";
constexpr std::string_view kReadOnlyText =
    "The launcher could not replace itself because it is running from a read-only location -- usually the disk "
    "image it was downloaded in. Move it to your Applications folder and open it from there, then try again.";

using testing::base64;
// The output starts as long as the input, which is more than enough because four base64 characters
// hold at most three bytes, and is then cut to the length libsodium reports. No characters are set
// to be ignored, so a line break within the text counts as a fault.
std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
}

// ASSERT_EQ leaves only this function. The test is marked as failed, but the caller goes on with
// its next statement.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A minisign key pair in its own folder.
struct Signer {
    fs::path dir;
    explicit Signer(fs::path d) : dir(std::move(d)) {
        fs::create_directories(dir);
        // -W makes a key without a password, so that later signing never waits for input. The
        // single quotes keep a path with spaces together for the shell, which also means that a
        // path must not contain a single quote.
        run(fmt::format("{} -G -W -p '{}' -s '{}' >/dev/null", CVH_MINISIGN, (dir / "key.pub").string(),
                        (dir / "key.sec").string()));
    }
    // The whole key file is encoded, its comment line included, and not just the key line.
    std::string public_key_b64() const { return base64(read_text(dir / "key.pub")); }
    // The .minisig file of `bytes` with `comment` as its trusted comment, as the feed
    // carries it (base64 of the whole file).
    std::string sign(std::string_view bytes, std::string_view comment = "cvh-launcher 0.9.1",
                     bool legacy = false) const {
        // The file names are reused, so each call overwrites the release and signature of the one
        // before. Earlier results stay usable because the signature is returned as text.
        const fs::path file = dir / "release.bin";
        write_text(file, bytes);
        // With -l minisign signs the file's bytes directly, the older format; without it, a hash
        // of them. The comment is placed between single quotes in a shell command and so must not
        // contain one.
        run(fmt::format("{} -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null", CVH_MINISIGN, legacy ? "-l" : "",
                        (dir / "key.sec").string(), file.string(), (dir / "release.sig").string(), comment));
        return base64(read_text(dir / "release.sig"));
    }
};

// Splits without the line breaks. A break at the very end adds no empty last entry, so "a\nb\n"
// gives two lines, and a last line without a break is still returned.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}
// Undoes lines() for a text that ends in a line break, which lets a test change one line of a
// signature file and put the rest back unchanged.
std::string join(const std::vector<std::string>& l) {
    std::string out;
    for (const auto& s : l) out += s + "\n";
    return out;
}

// Each test gets its own home, server, key pair and installed launcher. Member order matters: the
// paths and the signer are built from home, and ctx reads platform, server and signer while it is
// initialised, so those have to stay above it.
struct Update : ::testing::Test {
    TempHome home;
    // ctx holds its own pointer to the same object. A test that wants an empty record has to
    // replace both, or the launcher would go on using the old platform while the test reads the
    // new one.
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    test::TestServer server;
    Signer signer{home.home() / "keys"};
    fs::path app_dir = home.home() / "opt" / "cvh";
    fs::path exe = app_dir / "cvh-launcher";
    int quits = 0;
    // Points the updater at the test server, with the key that signs the test releases and the
    // certificate authority that makes the server's HTTPS acceptable. The one millisecond pause
    // keeps retried fetches from slowing the failure tests.
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        c.deployment.update_server = server.origin();
        c.deployment.updater_key_b64 = signer.public_key_b64();
        c.deployment.extra_ca = test::TestServer::ca_file();
        c.timings.fetch_retry_pause = std::chrono::milliseconds(1);
        return c;
    }();

    void SetUp() override {
        write_text(exe, kOldLauncher);
        // The mode is set explicitly so that the install test can tell whether the new file took
        // it over.
        fs::permissions(exe, fs::perms(0750));
    }
    InstallTarget target() {
        // The quit callback only counts, so the test process lives on after an installation. It
        // captures the fixture, so a target must not be used after its test has ended.
        return {.executable = exe, .args = {"--after-update"}, .quit = [this] { ++quits; }};
    }
    // Publishes a feed and the file it names, replacing what an earlier call put at the same
    // addresses. The feed's version, the signature and the file's bytes are independent, so a test
    // can make any one of them disagree with the others.
    void offer(const std::string& signature, std::string version = "0.9.1", std::string body = kNewLauncher) {
        nlohmann::ordered_json feed = {
            {"version", version},
            {"notes", "Fixes."},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("/files/cvh-launcher-0.9.1")}, {"signature", signature}}}}},
        };
        server.on("/update/latest.json", {.body = feed.dump()});
        server.on("/files/cvh-launcher-0.9.1", {.body = std::move(body)});
    }
    // Nothing was installed or started: the old launcher stands alone in its folder.
    void expect_untouched() {
        EXPECT_EQ(read_text(exe), kOldLauncher);
        // A count of one also rules out a temporary file left beside the launcher after a refused
        // installation.
        EXPECT_EQ(std::distance(fs::directory_iterator(app_dir), fs::directory_iterator()), 1);
        EXPECT_TRUE(platform->spawns().empty());
        EXPECT_EQ(quits, 0);
    }
    // Folds success and failure into one string, so a table can hold either as its expected
    // result.
    std::string install_text() {
        auto r = install_update(ctx, kVersion, target());
        return r ? std::string("installed") : launch_error_text(r.error());
    }
};

// Both signature formats must lead to the same end: file replaced, mode kept, no sibling left, one
// start with the given arguments and one quit.
TEST_F(Update, SignedReleaseReplacesTheLauncherKeepsItsModeAndStartsItAgain) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // The first round has replaced the launcher, recorded a start and counted a quit, so all
        // of that is reset before the second.
        write_text(exe, kOldLauncher);
        fs::permissions(exe, fs::perms(0750));
        platform = std::make_shared<FakePlatform>();
        ctx.platform = platform;
        quits = 0;
        offer(signer.sign(kNewLauncher, "cvh-launcher 0.9.1", legacy));

        ASSERT_EQ(install_text(), "installed");
        EXPECT_EQ(read_text(exe), kNewLauncher);
        EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));
        EXPECT_EQ(std::distance(fs::directory_iterator(app_dir), fs::directory_iterator()), 1) << "no sibling left";
        ASSERT_EQ(platform->spawns().size(), 1u);
        EXPECT_EQ(platform->spawns()[0].program, exe);
        EXPECT_EQ(platform->spawns()[0].args, std::vector<std::string>{"--after-update"});
        EXPECT_EQ(quits, 1);
    }
    const auto downloads = server.requests("/files/cvh-launcher-0.9.1");
    // Guards back() below, which needs at least one recorded request.
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().values("Accept"), std::vector<std::string>{"application/octet-stream"});
}

TEST_F(Update, TheExitHookRunsAfterTheCheckAndBeforeTheSwap) {
    offer(signer.sign(kNewLauncher));
    std::vector<std::string> seen;
    // The hook notes what the launcher file holds at the moment it runs. A single entry with the
    // old content therefore proves two things, that it ran once and that it ran before the swap.
    auto updater = Updater::build(ctx, std::string(kVersion), [&] { seen.push_back(read_text(exe)); });
    ASSERT_TRUE(updater.has_value());
    auto release = updater->check();
    // Both layers are tested, since the check can fail or can succeed without a release.
    ASSERT_TRUE(release && *release);
    ASSERT_TRUE(updater->download_and_install(**release, target()));
    EXPECT_EQ(seen, std::vector<std::string>{kOldLauncher});

    // A refused download never reaches the hook.
    seen.clear();
    // The signature belongs to the untouched bytes, so the check still offers the release and only
    // the installation can notice the difference.
    offer(signer.sign(kNewLauncher), "0.9.1", kNewLauncher + "tampered");
    EXPECT_FALSE(updater->download_and_install(**updater->check(), target()));
    EXPECT_TRUE(seen.empty());
}

// Each case breaks one thing and expects the text for that fault, so a release refused for the
// wrong reason also fails. The launcher is not reset between rounds, because every round must
// leave it as it was.
TEST_F(Update, UnverifiedReleasesAreNeverInstalled) {
    const std::string good = signer.sign(kNewLauncher);
    const auto sig_lines = lines(unbase64(good));
    // A minisign signature file has four lines: a comment, the signature, the trusted comment and
    // the global signature. The edits below index into them.
    ASSERT_EQ(sig_lines.size(), 4u);

    auto flipped = sig_lines;  // one bit of the file's signature
    std::string raw = unbase64(flipped[1]);
    // Byte 40 lies past the two bytes that name the algorithm and the eight of the key id. A
    // change among the key id's bytes would be reported as another key instead of a signature that
    // does not match.
    raw[40] = static_cast<char>(raw[40] ^ 0x01);
    flipped[1] = base64(raw);

    auto recommented = sig_lines;  // a trusted comment the key never signed
    // The file's own signature still matches here. What has to catch the change is the global
    // signature, which covers the trusted comment as well.
    recommented[2] = "trusted comment: cvh-launcher 9.9.9";

    // Has its own folder, so that making this pair does not touch the first signer's key files.
    Signer other(home.home() / "other-keys");

    struct Case {
        const char* name;
        std::string signature;
        std::string body;
        std::string text;
    } cases[] = {
        {"tampered file", good, kNewLauncher + "x", "launcher update: the update's signature does not match the file"},
        {"tampered signature", base64(join(flipped)), kNewLauncher,
         "launcher update: the update's signature does not match the file"},
        {"another key", other.sign(kNewLauncher), kNewLauncher, "launcher update: the update was signed by another key"},
        {"tampered trusted comment", base64(join(recommented)), kNewLauncher,
         "launcher update: the update's trusted comment does not match its signature"},
        {"no signature file", base64("not a signature"), kNewLauncher,
         "launcher update: the update's signature is not a minisign signature: it needs a comment, a signature, a "
         "trusted comment and a global signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.signature, "0.9.1", c.body);
        EXPECT_EQ(install_text(), c.text);
        expect_untouched();
    }
}

// The version a release's signature names is the one that is installed: a file signed for
// another release (an old one served again under a newer number) is refused before
// anything is written.
TEST_F(Update, TheSignedVersionMustBeTheOfferedOneAndNewer) {
    struct Case {
        const char* comment;
        // What the feed claims, as opposed to the version in the signed comment. A signed version
        // that is higher is refused just like a lower one, and so is a pre-release of the offered
        // version. The comparison is by version and not by text: "v0.9.1+build.7" counts as 0.9.1.
        const char* feed_version;
        std::string text;
    } cases[] = {
        {"cvh-launcher 0.7.0", "0.9.1",
         "launcher update: the update is signed as version 0.7.0, but the feed offers it as 0.9.1"},
        {"cvh-launcher 0.9.2", "0.9.1",
         "launcher update: the update is signed as version 0.9.2, but the feed offers it as 0.9.1"},
        {"cvh-launcher 0.9.1-rc.1", "0.9.1",
         "launcher update: the update is signed as version 0.9.1-rc.1, but the feed offers it as 0.9.1"},
        {"timestamp:1764590400 file:cvh-launcher-0.9.1 hashed", "0.9.1",
         "launcher update: the update's signature names no launcher version (its trusted comment must begin "
         "\"cvh-launcher <version>\")"},
        {"cvh-launcher 0.9.1", "0.9.1", "installed"},
        {"cvh-launcher v0.9.1+build.7 linux-x86_64 stable", "0.9.1", "installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Two of the cases do install, so each round starts again from the old launcher and empty
        // records.
        write_text(exe, kOldLauncher);
        platform = std::make_shared<FakePlatform>();
        ctx.platform = platform;
        quits = 0;
        offer(signer.sign(kNewLauncher, c.comment), c.feed_version);
        EXPECT_EQ(install_text(), c.text);
        if (c.text == "installed") EXPECT_EQ(read_text(exe), kNewLauncher);
        else expect_untouched();
    }

    // A release handed over directly is held to the running launcher's version too.
    auto updater = Updater::build(ctx, std::string(kVersion));
    ASSERT_TRUE(updater.has_value());
    write_text(exe, kOldLauncher);
    platform = std::make_shared<FakePlatform>();
    ctx.platform = platform;
    quits = 0;
    // Signed and offered version are equal, and the server still has the bytes this signature
    // covers from the last round. That leaves the comparison with the running 0.8.0 as the only
    // ground for refusal.
    const Release same{.version = "0.8.0", .url = server.url("/files/cvh-launcher-0.9.1"),
                       .signature = signer.sign(kNewLauncher, "cvh-launcher 0.8.0")};
    auto installed = updater->download_and_install(same, target());
    ASSERT_FALSE(installed);
    // There is no "launcher update: " before this text, since the updater is called directly and
    // not through install_update.
    EXPECT_EQ(launch_error_text(installed.error()),
              "the update is signed as version 0.8.0, which is not newer than this launcher (0.8.0)");
    expect_untouched();
}

// The comment must begin with the exact lower-case name, then one single space, then a complete
// semantic version that ends at a space, a tab or the end of the text. That is why two spaces or a
// trailing "x" give no version. The version comes back as written, with its "v" and build data.
TEST(SignedReleaseVersion, OnlyTheNamedFormCounts) {
    struct Case {
        const char* comment;
        std::optional<std::string_view> version;
    } cases[] = {
        {"cvh-launcher 0.9.1", "0.9.1"},
        {"cvh-launcher 0.9.1 linux-x86_64", "0.9.1"},
        {"cvh-launcher 0.9.1\tsigned by the release team", "0.9.1"},
        {"cvh-launcher v1.0.0-rc.2+b5", "v1.0.0-rc.2+b5"},
        {"cvh-launcher  0.9.1", std::nullopt},
        {"cvh-launcher 0.9", std::nullopt},
        {"cvh-launcher 0.9.1x", std::nullopt},
        {"cvh-launcher-0.9.1", std::nullopt},
        {"file:cvh-launcher 0.9.1", std::nullopt},
        {"Cvh-launcher 0.9.1", std::nullopt},
        {"cvh-launcher", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(signed_release_version(c.comment), c.version);
    }
}

TEST_F(Update, CheckAnswersWhatTheFeedOffers) {
    offer(signer.sign(kNewLauncher));
    auto offered = check_for_update(ctx, kVersion);
    ASSERT_TRUE(offered.has_value()) << launch_error_text(offered.error());
    EXPECT_EQ(offered->dump(), R"({"available":true,"currentVersion":"0.8.0","version":"0.9.1","notes":"Fixes."})");

    // For an equal or older release the answer repeats the running version and leaves the notes
    // empty, so nothing of the feed's offer shows through.
    for (const char* version : {"0.8.0", "0.7.2"}) {
        offer(signer.sign(kNewLauncher), version);
        auto none = check_for_update(ctx, kVersion);
        ASSERT_TRUE(none.has_value());
        EXPECT_EQ(none->dump(), R"({"available":false,"currentVersion":"0.8.0","version":"0.8.0","notes":""})");
        EXPECT_EQ(install_text(), "No update is available.");
        // An installation without a newer release stops at the feed and does not fetch the file.
        EXPECT_EQ(server.count("/files/cvh-launcher-0.9.1"), 0u);
        expect_untouched();
    }
}

TEST_F(Update, FeedAndDownloadFaults) {
    // No feed at all.
    auto missing = check_for_update(ctx, kVersion);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(launch_error_text(missing.error()), fmt::format("launcher update: {} returned 404", server.url("/update/latest.json")));

    // A download that is not there, or announced beyond the limit.
    offer(signer.sign(kNewLauncher));
    server.on("/files/cvh-launcher-0.9.1", test::Reply{.status = 404});
    EXPECT_EQ(install_text(), "launcher update: Download request failed with status: 404");
    expect_untouched();
    // The body is small and correctly signed; only the announced length is one byte over the
    // limit. The refusal must therefore come from the announcement and not from counting what
    // arrives.
    server.on("/files/cvh-launcher-0.9.1", {.body = kNewLauncher, .content_length = kMaxDownloadBytes + 1});
    EXPECT_EQ(install_text(),
              fmt::format("launcher update: {} is larger than expected", server.url("/files/cvh-launcher-0.9.1")));
    expect_untouched();

    // Plain HTTP is refused for the feed and for the file it names.
    Context plain = ctx;
    // The expected error speaks of the address and not of a failed connection, so the scheme is
    // judged before anything is contacted.
    plain.deployment.update_server = "http://127.0.0.1:1";
    auto http_feed = check_for_update(plain, kVersion);
    ASSERT_FALSE(http_feed.has_value());
    EXPECT_EQ(launch_error_text(http_feed.error()),
              "launcher update: the update feed http://127.0.0.1:1/update/latest.json is not an https address");
    // Without a "platforms" object the top-level file is used, which is how the plain address
    // reaches the download step.
    nlohmann::json feed = {{"version", "0.9.1"}, {"url", "http://127.0.0.1:1/f"}, {"signature", signer.sign(kNewLauncher)}};
    server.on("/update/latest.json", {.body = feed.dump()});
    EXPECT_EQ(install_text(), "launcher update: the update's address http://127.0.0.1:1/f is not an https address");
    expect_untouched();

    // A key that is not a minisign public key.
    Context bad_key = ctx;
    // Well-formed base64 with a comment line and a key line, but "RWQ=" decodes to only two bytes
    // where 42 are needed.
    bad_key.deployment.updater_key_b64 = base64("untrusted comment: x\nRWQ=\n");
    auto keyless = check_for_update(bad_key, kVersion);
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(launch_error_text(keyless.error()),
              "launcher update: the updater's public key is not a minisign public key: the key line is not 42 bytes "
              "of base64");
}

// Runs through the reasons to refuse an installation one at a time. Each is cleared before the
// next is set up, so that every text can only come from its own cause.
TEST_F(Update, InstallIsRefusedWhileTheGameRunsIsPatchedOrAPlayRunHoldsIt) {
    offer(signer.sign(kNewLauncher));

    platform->set_processes({{42, {"ProjectZomboid64"}}});
    EXPECT_EQ(install_text(),
              "Quit Project Zomboid first. Updating the launcher now would leave your game install patched, because "
              "the installer stops the launcher before it can put things back.");
    // The running game is looked for before the feed is fetched, so a refused attempt costs no
    // request.
    EXPECT_EQ(server.count("/update/latest.json"), 0u) << "refused before any request";
    EXPECT_TRUE(check_for_update(ctx, kVersion).has_value()) << "checking still works";
    platform->set_processes({});
    expect_untouched();

    State patched;
    // A record with default contents is enough to block; compare the one below, whose game folder
    // cannot be reached.
    patched.active_patch = ActivePatch{};
    ASSERT_TRUE(save_state(ctx.folders, patched));
    EXPECT_EQ(install_text(),
              "Your game install is still patched from a session that has not finished. Restart the launcher so it "
              "can restore the install, then update.");
    expect_untouched();
    // Saves an empty state, so that the refusal in the next block can only come from the run flag.
    ASSERT_TRUE(save_state(ctx.folders, State{}));

    {
        // Holds the claim until the end of this block. The installation right after it succeeds,
        // which shows that leaving the block released it.
        auto flag = play::PlayRunFlag::claim(ctx.folders);
        ASSERT_TRUE(flag.has_value());
        EXPECT_EQ(install_text(), launch_error_text(play::play_run_active_error()));
        expect_untouched();
    }
    EXPECT_EQ(install_text(), "installed");

    // A patch whose game folder cannot be reached now waits in state.json for it; no
    // restart could put it back, so it does not hold the update.
    ActivePatch away;
    // This folder is never created, which is what makes the patch count as out of reach.
    away.json_path = home.home() / "unplugged" / "ProjectZomboid" / "ProjectZomboid64.json";
    away.backup_path = ctx.folders.backup() / "ProjectZomboid64.json";
    away.original_sha256 = std::string(64, '0');
    patched.active_patch = away;
    ASSERT_TRUE(save_state(ctx.folders, patched));
    EXPECT_EQ(install_text(), "installed");
    // The update must leave the record as it was, because it is what the launcher needs to restore
    // the game once its folder is back.
    EXPECT_EQ(load_state(ctx.folders).active_patch, away);
}

TEST_F(Update, ReadOnlyLocationGetsItsOwnText) {
    offer(signer.sign(kNewLauncher));
    // A read-only bind mount of the launcher's folder, seen by this thread alone: its own
    // mount namespace, so nothing else on the machine sees the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(app_dir.c_str(), app_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        // Making a private mount needs a privilege that many test machines do not give, so the
        // test is skipped there and does not fail.
        GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    }
    // Linux ignores the read-only flag when a bind mount is first made, so it takes this second
    // call, a remount, to apply it.
    ASSERT_EQ(::mount(nullptr, app_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(install_text(), kReadOnlyText);
    ::umount(app_dir.c_str());
    // Runs after the unmount, so it looks at the real folder again and not at the read-only view
    // of it.
    expect_untouched();
}

TEST_F(Update, ExitHookPutsAPatchedGameBackAndIgnoresEverythingElse) {
    restore_before_update_exit(ctx);  // nothing recorded: nothing happens

    const fs::path install = home.home() / "games" / "ProjectZomboid";
    const std::string original = "{\"vmArgs\": [\"-Xmx3072m\"], \"classpath\": [\"java/projectzomboid.jar\"]}\n";
    // The text is kept so that the restored file can be compared byte for byte, spacing and final
    // line break included.
    write_text(steam::game_json_path(install), original);
    fs::create_directories(ctx.folders.runtime());
    State state;
    ASSERT_TRUE(play::patch_game_json(ctx, state, install, 77));
    // Shows that the patch did change the file. Without this, the comparison after the restore
    // would also pass if neither step had done anything.
    ASSERT_NE(read_text(steam::game_json_path(install)), original);

    // Receives only the context and not the local state, so it has to find the patch in the state
    // saved on disk.
    restore_before_update_exit(ctx);
    EXPECT_EQ(read_text(steam::game_json_path(install)), original);
    // The record must go together with the patch; if it stayed, the install would still count as
    // patched and the next update would be refused.
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
}

}  // namespace
}  // namespace cvh::update
