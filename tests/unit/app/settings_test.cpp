/*
 * Sends the settings commands through a real Dispatcher, then checks both the answer and what
 * reached the disk: the state file, read through load_state or as raw bytes, and the body
 * override's ini file. The fixture builds a fresh folder tree, context and dispatcher for each
 * test. Its call helper sends one command and waits for the answer, so successive calls within a
 * test run strictly one after another. The concurrency test goes round that helper, because it
 * needs two commands under way at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "core/state.hpp"
#include "fake_call.hpp"

using namespace cvh;
using namespace cvh::app;
using cvh::app::fakes::CallProbe;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF pairs as they are on disk, which the exact comparisons below depend on.
// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Each test gets its own profile and data folders, and talks to the real command table.
fs::path make_temp_root() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; afterwards
    // tmpl holds the path of the folder it made.
    std::string tmpl = (fs::temp_directory_path() / "cvh-app-settings-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(tmpl) / "home");
    return tmpl;
}

Context context_under(const fs::path& root) {
    Context ctx;
    ctx.folders.data = root / "data" / "CorvanthLauncher";
    ctx.folders.game_user = root / "home" / "Zomboid";
    return ctx;
}

class Settings : public ::testing::Test {
protected:
    // Declaration order matters here: ctx is built from root, and dispatcher from ctx.
    fs::path root = make_temp_root();
    Context ctx = context_under(root);
    Dispatcher dispatcher{ctx, command_table()};

    void TearDown() override { fs::remove_all(root); }

    fs::path state_json() const { return root / "data" / "CorvanthLauncher" / "state.json"; }
    fs::path body_ini() const { return root / "home" / "Zomboid" / "Lua" / "CVHBodyOverride.ini"; }

    // handle_invoke only reports that the command was taken; the result arrives through the probe,
    // which has to outlive the wait.
    fakes::Answer call(const std::string& cmd, const char* args = "{}") {
        CallProbe probe;
        auto c = probe.make(cmd, Json::parse(args));
        EXPECT_TRUE(dispatcher.handle_invoke(c)) << cmd;
        auto answer = probe.wait();
        EXPECT_TRUE(answer) << cmd << " was never answered";
        // A command that was never answered has already failed the test above; the default Answer
        // lets the test run on without reading an empty optional.
        return answer.value_or(fakes::Answer{});
    }
};

TEST_F(Settings, DebugSwitchesAnswerTheirValueOnceSaved) {
    auto a = call("set_allow_debug", R"({"allowed": true})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, true);
    // The extra key shows that arguments the command does not know are ignored.
    a = call("set_launch_debug", R"({"enabled": true, "unrelated": 5})");
    EXPECT_EQ(a.value, true);
    State s = load_state(ctx.folders);
    EXPECT_TRUE(s.allow_debug);
    EXPECT_TRUE(s.launch_debug);

    a = call("set_allow_debug", R"({"allowed": false})");
    EXPECT_EQ(a.value, false);
    s = load_state(ctx.folders);
    EXPECT_FALSE(s.allow_debug);
    EXPECT_TRUE(s.launch_debug) << "each command changes only its own field";
}

TEST_F(Settings, ConcurrentSwitchesKeepBothChanges) {
    // Two commands that change different fields at the same moment: neither change is lost.
    for (int round = 0; round < 60; ++round) {
        // Both switches flip every round, so a lost change shows at once: after round 0 both are
        // true, and if round 1 saved one command over a stale copy of the state, the other field
        // would still be true.
        const bool on = round % 2 == 0;
        CallProbe allow, launch;
        auto a = allow.make("set_allow_debug", Json{{"allowed", on}});
        auto l = launch.make("set_launch_debug", Json{{"enabled", on}});
        ASSERT_TRUE(dispatcher.handle_invoke(a));
        ASSERT_TRUE(dispatcher.handle_invoke(l));
        ASSERT_TRUE(allow.wait());
        ASSERT_TRUE(launch.wait());
        const State s = load_state(ctx.folders);
        ASSERT_EQ(s.allow_debug, on) << "round " << round;
        ASSERT_EQ(s.launch_debug, on) << "round " << round;
    }
}

TEST_F(Settings, DebugSwitchFailsWithTheSaveError) {
    fs::create_directories(root / "data");
    // A plain file stands where the data folder belongs, so the state cannot be saved beneath it.
    spit(root / "data" / "CorvanthLauncher", "not a folder");
    const auto a = call("set_launch_debug", R"({"enabled": true})");
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_FALSE(a.value.get<std::string>().empty());
}

TEST_F(Settings, ServerOverrideIsStoredTrimmedAndReadBackInSnakeCase) {
    EXPECT_EQ(call("get_server_override").value, nullptr);

    auto a = call("set_server_override", R"({"host": " \t play.example.net\u3000 ", "connectPort": 16261, "queryPort": 16262})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, true);
    const auto got = call("get_server_override");
    // The arguments come in camel case and the answer goes out in snake case; comparing the dump
    // also fixes the order of the keys.
    EXPECT_EQ(got.value.dump(), R"({"host":"play.example.net","connect_port":16261,"query_port":16262})");

    // Only trimmed: colons, IPv6 literals and inner tabs are stored as typed.
    for (const char* host : {"[::1]", "Host:99", "a\tb"}) {
        // 1 and 65535 are the two ends of the accepted port range.
        Json args = {{"host", host}, {"connectPort", 1}, {"queryPort", 65535}};
        a = call("set_server_override", args.dump().c_str());
        EXPECT_EQ(a.value, true) << host;
        EXPECT_EQ(load_state(ctx.folders).server_override->host, host);
    }
}

TEST_F(Settings, ServerOverrideRefusalsKeepTheEarlierOne) {
    ASSERT_EQ(call("set_server_override", R"({"host": "keep.example", "connectPort": 1, "queryPort": 2})").value, true);
    const std::string before = slurp(state_json());

    const std::string address = "Server address must be a bare host or IP, with no http:// and no path.";
    const std::string ports = "Both ports must be from 1 to 65535.";
    struct Case {
        const char* args;
        std::string text;
    };
    // The cases also fix the order of the checks. A bad host with port 0 gets the address text, so
    // the host is judged before the ports. 70000 does not fit a u16 and fails while the arguments
    // are read, whereas 0 fits and is refused by the range rule. With host missing, the missing
    // key is reported before the bad port.
    const Case cases[] = {
        {R"({"host": "http://play.example", "connectPort": 1, "queryPort": 2})", address},
        {R"({"host": "play.example/join", "connectPort": 1, "queryPort": 2})", address},
        {R"({"host": "play example", "connectPort": 1, "queryPort": 2})", address},
        {R"({"host": "play.example/", "connectPort": 0, "queryPort": 2})", address},
        {R"({"host": "play.example", "connectPort": 0, "queryPort": 2})", ports},
        {R"({"host": "play.example", "connectPort": 1, "queryPort": 0})", ports},
        {R"({"host": "play.example", "connectPort": 70000, "queryPort": 2})",
         "invalid args `connectPort` for command `set_server_override`: invalid value: integer `70000`, expected u16"},
        {R"({"connectPort": 70000})", "command set_server_override missing required key host"},
    };
    for (const auto& c : cases) {
        const auto a = call("set_server_override", c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.value, c.text) << c.args;
        EXPECT_EQ(slurp(state_json()), before) << c.args;
    }
    EXPECT_EQ(load_state(ctx.folders).server_override->host, "keep.example");
}

TEST_F(Settings, BlankHostClearsTheOverrideWithoutLookingAtPorts) {
    ASSERT_EQ(call("set_server_override", R"({"host": "a.example", "connectPort": 1, "queryPort": 2})").value, true);
    // Ports of 0 are refused beside a real host, but a blank host means "clear" and is handled
    // first. The answer false says that no override is set any more.
    const auto a = call("set_server_override", R"({"host": "   ", "connectPort": 0, "queryPort": 0})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, false);
    EXPECT_FALSE(load_state(ctx.folders).server_override);
    EXPECT_EQ(call("get_server_override").value, nullptr);
}

TEST_F(Settings, BodyOverrideWritesItsOneLineExactly) {
    auto a = call("set_body_override", R"({"enabled": false})");
    EXPECT_EQ(a.value, false);
    EXPECT_EQ(slurp(body_ini()), std::string("enabled=false\r\n"));
    EXPECT_EQ(call("get_body_override").value, false);

    // The old content is longer than the new line, so a write that did not truncate would leave a
    // tail behind.
    spit(body_ini(), "something much longer that was here before\r\n");
    a = call("set_body_override", R"({"enabled": true})");
    EXPECT_EQ(a.value, true);
    EXPECT_EQ(slurp(body_ini()), std::string("enabled=true\r\n"));
    // Twelve characters of text plus CR LF.
    EXPECT_EQ(fs::file_size(body_ini()), 14u);
    EXPECT_EQ(call("get_body_override").value, true);
}

TEST_F(Settings, BodyOverrideFailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
    // With a file named Lua in the way, the folder for the ini cannot be created.
    spit(root / "home" / "Zomboid" / "Lua", "a file where the folder should be");
    const auto a = call("set_body_override", R"({"enabled": false})");
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_FALSE(a.value.get<std::string>().empty());
}

TEST_F(Settings, BodyOverrideReadsTheFirstKeyLine) {
    EXPECT_EQ(get_body_override(ctx), true) << "missing file";
    struct Case {
        std::string text;
        bool on;
    };
    // The override counts as on unless the first line with the key says false or 0. Blanks around
    // the line and the value are dropped, Unicode ones included, and case is ignored, but a blank
    // before the equals sign makes it another key. In the last case x=1 is skipped, Enabled=false
    // decides, and the later enabled=true is not considered.
    const Case cases[] = {
        {"", true},
        {"\xff\xfe" "enabled=false\r\n", true},  // not UTF-8
        {"# nothing here\r\nother=false\r\n", true},
        {"  ENABLED= False  \r\n", false},
        {"enabled=0", false},
        {"enabled= 0\n", false},
        {"\u00a0enabled=FALSE\u2003\n", false},
        {"enabled=off\r\n", true},
        {"enabled=no\r\n", true},
        {"enabled=00\r\n", true},
        {"enabled=\r\n", true},
        {"enabled = false\r\n", true},
        {"enabled=true\r\nenabled=false\r\n", true},
        {"x=1\nEnabled=false\r\nenabled=true\n", false},
    };
    for (const auto& c : cases) {
        spit(body_ini(), c.text);
        EXPECT_EQ(get_body_override(ctx), c.on) << "file: " << c.text;
    }
}

}  // namespace
