/*
 * Checks the parts of the updater that work on text alone: ordering versions, choosing a release
 * from a feed, and wording an installation failure. No server or file is involved, because the
 * feed is passed in as a string together with the running version and the platform key.
 * newer_release answers in two layers, an error for an unusable feed and otherwise an optional
 * release that is empty when nothing newer is offered.
 */
#include <gtest/gtest.h>

#include "update/commands.hpp"
#include "update/feed.hpp"

namespace cvh::update {
namespace {

TEST(Versions, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"0.9.0", "0.8.0", 1},       {"0.8.0", "0.8.0", 0},       {"0.8.0", "0.10.0", -1},
        {"1.0.0", "0.99.99", 1},     {"v0.9.0", "0.8.0", 1},      {"0.9.0-rc.1", "0.9.0", -1},
        {"0.9.0-rc.2", "0.9.0-rc.10", -1}, {"0.9.0-rc.1", "0.9.0-beta", 1}, {"0.9.0-1", "0.9.0-a", -1},
        {"0.8.0+build.7", "0.8.0", 0}, {"0.9", "0.8.0", std::nullopt}, {"0.09.0", "0.8.0", std::nullopt},
        {"0.9.0-", "0.8.0", std::nullopt}, {"latest", "0.8.0", std::nullopt},
        {"18446744073709551616.0.0", "0.8.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The feed has a file both at the top level and under "platforms", and the platform's entry must
// win, address and signature together. Mixing the two would pair a file with a signature made for
// another one. The unknown "extra" key must not disturb reading.
TEST(Feed, PicksThisPlatformsEntryOfANewerRelease) {
    const std::string feed = R"({"version": "0.9.1", "notes": "Fixes.", "pub_date": "2026-12-01T12:00:00Z",
        "url": "https://h/any", "signature": "top", "extra": [1, 2],
        "platforms": {"windows-x86_64": {"url": "https://h/win", "signature": "w"},
                      "linux-x86_64": {"url": "https://h/linux", "signature": "l"}}})";
    // The platform key is an argument, so this part gives the same result on whichever system the
    // test is built for; only feed_platform_key below depends on the build.
    auto r = newer_release(feed, "0.8.0", "linux-x86_64");
    ASSERT_TRUE(r.has_value()) << launch_error_text(r.error());
    // The first check rules out an error, this one rules out "nothing newer"; both must hold
    // before the release is read through two dereferences.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "0.9.1");
    EXPECT_EQ((*r)->notes, "Fixes.");
    EXPECT_EQ((*r)->pub_date, "2026-12-01T12:00:00Z");
    EXPECT_EQ((*r)->url, "https://h/linux");
    EXPECT_EQ((*r)->signature, "l");
#ifdef _WIN32
    EXPECT_EQ(feed_platform_key(), "windows-x86_64");
#else
    EXPECT_EQ(feed_platform_key(), "linux-x86_64");
#endif
}

// The version is judged before the files are: an old or equal version without any file is a plain
// "no release", while a newer one without a file and signature for this platform is an error.
// "name" serves when "version" is absent, and a top-level file serves when there is no "platforms"
// object.
TEST(Feed, FormsAndFaults) {
    struct Case {
        const char* name;
        std::string feed;
        std::string current = "0.8.0";
        // Expected: a release (its url and notes), no release, or the error's text.
        std::optional<std::string> url;
        // Empty both for a feed without notes and for one whose notes are null.
        std::string notes;
        // Not empty means that the feed must be refused with exactly this text; url and notes are
        // then not looked at.
        std::string error;
    } cases[] = {
        {"name for version, no notes, top-level file",
         R"({"name": "0.9.0", "url": "https://h/f", "signature": "s"})", "0.8.0", "https://h/f", "", ""},
        {"null notes", R"({"version": "0.9.0", "notes": null, "url": "https://h/f", "signature": "s"})", "0.8.0",
         "https://h/f", "", ""},
        {"same version", R"({"version": "0.8.0", "platforms": {}})", "0.8.0", std::nullopt, "", ""},
        {"older version, no file at all", R"({"version": "0.7.9"})", "0.8.0", std::nullopt, "", ""},
        {"pre-release of the running version", R"({"version": "0.8.0-rc.1"})", "0.8.0", std::nullopt, "", ""},
        {"newer but not for this platform",
         R"({"version": "0.9.0", "platforms": {"windows-x86_64": {"url": "https://h/w", "signature": "s"}}})",
         "0.8.0", std::nullopt, "", "the update feed has no file and signature for linux-x86_64"},
        {"newer without a signature", R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "https://h/f"}}})",
         "0.8.0", std::nullopt, "", "the update feed has no file and signature for linux-x86_64"},
        {"no version", R"({"notes": "x"})", "0.8.0", std::nullopt, "", "the update feed names no version"},
        {"version not text", R"({"version": 9})", "0.8.0", std::nullopt, "",
         "the update feed has a \"version\" that is not text"},
        {"not semantic", R"({"version": "nine"})", "0.8.0", std::nullopt, "",
         "the update feed names the version \"nine\", which is not a semantic version"},
        {"platforms not an object", R"({"version": "0.9.0", "platforms": []})", "0.8.0", std::nullopt, "",
         "the update feed has a \"platforms\" that is not an object"},
        {"not JSON", "<html>", "0.8.0", std::nullopt, "", "the update feed is not JSON"},
        {"not an object", "[]", "0.8.0", std::nullopt, "", "the update feed is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = newer_release(c.feed, c.current, "linux-x86_64");
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(launch_error_text(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << launch_error_text(r.error());
        // Tells "no release" apart from a release, so that an unexpected one fails here and a
        // missing one is never dereferenced.
        ASSERT_EQ(r->has_value(), c.url.has_value());
        if (c.url) {
            EXPECT_EQ((*r)->url, *c.url);
            EXPECT_EQ((*r)->notes, c.notes);
        }
    }
}

// Either sign is enough to recognise a read-only location: the words "Read-only file system" or
// the number in "os error 30". The second and third cases carry just one of them each. Other
// failures, such as permission denied with number 13, keep their own text behind "launcher update:
// ".
TEST(InstallFailure, ReadOnlyLocationsGetTheirOwnText) {
    const std::string read_only =
        "The launcher could not replace itself because it is running from a read-only location -- usually the disk "
        "image it was downloaded in. Move it to your Applications folder and open it from there, then try again.";
    struct Case {
        std::string error, text;
    } cases[] = {
        {"cannot write beside /x: Read-only file system (os error 30)", read_only},
        {"access denied (os error 30)", read_only},
        {"Read-only file system", read_only},
        {"cannot write beside /x: Permission denied (os error 13)",
         "launcher update: cannot write beside /x: Permission denied (os error 13)"},
        {"Download request failed with status: 404", "launcher update: Download request failed with status: 404"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_error_text(install_failure(err::Message{c.error})), c.text);
}

}  // namespace
}  // namespace cvh::update
