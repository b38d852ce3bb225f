#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "temp_home.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

const char* const kDefaultFile =
    "{\n"
    "  \"install_dir\": null,\n"
    "  \"installed_build\": null,\n"
    "  \"jar\": null,\n"
    "  \"active_patch\": null,\n"
    "  \"account_username\": null,\n"
    "  \"account_confirmed\": false,\n"
    "  \"account_names\": [],\n"
    "  \"identity_steam_id\": null,\n"
    "  \"identities\": {},\n"
    "  \"steam_id_override\": null,\n"
    "  \"role_grants_debug\": null,\n"
    "  \"role_name\": null,\n"
    "  \"allow_debug\": false,\n"
    "  \"launch_debug\": false,\n"
    "  \"server_override\": null,\n"
    "  \"performance_mode\": null\n"
    "}";

using cvh::test::slurp;

State full_state() {
    State s;
    s.install_dir = fs::path("C:\\Games\\Project Zomboid/\xC3\xA9t\xC3\xA9");
    s.installed_build = 18446744073709551615ULL;
    s.jar = JarFingerprint{std::string(64, 'a'), 123456789, (static_cast<u128>(1) << 100) + 7};
    ActivePatch p;
    p.json_path = fs::path("/games/pz/ProjectZomboid64.json");
    p.backup_path = fs::path("/data/backup/ProjectZomboid64.json");
    p.original_sha256 = std::string(64, 'f');
    p.installed_files = {"a.jar", "b/c.class"};
    p.build = 42;
    p.patched_at_millis = 1741064767089;
    s.active_patch = p;
    s.account_username = "Ann \"the\" \\ tab\t nl\n \x01 \x7f /";
    s.account_confirmed = true;
    s.account_names = {"Ann", "\xE6\x97\xA5\xE6\x9C\xAC"};
    s.identity_steam_id = 76561198000000001ULL;
    s.identities["76561198000000002"] = SavedIdentity{"Bob", true, {"Bob", "bob2"}};
    s.identities["76561198000000003"] = SavedIdentity{std::nullopt, false, {}};
    s.steam_id_override = 76561198000000002ULL;
    s.role_grants_debug = false;
    s.role_name = "admin";
    s.allow_debug = true;
    s.launch_debug = true;
    s.server_override = ServerOverride{"play.example", 0, 65535};
    Applied a;
    a.written = {{"fps", "60"}, {"b", ""}};
    a.previous = {{"fps", "30"}, {"b", std::nullopt}};
    s.performance_mode = a;
    return s;
}

TEST(StateStore, DefaultRecordFile) {
    test::TempHome t;
    EXPECT_EQ(state_file_path(t.folders()), t.data_dir() / "state.json");
    EXPECT_FALSE(fs::exists(t.data_dir()));
    EXPECT_EQ(load_state(t.folders()), State{});
    ASSERT_TRUE(save_state(t.folders(), State{}));  // creates the data folder
    const std::string bytes = slurp(state_file_path(t.folders()));
    EXPECT_EQ(bytes, kDefaultFile);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 17);  // 18 lines, none after "}"
    EXPECT_EQ(load_state(t.folders()), State{});
}

TEST(StateStore, RoundTripOfAFullRecord) {
    test::TempHome t;
    const State s = full_state();
    ASSERT_TRUE(save_state(t.folders(), s));
    const std::string first = slurp(state_file_path(t.folders()));
    const State loaded = load_state(t.folders());
    EXPECT_EQ(loaded, s);
    ASSERT_TRUE(save_state(t.folders(), loaded));
    EXPECT_EQ(slurp(state_file_path(t.folders())), first);
    // Only quote, backslash and controls are escaped; the solidus, U+007F and non-ASCII stay raw.
    EXPECT_NE(first.find(R"("account_username": "Ann \"the\" \\ tab\t nl\n \u0001 )" "\x7f" R"( /")"),
              std::string::npos);
    EXPECT_NE(first.find("\"install_dir\": \"C:\\\\Games\\\\Project Zomboid/\xC3\xA9t\xC3\xA9\""), std::string::npos);
    EXPECT_NE(first.find("\"mtime_millis\": 1267650600228229401496703205383\n"), std::string::npos);
    EXPECT_NE(first.find("    \"installed_files\": [\n      \"a.jar\",\n      \"b/c.class\"\n    ],\n"),
              std::string::npos);
    EXPECT_NE(first.find("\"previous\": {\n      \"b\": null,\n      \"fps\": \"30\"\n    }"), std::string::npos);
}

TEST(StateStore, IdentitiesInByteOrder) {
    test::TempHome t;
    State s;
    s.identities["20"] = SavedIdentity{"twenty", false, {}};
    s.identities["100"] = SavedIdentity{"hundred", false, {}};
    ASSERT_TRUE(save_state(t.folders(), s));
    const std::string bytes = slurp(state_file_path(t.folders()));
    const auto p100 = bytes.find("\"100\"");
    const auto p20 = bytes.find("\"20\"");
    ASSERT_NE(p100, std::string::npos);
    ASSERT_NE(p20, std::string::npos);
    EXPECT_LT(p100, p20);
    EXPECT_NE(bytes.find("  \"identities\": {\n    \"100\": {\n      \"username\": \"hundred\",\n      \"confirmed\": "
                         "false,\n      \"names\": []\n    },\n    \"20\": {"),
              std::string::npos);
}

TEST(StateStore, ReaderRules) {
    struct Case {
        const char* name;
        std::string file;
        bool valid;
    };
    const std::string jar_ok = R"("jar":{"sha256":"ab","size":1,"mtime_millis":2})";
    const Case cases[] = {
        {"empty file", "", false},
        {"whitespace only", " \n\t\r", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"top-level null", "null", false},
        {"text after the brace", "{} x", false},
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"installed_build as string", R"({"installed_build":"5"})", false},
        {"allow_debug null", R"({"allow_debug":null})", false},
        {"jar empty object", R"({"jar":{}})", false},
        {"jar complete", "{" + jar_ok + "}", true},
        {"jar array form", R"({"jar":["ab",1,2]})", true},
        {"jar array short", R"({"jar":["ab",1]})", false},
        {"jar array long", R"({"jar":["ab",1,2,3]})", false},
        {"connect_port 65536", R"({"server_override":{"host":"h","connect_port":65536,"query_port":1}})", false},
        {"connect_port -1", R"({"server_override":{"host":"h","connect_port":-1,"query_port":1}})", false},
        {"connect_port 0", R"({"server_override":{"host":"h","connect_port":0,"query_port":1}})", true},
        {"u64 with fraction", R"({"installed_build":5.0})", false},
        {"u64 with exponent", R"({"installed_build":1e3})", false},
        {"u64 minus zero", R"({"installed_build":-0})", false},
        {"u64 2^64", R"({"installed_build":18446744073709551616})", false},
        {"other letter case", R"({"Install_Dir":"/x"})", true},
        {"State key twice", R"({"allow_debug":true,"allow_debug":true})", false},
        {"identities member twice", R"({"identities":{"1":{"username":"a"},"1":{"username":"b"}}})", true},
        {"identities null", R"({"identities":null})", false},
        {"written null", R"({"performance_mode":{"written":null}})", false},
        {"previous value null", R"({"performance_mode":{"previous":{"k":null}}})", true},
        {"active_patch without build", R"({"active_patch":{"patched_at_millis":1}})", false},
        {"active_patch minimal", R"({"active_patch":{"build":1,"patched_at_millis":2}})", true},
        {"mtime 2^128", R"({"jar":{"sha256":"","size":0,"mtime_millis":340282366920938463463374607431768211456}})",
         false},
        {"deep invalid record", R"({"active_patch":{"build":1,"patched_at_millis":2,"installed_files":[1]}})", false},
        {"lone surrogate in a name", R"({"role_name":"\udfff"})", false},
        {"unknown deep value", R"({"future":{"a":[[[[{"b":[]}]]]]}})", true},
        {"array form of State", R"([null,7,null,null,"Ann",true,["Ann"]])", true},
        {"array form of State too long",
         R"([null,null,null,null,null,false,[],null,{},null,null,null,false,false,null,null,1])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_state(c.file);
        EXPECT_EQ(r.has_value(), c.valid) << (r ? "" : json_error_text(r.error()));
    }
}

TEST(StateStore, ReaderValues) {
    auto a = parse_state(R"({"role_grants_debug":null})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role_grants_debug, std::nullopt);
    auto b = parse_state(R"({})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->role_grants_debug, std::nullopt);
    auto c = parse_state(R"({"role_grants_debug":false})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->role_grants_debug, std::optional<bool>(false));
    auto cw = render_state(*c);
    ASSERT_TRUE(cw);
    EXPECT_NE(cw->find("\"role_grants_debug\": false,"), std::string::npos);

    auto p = parse_state(R"({"active_patch":{"build":1,"patched_at_millis":2}})");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->active_patch);
    EXPECT_EQ(p->active_patch->json_path, std::nullopt);
    EXPECT_EQ(p->active_patch->backup_path, std::nullopt);
    EXPECT_EQ(p->active_patch->original_sha256, std::nullopt);
    EXPECT_TRUE(p->active_patch->installed_files.empty());
    EXPECT_EQ(p->active_patch->build, 1u);

    auto o = parse_state(R"({"Install_Dir":"/x"})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->install_dir, std::nullopt);

    auto d = parse_state(R"({"identities":{"1":{"username":"a"},"1":{"username":"b"}}})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->identities.at("1").username, std::optional<std::string>("b"));

    const std::string big = "18446744073709551616000";
    auto m = parse_state(R"({"jar":{"sha256":"","size":0,"mtime_millis":)" + big + "}}");
    ASSERT_TRUE(m);
    auto mw = render_state(*m);
    ASSERT_TRUE(mw);
    EXPECT_NE(mw->find("\"mtime_millis\": " + big + "\n"), std::string::npos);

    auto arr = parse_state(R"([null,7,null,null,"Ann",true,["Ann"]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->installed_build, 7u);
    EXPECT_EQ(arr->account_username, std::optional<std::string>("Ann"));
    EXPECT_TRUE(arr->account_confirmed);
    EXPECT_FALSE(arr->allow_debug);
}

TEST(StateStore, InvalidFilesGiveTheDefaultAndAreKeptAsBad) {
    test::TempHome t;
    const State s = full_state();
    ASSERT_TRUE(save_state(t.folders(), s));
    // Damage the file: a whole valid record with one invalid value deep inside.
    std::string bytes = slurp(state_file_path(t.folders()));
    const auto pos = bytes.find("\"build\": 42");
    ASSERT_NE(pos, std::string::npos);
    bytes.replace(pos, 11, "\"build\": 4.2");
    ASSERT_TRUE(write_file_synced(state_file_path(t.folders()), bytes));

    EXPECT_EQ(load_state(t.folders()), State{});  // never a partly read record
    EXPECT_EQ(slurp(state_bad_file_path(t.folders())), bytes);
    EXPECT_EQ(slurp(state_file_path(t.folders())), bytes);  // left as it is until the next save

    // A later save does not destroy the only copy.
    ASSERT_TRUE(save_state(t.folders(), State{}));
    EXPECT_EQ(slurp(state_file_path(t.folders())), kDefaultFile);
    EXPECT_EQ(slurp(state_bad_file_path(t.folders())), bytes);

    // A newer unusable file replaces the older .bad.
    ASSERT_TRUE(write_file_synced(state_file_path(t.folders()), "\xEF\xBB\xBF{}"));
    EXPECT_EQ(load_state(t.folders()), State{});
    EXPECT_EQ(slurp(state_bad_file_path(t.folders())), "\xEF\xBB\xBF{}");

    // No file at all: the default, and no .bad is made.
    ASSERT_FALSE(remove_file_if_present(state_bad_file_path(t.folders())));
    ASSERT_FALSE(remove_file_if_present(state_file_path(t.folders())));
    EXPECT_EQ(load_state(t.folders()), State{});
    EXPECT_FALSE(fs::exists(state_bad_file_path(t.folders())));

    // A folder named state.json cannot be read: the default, nothing kept.
    fs::create_directories(state_file_path(t.folders()));
    EXPECT_EQ(load_state(t.folders()), State{});
    EXPECT_FALSE(fs::exists(state_bad_file_path(t.folders())));
}

TEST(StateStore, PathWithoutUtf8FormFailsAndKeepsTheFile) {
    test::TempHome t;
    State good;
    good.allow_debug = true;
    ASSERT_TRUE(save_state(t.folders(), good));
    const std::string before = slurp(state_file_path(t.folders()));
    State bad;
    bad.install_dir = fs::path(std::string("/games/\xED\xA0\x80pz"));  // an encoded lone surrogate
    auto r = save_state(t.folders(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), "state.json is not valid JSON: path contains invalid UTF-8 characters");
    EXPECT_EQ(slurp(state_file_path(t.folders())), before);
    State nested;
    nested.active_patch = ActivePatch{};
    nested.active_patch->backup_path = fs::path(std::string("/b/\xFF"));
    EXPECT_FALSE(save_state(t.folders(), nested));
    EXPECT_EQ(slurp(state_file_path(t.folders())), before);
}

TEST(StateStore, SaveFailsWhenTheDataFolderCannotBeMade) {
    test::TempHome t;
    ASSERT_TRUE(write_file_synced(t.root() / "data", "a file where the folder should be"));
    auto r = save_state(t.folders(), State{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error()));
}

TEST(StateStore, ConcurrentLoadsNeverSeeTheDefault) {
    test::TempHome t;
    State a = full_state();
    State b = full_state();
    b.account_names.push_back("another name that makes this file longer than the other one");
    ASSERT_TRUE(save_state(t.folders(), a));
    std::atomic<bool> stop{false};
    std::atomic<int> defaults{0}, loads{0}, torn_raw{0};
    std::atomic<int> failed_saves{0};
    std::thread saver([&] {
        // A failed save must end the readers too, or the test would hang instead of failing.
        for (int i = 0; i < 400; ++i)
            if (!save_state(t.folders(), i % 2 ? a : b)) ++failed_saves;
        stop = true;
    });
    std::vector<std::thread> loaders;
    for (int k = 0; k < 3; ++k) {
        loaders.emplace_back([&] {
            while (!stop) {
                const State s = load_state(t.folders());
                if (s == State{}) ++defaults;
                ++loads;
            }
        });
    }
    // A reader outside the store's lock (another process would be one) sees whole files too.
    loaders.emplace_back([&] {
        while (!stop) {
            auto bytes = read_file(state_file_path(t.folders()));
            if (!bytes || !parse_state(*bytes)) ++torn_raw;
        }
    });
    saver.join();
    for (auto& th : loaders) th.join();
    EXPECT_EQ(failed_saves.load(), 0);
    EXPECT_EQ(defaults.load(), 0);
    EXPECT_EQ(torn_raw.load(), 0);
    EXPECT_GT(loads.load(), 0);
    EXPECT_FALSE(fs::exists(state_bad_file_path(t.folders())));
    // No temporary files are left beside state.json.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(t.data_dir())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(StateStore, AFileThatCannotBeReadIsNeverReplaced) {
    test::TempHome t;
    const State kept = full_state();
    ASSERT_TRUE(save_state(t.folders(), kept));
    const fs::path file = state_file_path(t.folders());
    const fs::path aside = t.root() / "aside.json";
    fs::rename(file, aside);
    // A link that points at itself: the file is there, but opening it fails (ELOOP), as
    // an I/O error or a lack of descriptors would.
    fs::create_symlink(file, file);

    EXPECT_EQ(load_state(t.folders()), State{});
    auto saved = save_state(t.folders(), State{});
    ASSERT_FALSE(saved);
    EXPECT_NE(launch_error_text(saved.error()).find("state.json could not be read"), std::string::npos)
        << launch_error_text(saved.error());
    auto updated = update_state(t.folders(), [](State& s) -> Status {
        s.allow_debug = true;
        return {};
    });
    ASSERT_FALSE(updated);
    EXPECT_TRUE(fs::is_symlink(file)) << "nothing replaced the unreadable file";

    // Once it can be read again, saves go through as before.
    fs::remove(file);
    fs::rename(aside, file);
    EXPECT_EQ(load_state(t.folders()), kept);
    EXPECT_TRUE(save_state(t.folders(), kept));
}

TEST(StateStore, ConcurrentUpdatesKeepEveryChange) {
    test::TempHome t;
    constexpr int kRounds = 150;
    auto adder = [&](char who) {
        for (int i = 0; i < kRounds; ++i) {
            auto r = update_state(t.folders(), [&](State& s) -> Status {
                s.account_names.push_back(std::string(1, who) + std::to_string(i));
                if (who == 'a') s.allow_debug = !s.allow_debug;
                else s.launch_debug = !s.launch_debug;
                return {};
            });
            ASSERT_TRUE(r);
        }
    };
    std::thread a(adder, 'a'), b(adder, 'b');
    a.join();
    b.join();
    const State s = load_state(t.folders());
    EXPECT_EQ(s.account_names.size(), 2u * kRounds);
    EXPECT_FALSE(s.allow_debug);  // toggled an even number of times each
    EXPECT_FALSE(s.launch_debug);

    // A change that fails leaves the file as it was.
    const std::string before = slurp(state_file_path(t.folders()));
    auto r = update_state(t.folders(), [](State& st) -> Status {
        st.account_names.clear();
        return fail(user_message_error("no"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(state_file_path(t.folders())), before);
}

}  // namespace
