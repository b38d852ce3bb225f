/*
 * Checks the performance mode, which overwrites a set of options in options.ini and later puts the
 * player's values back. The OptionsIni tests pass text straight to the parsing and rewriting
 * functions; the PerformanceMode tests switch the mode through real files in a temporary home.
 * Switching off relies on a saved record of what the mode wrote and what stood there before, so
 * file and record are checked side by side. An unreachable update server selects the built-in
 * profile, unless a test serves a signed manifest of its own.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/state.hpp"
#include "fake_platform.hpp"
#include "openssl_signer.hpp"
#include "play/performance.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::FakePlatform;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

using Json = nlohmann::ordered_json;

// Builds the expected answer with the same serializer, so tests compare three values without
// spelling out the JSON.
Json mode(bool enabled, std::size_t count, bool can_change) {
    return serialize_performance_state(enabled, count, can_change);
}

TEST(OptionsIni, LinesAndViews) {
    using Option = std::optional<std::pair<std::string, std::string>>;
    // A line splits at its first equals sign, so a=b=c gives the value b=c, and an empty name
    // still counts as an option. Trimming covers tabs, carriage returns and spaces encoded as
    // several UTF-8 bytes.
    const std::pair<std::string_view, Option> lines[] = {
        {"water = 3", Option{{"water", "3"}}},
        {"  ;puddles=0", std::nullopt},
        {"\t#water=1", std::nullopt},
        {"[section]", std::nullopt},
        {"=5", Option{{"", "5"}}},
        {"a=b=c\r", Option{{"a", "b=c"}}},
        {"\xC2\xA0name\xE3\x80\x80=\tv \r", Option{{"name", "v"}}},
    };
    for (const auto& [line, expected] : lines) EXPECT_EQ(parse_ini_line(line), expected) << line;
    // When an option is named twice the last line wins, here water=4, and commented lines do not
    // count.
    EXPECT_EQ(read_options_ini("water=3\r\n;x=1\nwater = 4\nfov=90"),
              (OptionsView{{"fov", "90"}, {"water", "4"}}));
    EXPECT_EQ(builtin_performance_profile().size(), 16u);
    EXPECT_EQ(builtin_performance_profile().begin()->first, "3DGroundItem");
}

TEST(OptionsIni, RewriteKeepsEveryOtherByte) {
    // The expected text for the options that are appended. water is left out because the input
    // already has a line for it, which is changed in place.
    std::string builtin_tail;
    for (const auto& [name, value] : builtin_performance_profile())
        if (name != "water") builtin_tail += name + "=" + value + "\r\n";
    // A change holds an optional value: a string sets the option, nullopt removes its lines.
    OptionChanges builtin;
    for (const auto& [name, value] : builtin_performance_profile()) builtin[name] = value;
    struct Case {
        const char* name;
        std::string text;
        OptionChanges changes;
        std::string expected;
    };
    // A changed line keeps its own ending but loses its spacing, so " water=4" becomes "water=1".
    // Appended lines end in CRLF, and a last line without an ending gets one first: "fov=90" plus
    // a=1 gives "fov=90\r\na=1\r\n".
    const Case cases[] = {
        {"changed in place, comment kept, the rest appended in name order", "water = 3\r\n;puddles=0\r\n", builtin,
         "water=1\r\n;puddles=0\r\n" + builtin_tail},
        {"last line without a line feed", "fov=90", {{"b", "2"}, {"a", "1"}}, "fov=90\r\na=1\r\nb=2\r\n"},
        {"empty text: no leading line break", "", {{"a", "1"}}, "a=1\r\n"},
        {"every line naming the option", "water=3\nx\n water=4\n", {{"water", "1"}}, "water=1\nx\nwater=1\n"},
        {"removal drops each line with its ending", "a=1\r\nb=2\r\na=3", {{"a", std::nullopt}}, "b=2\r\n"},
        {"unnamed removals append nothing", "[s]\n\t#a=1\nnoeq", {{"a", std::nullopt}}, "[s]\n\t#a=1\nnoeq"},
        {"all trailing carriage returns are the ending", "a=1\r\r\n", {{"a", "2"}}, "a=2\r\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_performance_mode(c.text, c.changes), c.expected) << c.name;
}

struct PerformanceMode : ::testing::Test {
    TempHome home;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        // No update server answers: the built-in profile.
        c.deployment.update_server = "http://127.0.0.1:1";
        // The fetch from the closed port fails in each test that switches the mode on, so the
        // pause between tries is kept short.
        c.timings.fetch_retry_pause = 1ms;
        return c;
    }();
    // Derived from ctx, so it has to be declared after it.
    fs::path ini = options_ini_path(ctx.folders);

    // A failure is recorded and a null Json returned, which then also fails the caller's
    // comparison.
    Json set(bool on) {
        auto r = set_performance_mode(ctx, on);
        EXPECT_TRUE(r) << launch_error_text(r.error());
        return r ? *r : Json();
    }
    Json get() { return *get_performance_mode(ctx); }
    // Reads the saved state each time, so the tests see what is on disk.
    std::optional<Applied> record() { return load_state(ctx.folders).performance_mode; }
};

TEST_F(PerformanceMode, RoundTripPutsThePlayersOwnValuesBack) {
    const std::string original = "water = 3\r\n;puddles=0\r\nfullscreen=true\r\nbloodDecals=2\r\n";
    write_text(ini, original);
    EXPECT_EQ(get(), mode(false, 16, true));

    EXPECT_EQ(set(true), mode(true, 16, true));
    const std::string on = read_text(ini);
    // Options already in the file are changed where they stand, so bloodDecals goes from 2 to 5 in
    // its own line; missing ones follow at the end in name order.
    EXPECT_TRUE(on.starts_with("water=1\r\n;puddles=0\r\nfullscreen=true\r\nbloodDecals=5\r\n3DGroundItem=true\r\n"))
        << on;
    auto first = record();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->written, builtin_performance_profile());
    EXPECT_EQ(first->previous.at("water"), "3");
    EXPECT_EQ(first->previous.at("bloodDecals"), "2");
    // A commented-out line is no value. nullopt tells the switch-off to remove the added line, not
    // to write an old value.
    EXPECT_EQ(first->previous.at("puddles"), std::nullopt);
    EXPECT_EQ(get(), mode(true, 16, true));

    // Already on: nothing is written.
    EXPECT_EQ(set(true), mode(true, 16, true));
    EXPECT_EQ(read_text(ini), on);
    EXPECT_EQ(record(), first);

    // The player changes water in the game; the mode counts as off. Switching it on again
    // must still remember the player's blood decals, not the mode's own 5.
    write_text(ini, std::string(on).replace(0, 7, "water=2"));
    EXPECT_EQ(get(), mode(false, 16, true));
    EXPECT_EQ(set(true), mode(true, 16, true));
    // For each option, a file value that differs from what the mode wrote is the player's and
    // becomes the new previous value: water is 2. One that still matches keeps the older entry, so
    // bloodDecals stays 2 although the file says 5.
    EXPECT_EQ(record()->previous.at("water"), "2");
    EXPECT_EQ(record()->previous.at("bloodDecals"), "2");
    EXPECT_EQ(record()->previous.at("puddles"), std::nullopt);

    // Then the player sets blood decals by hand: turning off keeps that one.
    std::string edited = read_text(ini);
    edited.replace(edited.find("bloodDecals=5"), 13, "bloodDecals=4");
    write_text(ini, edited);
    EXPECT_EQ(set(false), mode(false, 16, true));
    // water still had the mode's 1 and returns to 2. bloodDecals=4 is not the mode's 5 and stays.
    // The appended options had no earlier value, so their lines go.
    EXPECT_EQ(read_text(ini), "water=2\r\n;puddles=0\r\nfullscreen=true\r\nbloodDecals=4\r\n");
    EXPECT_FALSE(record());
    EXPECT_EQ(get(), mode(false, 16, true));
}

// The player keeps options.ini elsewhere behind a link: switching the mode on and off
// writes the file the link leads to, and the link stays.
TEST_F(PerformanceMode, ALinkedOptionsFileIsWrittenThroughAndStaysALink) {
    const fs::path real = home.home() / "shared" / "options.ini";
    write_text(real, "water = 3\r\n");
    fs::create_directories(ini.parent_path());
    fs::create_symlink(real, ini);
    EXPECT_EQ(set(true), mode(true, 16, true));
    // Renaming a finished file over this path would put a regular file where the link was.
    EXPECT_TRUE(fs::is_symlink(ini));
    EXPECT_TRUE(read_text(real).starts_with("water=1\r\n")) << read_text(real);
    EXPECT_EQ(set(false), mode(false, 16, true));
    EXPECT_TRUE(fs::is_symlink(ini));
    // The value comes back but not the spacing, since the line was rewritten: "water = 3" is now
    // "water=3".
    EXPECT_EQ(read_text(real), "water=3\r\n");
}

TEST_F(PerformanceMode, MissingFileAndNoRecord) {
    // With no record there is nothing to put back, so the count is 0 and no file is created.
    EXPECT_EQ(set(false), mode(false, 0, true));
    EXPECT_FALSE(fs::exists(ini));

    EXPECT_EQ(set(true), mode(true, 16, true));
    std::string expected;
    for (const auto& [name, value] : builtin_performance_profile()) expected += name + "=" + value + "\r\n";
    EXPECT_EQ(read_text(ini), expected);
    EXPECT_EQ(set(false), mode(false, 16, true));
    // Each line came from the mode, so removing them leaves an empty file; the file itself is not
    // deleted.
    EXPECT_EQ(read_text(ini), "");
    EXPECT_FALSE(record());
}

TEST_F(PerformanceMode, NothingIsWrittenWhileTheGameRuns) {
    write_text(ini, "water=3\n");
    set(true);
    const std::string on = read_text(ini);
    const auto before = load_state(ctx.folders);
    platform->set_processes({{7, {"ProjectZomboid64.exe"}}});
    // Switching on is refused too, even though the mode is already on and the call would have
    // nothing to write.
    for (bool wanted : {false, true}) {
        auto r = set_performance_mode(ctx, wanted);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), "Project Zomboid is already running. Quit it fully, then try again.");
        EXPECT_EQ(read_text(ini), on);
        EXPECT_EQ(load_state(ctx.folders), before);
    }
    // Asking for the state still works during a game; only the last value turns false, meaning it
    // cannot be changed now.
    EXPECT_EQ(get(), mode(true, 16, false));
}

TEST_F(PerformanceMode, FilesItCannotUseAreLeftAlone) {
    // Not UTF-8, or not readable (a folder in its place): refused, the record kept.
    const std::string latin1 = "water=3\r\nname=Jos\xE9\r\n";
    write_text(ini, "water=3\n");
    set(true);
    const auto recorded = record();
    for (bool wanted : {true, false}) {
        write_text(ini, latin1);
        auto r = set_performance_mode(ctx, wanted);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), "options.ini is not plain UTF-8 text, so the launcher left it as it is.");
        EXPECT_EQ(read_text(ini), latin1);
        EXPECT_EQ(record(), recorded);

        fs::remove(ini);
        fs::create_directory(ini);
        r = set_performance_mode(ctx, wanted);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), "Is a directory (os error 21)");
        EXPECT_EQ(record(), recorded);
        // The query does not fail on an unreadable file: it reports the mode as off, while the
        // record stays in place.
        EXPECT_EQ(get(), mode(false, 16, true));
        fs::remove(ini);
    }
}

TEST_F(PerformanceMode, TheRecordIsSavedBeforeTheFileChanges) {
    write_text(ini, "water=3\r\n");
    // A state that cannot be saved: the options file must not change without its record.
    write_text(ctx.folders.data, "not a folder");
    // A plain file now sits where the data folder should be, so no state file can be created
    // beneath it and the save fails.
    auto r = set_performance_mode(ctx, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_text(ini), "water=3\r\n");
}

TEST_F(PerformanceMode, TheServersProfileReplacesTheBuiltInOne) {
    test::TestServer web;
    cvh::testing::OpensslSigner signer;
    ASSERT_TRUE(signer.ok());
    ctx.deployment.manifest_key_hex = signer.public_hex();
    ctx.deployment.update_server = web.origin();
    ctx.deployment.extra_ca = test::TestServer::ca_file();
    // The profile names one option shared with the built-in one (water), one that only the file
    // has (fov), and one that is new to both (zzz).
    const std::string manifest =
        R"({"schema":1,"build":5,"builtAgainstJarSha256":")" + std::string(64, 'a') +
        R"(","classReleaseTarget":17,"server":{"host":"h","connectPort":1,"queryPort":2,"name":"n"},)"
        R"("requiredServerBuild":1,"files":[],"performanceProfile":{"water":"0","fov":"70","zzz":"1"}})";
    // The signature covers these exact bytes, so the manifest text must not change after this
    // line.
    const std::string sig = signer.sign(manifest);
    ASSERT_FALSE(sig.empty());
    web.on("/release/manifest.json.sig", test::Reply{.body = sig});

    // On with the built-in profile while the server named none, then a hand edit.
    web.on("/release/manifest.json", test::Reply{.status = 404});
    write_text(ini, "fov=90\nwater=3\nbloodDecals=2\n");
    set(true);
    std::string edited = read_text(ini);
    edited.replace(edited.find("water=1"), 7, "water=2");
    write_text(ini, edited);

    // Now the server has its own profile: the built-in options it leaves out go back at once.
    web.on("/release/manifest.json", test::Reply{.body = manifest});
    EXPECT_EQ(set(true), mode(true, 3, true));
    // fov and water take the server's values. bloodDecals returns from 5 to the player's 2, and
    // built-in options that were appended are removed. zzz is appended with CRLF although the
    // other lines end in LF.
    EXPECT_EQ(read_text(ini), "fov=70\nwater=0\nbloodDecals=2\nzzz=1\r\n");
    EXPECT_EQ(get(), mode(true, 16, true));
    EXPECT_EQ(set(false), mode(false, 3, true));
    // fov goes back to 90 and zzz disappears. water returns to the hand-edited 2, not the first 3,
    // because the second switch-on took that edit as the player's value.
    EXPECT_EQ(read_text(ini), "fov=90\nwater=2\nbloodDecals=2\n");
}

}  // namespace
}  // namespace cvh::play
