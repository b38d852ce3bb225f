/*
 * Runs the Workshop code against a temporary home that holds real folders and Steam-style record
 * files, so results come from disk and not from mocks. The status tests feed content folders and
 * parsed records into mod_statuses, and the report tests go one level up, through
 * read_workshop_state and to_json. Opening pages goes to a fake platform that records the
 * addresses it is given. The last tests touch no files: they compare hand-made statuses with
 * Steam's item times and check the wording of the resulting lists.
 */
#include <gtest/gtest.h>

#include "steam/commands.hpp"
#include "steam/workshop.hpp"
#include "fake_platform.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::WorkshopItem;

// A Steam folder whose own library holds the Workshop files.
struct WorkshopHome {
    // Must stay above steam: members are initialised in declaration order, and steam's initialiser
    // calls home.home().
    TempHome home;
    fs::path steam = testing::make_steam_dir(home.home());
};

// The time is the one the server side gives for the mod. Left out, it means that no such time is
// known, and the mod can then be neither behind nor ahead.
WorkshopMod mod(std::string id, std::string name, std::optional<std::uint64_t> t = std::nullopt) {
    return {std::move(id), std::move(name), t};
}

// Covers how folder, Steam record and server time combine into one mod's flags. A folder makes a
// mod installed; a record without a folder makes it downloading, whichever section the record is
// in. Out of date needs a known latest manifest that differs from the local one.
TEST(Workshop, FlagsAndTimeWindow) {
    WorkshopHome w;
    // The cases on either side of the time window are offsets from this one value. A copy from S -
    // 1801 is behind a server at S, while one from S - 1800 is not, so the gap has to exceed 1800
    // seconds.
    const std::uint64_t S = 1700000000;
    struct Case {
        const char* name;
        // After the id come the manifest, the latest manifest and the local time. The two trailing
        // flags choose the sections the record is written to, installed first and details second:
        // "7" is in the details alone and "8" in the installed section alone.
        WorkshopItem item;  // id is the case's mod id
        bool folder;
        std::optional<std::uint64_t> server_time;
        bool installed, downloading, out_of_date, behind, ahead;
    };
    const Case cases[] = {
        {"manifest differs", {"1", "111", "222", S}, true, S, true, false, true, false, false},
        {"latest unknown", {"2", "111", "", S}, true, S, true, false, false, false, false},
        {"1801 s older", {"3", "1", "1", S - 1801}, true, S, true, false, false, true, false},
        {"1800 s older", {"4", "1", "1", S - 1800}, true, S, true, false, false, false, false},
        {"1801 s newer", {"5", "1", "1", S + 1801}, true, S, true, false, false, false, true},
        {"no server time", {"6", "1", "1", S - 99999}, true, std::nullopt, true, false, false, false, false},
        {"details only, no folder", {"7", "1", "2", S, false, true}, false, S, false, true, false, false, false},
        {"installed section only, no folder", {"8", "1", "", 0, true, false}, false, S, false, true, false, false, false},
    };
    std::vector<WorkshopItem> items;
    std::vector<WorkshopMod> mods;
    for (const auto& c : cases) {
        items.push_back(c.item);
        // The 100 bytes come back as size_bytes below; a case without a folder must report 0.
        if (c.folder) testing::add_workshop_folder(w.steam, c.item.id, 100);
        mods.push_back(mod(c.item.id, c.name, c.server_time));
    }
    testing::add_workshop_folder(w.steam, "9", 100);  // unknown to Steam
    mods.push_back(mod("9", "unknown to Steam", S));
    // Ids 9 and 10 have no Steam record, and 10 has no folder either. They are added after the
    // eight cases, so their statuses are found at index 8 and 9.
    mods.push_back(mod("10", "nowhere", S));
    testing::write_app_workshop(w.steam, items);

    auto statuses = mod_statuses(mods, workshop_content_dirs(w.home.folders()), read_workshop_item_states(w.home.folders()));
    // Statuses are matched to mods by position from here on, so a different count has to end the
    // test before anything is indexed.
    ASSERT_EQ(statuses.size(), mods.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& s = statuses[i];
        EXPECT_EQ(s.installed, c.installed) << c.name;
        EXPECT_EQ(s.downloading, c.downloading) << c.name;
        EXPECT_EQ(s.out_of_date, c.out_of_date) << c.name;
        EXPECT_EQ(s.behind_server, c.behind) << c.name;
        EXPECT_EQ(s.ahead_of_server, c.ahead) << c.name;
        EXPECT_EQ(s.size_bytes, c.folder ? 100u : 0u) << c.name;
    }
    EXPECT_EQ(statuses[0].time_updated, S);
    EXPECT_EQ(statuses[7].time_updated, std::nullopt);  // Steam's time 0
    const auto& unknown = statuses[8];
    EXPECT_TRUE(unknown.installed);
    // The server time S was given for this mod, but without a local time there is nothing to
    // compare it with, so the flags stay off.
    EXPECT_FALSE(unknown.downloading || unknown.out_of_date || unknown.behind_server || unknown.ahead_of_server);
    EXPECT_EQ(unknown.time_updated, std::nullopt);
    // With neither folder nor record the mod is simply missing, which is not the same as
    // downloading.
    EXPECT_FALSE(statuses[9].installed || statuses[9].downloading);
}

// Three texts are merged into one map, as if read from three libraries. Item 5 gets its manifest
// from the first and its latest manifest and time from the second. The name of the outermost key
// plays no part, since "anything" and "x" work as well as "AppWorkshop".
TEST(Workshop, LaterLibrariesUpdateEarlierRecords) {
    WorkshopItemStates states;
    merge_workshop_item_states(R"("AppWorkshop" { "WorkshopItemsInstalled" { "5" { "manifest" "a" } } })", states);
    merge_workshop_item_states(
        R"("anything" { "WorkshopItemDetails" { "5" { "manifest" "b" "latest_manifest" "c" "timeupdated" "+7" } } })",
        states);
    merge_workshop_item_states(R"("x" { "WorkshopItemDetails" { "6" { "timeupdated" "bad" } } })", states);
    // The size is checked before the lookups because indexing a standard map adds a missing key.
    // Without this check, item 6 would read as time 0 even if the third text had made no record.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states["5"].manifest, "a");  // details only fill an empty manifest
    EXPECT_EQ(states["5"].latest_manifest, "c");
    // A leading plus sign is accepted, so "+7" reads as 7, while "bad" below falls back to 0 and
    // still leaves a record.
    EXPECT_EQ(states["5"].time_updated, 7u);
    EXPECT_EQ(states["6"].time_updated, 0u);
}

TEST(Workshop, IdsThatAreNotDigitsAreNeverFolderNames) {
    WorkshopHome w;
    // This folder has to exist so that "123/.." would resolve to a real directory if the id were
    // joined to the content path unchecked. The same goes for ".", ".." and the empty id, which
    // would all lead to existing folders.
    testing::add_workshop_folder(w.steam, "123");
    auto statuses = mod_statuses({mod("..", "parent"), mod(".", "self"), mod("123/..", "escape"), mod("", "empty")},
                                 workshop_content_dirs(w.home.folders()), {});
    for (const auto& s : statuses) EXPECT_FALSE(s.installed) << s.name;
}

// A symbolic link adds its own size, which is the length of the target path it stores, and is not
// entered. Following "link" would add 100000 bytes, and following "cycle" would lead back to the
// folder being measured.
TEST(Workshop, FolderSizeCountsLinksAsThemselves) {
    WorkshopHome w;
    fs::path big = w.home.home() / "big";
    testing::write_text(big / "f", std::string(100000, 'x'));
    fs::path item = testing::add_workshop_folder(w.steam, "1", 10);  // mods/mod.info of 10 bytes
    testing::write_text(item / "nested" / "deeper" / "g", std::string(7, 'y'));
    fs::create_directory_symlink(big, item / "link");
    fs::create_directory_symlink(item, item / "nested" / "cycle");
    // The first term is the length of the path stored in "link"; the second is that of "cycle",
    // whose target is the item folder itself.
    std::uint64_t links = fs::read_symlink(item / "link").string().size() + item.string().size();
    EXPECT_EQ(folder_size(item), 10 + 7 + links);
    // A folder that does not exist counts as empty and is no error.
    EXPECT_EQ(folder_size(w.home.home() / "nothing-here"), 0u);
}

TEST(Workshop, ReportWithCollectionAndMissingNames) {
    WorkshopHome w;
    WorkshopRequirement req;
    req.collection_id = "2000";
    // Gives ids 101 to 110 the names C1 to C10, without server times.
    for (int i = 1; i <= 10; ++i) req.collection_mods.push_back(mod(std::to_string(100 + i), "C" + std::to_string(i)));
    testing::add_workshop_folder(w.steam, "102", 5);  // C2 installed
    // C4 downloading; C2's copy is older than the server's, which only its second entry gives.
    testing::write_app_workshop(w.steam, {{"104", "1", "2", 1700000000, false, true}, {"102", "1", "1", 1690000000}});
    // Two of these three ids are also in the collection. The entry for 102 brings a server time
    // ten million seconds after the local copy's, far beyond the window.
    req.mods = {mod("102", "C2 again", 1700000000), mod("300", "Solo"), mod("105", "C5 again")};

    auto report = read_workshop_state(w.home.folders(), req);
    // One row for the collection, which comes first, and one for each of the three single mods.
    ASSERT_EQ(report.requirements.size(), 4u);
    const auto& col = report.requirements[0];
    EXPECT_EQ(col.kind, "collection");
    EXPECT_EQ(col.name, "Server mod collection");
    EXPECT_EQ(col.url, "https://steamcommunity.com/sharedfiles/filedetails/?id=2000");
    EXPECT_TRUE(col.verified);
    EXPECT_EQ(col.counts.total, 10u);
    EXPECT_EQ(col.counts.installed, 1u);
    EXPECT_EQ(col.counts.downloading, 1u);
    EXPECT_EQ(col.counts.missing, 8u);
    // Eight mods are missing but the row names only the first six, in list order; C9 and C10 are
    // covered by the count alone.
    EXPECT_EQ(col.missing_names, (std::vector<std::string>{"C1", "C3", "C5", "C6", "C7", "C8"}));

    // C2 (installed) and C5 (missing) are listed twice: each counts once in the report,
    // and in each row that names it.
    EXPECT_EQ(report.requirements[3].counts.missing, 1u);
    Json j = to_json(report);
    // Ten collection mods and three single ones make 13 entries; 102 and 105 repeat, which leaves
    // 11 distinct ids. Of these one is installed, one is downloading and nine are missing.
    EXPECT_EQ(j["total"], 11);
    EXPECT_EQ(j["installed"], 1);
    EXPECT_EQ(j["downloading"], 1);
    EXPECT_EQ(j["missing"], 9);
    EXPECT_EQ(j["behindServer"], 1);
    EXPECT_EQ(j["collectionUrl"], "https://steamcommunity.com/sharedfiles/filedetails/?id=2000");
    EXPECT_EQ(j["mods"].size(), 13u);  // every entry of both lists
    EXPECT_EQ(j["mods"][0]["id"], "101");  // collection first
    EXPECT_EQ(j["requirements"][2].dump(),
              R"({"kind":"item","id":"300","name":"Solo","url":"https://steamcommunity.com/sharedfiles/filedetails/?id=300",)"
              R"("total":1,"installed":0,"downloading":0,"missing":1,"outOfDate":0,"behindServer":0,"aheadOfServer":0,)"
              R"("verified":true,"missingNames":["Solo"]})");
    // This entry carries no server time, so its own behindServer is false. The total above is
    // still 1, because the second entry for 102 has the time.
    EXPECT_EQ(j["mods"][1].dump(),
              R"({"id":"102","name":"C2","installed":true,"downloading":false,"outOfDate":false,)"
              R"("behindServer":false,"aheadOfServer":false,"timeUpdated":1690000000,"sizeBytes":5})");
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is part of the output: it is not alphabetical, so Json must keep keys as they were
    // inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "installed", "downloading", "missing", "outOfDate",
                                              "behindServer", "aheadOfServer", "collectionUrl", "requirements",
                                              "mods"}));
}

TEST(Workshop, CollectionEdgeCases) {
    WorkshopHome w;
    // A collection whose mods are not known gets a row with zero counts that is not verified. Its
    // given name takes the place of the general "Server mod collection".
    WorkshopRequirement named{{}, "2000", "Corvanth Pack", {}};
    auto r = read_workshop_state(w.home.folders(), named);
    ASSERT_EQ(r.requirements.size(), 1u);
    EXPECT_EQ(r.requirements[0].name, "Corvanth Pack");
    EXPECT_EQ(r.requirements[0].counts.total, 0u);
    EXPECT_FALSE(r.requirements[0].verified);

    // Without a collection id there is no collection row, and the JSON address is null instead of
    // an empty string.
    auto none = read_workshop_state(w.home.folders(), WorkshopRequirement{{mod("1", "A")}, "", "", {}});
    EXPECT_EQ(none.requirements.size(), 1u);
    EXPECT_EQ(to_json(none)["collectionUrl"], nullptr);
}

// A context whose platform records each address it is asked to open and replies with the given
// answer, success by default. The platform is also held here so that the tests can read the record
// afterwards.
struct Opened {
    std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
    Context ctx;
    explicit Opened(Status answer = {}) {
        platform->set_open_answer(std::move(answer));
        ctx.platform = platform;
    }
    std::vector<std::string> uris() const { return platform->uris(); }
};

TEST(Workshop, OpeningPagesInSteam) {
    Opened o;
    EXPECT_EQ(mods_open_item(o.ctx, "2392709985").value(), Json(nullptr));
    EXPECT_EQ(o.uris(), std::vector<std::string>{
                          "steam://openurl/https://steamcommunity.com/sharedfiles/filedetails/?id=2392709985"});
    // An id is accepted only if it is all digits, so signs, spaces, paths and query parts are
    // refused before an address is built from them.
    for (const char* bad : {"", "12&x=1", "../1", "+12", "12 ", "https://evil.example/"}) {
        auto r = mods_open_item(o.ctx, bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(launch_error_text(r.error()), "refusing to open a non-Steam URL") << bad;
    }
    // The scheme must be https and the host must be followed by a slash. Without the slash in the
    // comparison, the second address would pass as a longer name with the right beginning.
    for (const char* url : {"http://steamcommunity.com/x", "https://steamcommunity.com.evil.example/",
                            "https://steamcommunity.com", "https://evil.example/https://steamcommunity.com/"}) {
        EXPECT_FALSE(open_in_steam(o.ctx, url).has_value()) << url;
    }
    // Still the one page opened at the start: the refused ones never reached the platform.
    EXPECT_EQ(o.uris().size(), 1u);

    auto col = mods_open_collection_for(o.ctx, WorkshopRequirement{{}, "", "", {}});
    EXPECT_EQ(launch_error_text(col.error()), "No Workshop collection is set for this server yet.");
    ASSERT_TRUE(mods_open_collection_for(o.ctx, WorkshopRequirement{{}, "77", "", {}}).has_value());
    EXPECT_EQ(o.uris().back(), "steam://openurl/https://steamcommunity.com/sharedfiles/filedetails/?id=77");

    // A failure reported by the platform is passed on with its own text behind a prefix.
    Opened broken(fail(error_from_io_message("no handler")));
    auto r = mods_open_item(broken.ctx, "1");
    EXPECT_EQ(launch_error_text(r.error()), "could not open Steam: no handler");
}

// Sets only the fields the two checks below depend on; the rest keep their defaults.
ModStatus status(std::string id, std::string name, bool installed, std::optional<std::uint64_t> t) {
    ModStatus s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.installed = installed;
    s.time_updated = t;
    return s;
}

// The server has a 60 second grace: an update at load + 60 is not reported, one at load + 61 is.
// Being installed locally makes no difference here, as B shows. A repeated id is reported once,
// under its first name, and mod 4 is skipped because Steam gave no information on it.
TEST(WorkshopChecks, ServerLoadGraceAndDuplicates) {
    const std::uint64_t load = 1700000000;
    SteamItemInfoMap info{{"1", {load + 60, 10}}, {"2", {load + 61, 20}}, {"3", {load - 100, 1}}};
    std::vector<ModStatus> mods{status("1", "A", true, std::nullopt), status("2", "B", false, std::nullopt),
                                status("2", "B dup", true, std::nullopt), status("3", "C", true, std::nullopt),
                                status("4", "D", true, std::nullopt)};
    auto newer = find_mods_newer_than_server(mods, info, load);
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(newer[0], (ModTimeFinding{std::nullopt, "2", "B", load + 61, 20}));
}

// A differing time counts in either direction: mod 1 is reported with 200 locally and 100 on
// Steam, while mod 2 with 300 on both sides is not. Mods that are not installed or have no local
// time are skipped, and the repeated mod 5 is reported once.
TEST(WorkshopChecks, BehindSteamOnlyForInstalledModsWithALocalTime) {
    SteamItemInfoMap info{{"1", {100, 1}}, {"2", {300, 2}}, {"3", {500, 3}}, {"4", {700, 4}}, {"5", {900, 5}}};
    std::vector<ModStatus> mods{status("1", "older on Steam", true, 200), status("2", "same", true, 300),
                                status("3", "not installed", false, 1), status("4", "no local time", true, std::nullopt),
                                status("5", "newer", true, 800),          status("5", "newer again", true, 800)};
    auto behind = find_mods_behind_steam(mods, info);
    ASSERT_EQ(behind.size(), 2u);
    EXPECT_EQ(behind[0], (ModTimeFinding{200, "1", "older on Steam", 100, 1}));
    EXPECT_EQ(behind[1].id, "5");
}

TEST(WorkshopChecks, ListTexts) {
    EXPECT_EQ(describe_updated_mods({{std::nullopt, "1", "Foo", 1700000000, 5000000}}),
              "Foo (updated 2023-11-14 22:13 UTC, 5 MB)");
    // Four entries are one more than the short list names, so the last is folded into "and 1
    // more". The line break in the first name is dropped by describe_mod_list and kept by
    // describe_updated_mods.
    std::vector<ModTimeFinding> four;
    for (const char* n : {"A\nx", "B", "C", "D"}) four.push_back({std::nullopt, "1", n, 0, 1048576});
    EXPECT_EQ(describe_mod_list(four), "Ax (1 MB), B (1 MB), C (1 MB), and 1 more");
    EXPECT_EQ(describe_mod_list({}), "");
    EXPECT_EQ(describe_updated_mods({four[0], four[1]}),
              "A\nx (updated 1970-01-01 00:00 UTC, 1 MB), B (updated 1970-01-01 00:00 UTC, 1 MB)");
}

}  // namespace
}  // namespace cvh::steam
