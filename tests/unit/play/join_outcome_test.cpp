/*
 * Follows the result of a join from the files the game leaves behind to what the launcher shows
 * and remembers. The first tests write result and role files and check how they are parsed and
 * when they count as too old. Later ones turn a parsed result into a message for the player and
 * into changes of the saved account and role. The last runs the watch loop against a scripted
 * process list that rewrites the result file between polls. In-memory state and the state on disk
 * are both checked, since each step is expected to keep them equal.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/state.hpp"
#include "fake_clock.hpp"
#include "play/bootstrap.hpp"
#include "play/join_outcome.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::FakeClock;
using cvh::testing::TempHome;
using cvh::testing::write_text;

// The lambda that builds ctx reads home, so home has to be declared first. Time asked of the
// context comes from the fake clock, while the files written by the helpers carry real
// modification times.
struct Join : ::testing::Test {
    TempHome home;
    Context ctx = [&] {
        Context c = home.context();
        c.clock = std::make_shared<FakeClock>();
        return c;
    }();
    void result(const std::string& text) { write_text(result_file_path(ctx.folders), text); }
    void role(const std::string& text) { write_text(role_file_path(ctx.folders), text); }
};

TEST_F(Join, ReadingTheFiles) {
    EXPECT_FALSE(read_join_result(ctx.folders));
    // The first line is the code and the second the detail, both trimmed, with Windows line ends
    // accepted and the detail optional. A blank code or bytes that are not UTF-8 count as no
    // result at all.
    for (auto [text, want] : {std::pair<std::string, std::optional<JoinResult>>{"OK\n\n", JoinResult{"OK", ""}},
                              {" Other \r\n  Workshop item version x \r\n", JoinResult{"Other", "Workshop item version x"}},
                              {"NoResponse", JoinResult{"NoResponse", ""}},
                              {"\n\n", std::nullopt},
                              {"", std::nullopt},
                              {"\xFF\n", std::nullopt}}) {
        result(text);
        EXPECT_EQ(read_join_result(ctx.folders), want) << text;
    }
    // The first line has to be exactly 0 or 1. "10" is there to catch a reader that looks only at
    // the first character. The role name may be missing.
    for (auto [text, want] : {std::pair<std::string, std::optional<RoleReport>>{"1\nadmin\n", RoleReport{true, "admin"}},
                              {"0", RoleReport{false, ""}},
                              {"yes\nadmin\n", std::nullopt},
                              {"10\nadmin\n", std::nullopt}}) {
        role(text);
        EXPECT_EQ(read_role_report(ctx.folders), want) << text;
    }
}

TEST_F(Join, FilesFromAnEarlierSessionAreNoAnswer) {
    result("CVHWrongCharacter\nAnn\n");
    role("1\nadmin\n");
    // Taken from the system clock because it is compared with real file times. An hour either way
    // is far more than the rounding of file times on any file system could hide.
    const auto later = std::chrono::system_clock::now() + 1h;
    EXPECT_FALSE(read_join_result(ctx.folders, later));
    State state;
    // A report that is too old is skipped without an error, and the state stays as it was.
    ASSERT_TRUE(apply_role_report(ctx, state, later));
    EXPECT_FALSE(state.role_name);
    const auto earlier = std::chrono::system_clock::now() - 1h;
    EXPECT_TRUE(read_join_result(ctx.folders, earlier));
    ASSERT_TRUE(apply_role_report(ctx, state, earlier));
    // The same file is accepted once the limit lies before its modification time, so age alone
    // made the difference above. The role name is checked in memory and the debug right on disk.
    EXPECT_EQ(state.role_name, "admin");
    EXPECT_EQ(load_state(ctx.folders).role_grants_debug, true);
}

TEST_F(Join, Messages) {
    auto msg = [](std::string code, std::string detail) { return join_result_message({code, detail}); };
    // Success gives no message, which is how callers tell it from a refusal.
    EXPECT_FALSE(msg("OK", ""));
    EXPECT_EQ(*msg("CVHWrongCharacter", ""),
              "This Steam account already plays on the server under a different username. Ask an admin to tell you "
              "the name, or to rename it.");
    EXPECT_EQ(*msg("CVHWrongCharacter", "Ann"),
              "This Steam account already plays on the server as \"Ann\". The launcher has switched to it. Press "
              "Play to continue, ask an admin if you want it renamed, or ask about a second character slot.");
    // The number of names picks the wording. "Ann,  Bob," is split at the commas, trimmed and its
    // empty last part dropped, which leaves two names, shown as "Ann, Bob". One name gets the text
    // above, and none gets the first.
    EXPECT_EQ(*msg("CVHWrongCharacter", "Ann,  Bob,"),
              "This Steam account already has every character its slots allow: Ann, Bob. The launcher has switched "
              "to the first one. Pick the character you meant, or ask an admin about another character slot.");
    // The same code gives different messages depending on the detail: one about a Workshop version
    // gets advice of its own, and another detail is passed on as the server wrote it.
    EXPECT_TRUE(msg("Other", "Workshop item version mismatch")->starts_with("One of your Workshop mods"));
    EXPECT_EQ(*msg("Other", "Server is full"), "The server refused the connection: Server is full");
    EXPECT_EQ(*msg("ok", "x"), "The server refused the connection: x");  // codes compare exactly
    const std::string gap(14, ' ');
    EXPECT_EQ(*msg("NoResponse", ""),
              "The server did not answer, so the connection never got as far as being accepted or" + gap +
                  "refused. That almost always means the server is busy rather than down: under load it" + gap +
                  "sheds new connections while everyone already on it keeps playing. Wait a minute and" + gap +
                  "press Play again.");
}

TEST_F(Join, ApplyOutcome) {
    State state;
    state.account_username = "alice";
    ASSERT_TRUE(save_state(ctx.folders, state));

    // A good join confirms the name in use and makes it the account's one known name. The calls
    // below continue from this state, so their order matters.
    auto ok = apply_join_outcome(ctx, state, JoinResult{"OK", ""});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, JoinOutcome{});
    EXPECT_TRUE(load_state(ctx.folders).account_confirmed);
    EXPECT_EQ(load_state(ctx.folders).account_names, std::vector<std::string>{"alice"});

    auto taken = apply_join_outcome(ctx, state, JoinResult{"CVHNameTaken", ""});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->join_error);
    // The typed name is kept for the player to edit, but it is no longer confirmed and the known
    // names are emptied.
    EXPECT_FALSE(load_state(ctx.folders).account_confirmed);
    EXPECT_EQ(load_state(ctx.folders).account_username, "alice");
    EXPECT_TRUE(load_state(ctx.folders).account_names.empty());

    auto wrong = apply_join_outcome(ctx, state, JoinResult{"CVHWrongCharacter", "Ann, Bob"});
    ASSERT_TRUE(wrong);
    // Of "Ann, Bob" the first name becomes the current one, and both are remembered as the
    // account's names.
    EXPECT_EQ(wrong->bound_username, "Ann");
    EXPECT_TRUE(wrong->join_error->starts_with("This Steam account already has every character"));
    State saved = load_state(ctx.folders);
    EXPECT_EQ(saved.account_username, "Ann");
    EXPECT_EQ(saved.account_names, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_TRUE(saved.account_confirmed);
    // The caller's state has been updated along with the file, so later steps can go on using it
    // without loading again.
    EXPECT_EQ(saved, state);

    // The same code without a name leaves nothing to switch to, so the saved account stays as the
    // previous call left it.
    auto none = apply_join_outcome(ctx, state, JoinResult{"CVHWrongCharacter", ""});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->bound_username);
    EXPECT_EQ(load_state(ctx.folders), saved);

    ASSERT_TRUE(apply_join_outcome(ctx, state, JoinResult{"DebugNotAllowed", ""}));
    // This refusal also withdraws the stored debug right, which belongs to the role and not to the
    // account name.
    EXPECT_EQ(load_state(ctx.folders).role_grants_debug, false);
    EXPECT_EQ(*apply_join_outcome(ctx, state, std::nullopt), JoinOutcome{});
}

TEST_F(Join, WatchShowsEachNewCodeOnceWhileTheGameRuns) {
    // With both waits at zero, the watch can end as soon as the game is missing from the list,
    // without a grace period.
    ctx.timings.gone_after_launch = 0ms;
    ctx.timings.gone_missing_for = 0ms;
    fs::create_directories(ctx.folders.runtime());
    struct Game : ProgressSink {
        std::vector<std::string> seen;
        void step(std::string_view tag, std::string_view) override { seen.emplace_back(tag); }
    } steps;
    // The process list plays the game: result.txt changes between polls, and the game quits.
    int polls = 0;
    // processes() is const, yet every call has to advance the script. The function member allows
    // that, because the lambda keeps its counter outside the object.
    struct Scripted final : Platform {
        std::function<std::vector<ProcessEntry>()> list;
        std::vector<ProcessEntry> processes() const override { return list(); }
        Result<std::uint32_t> spawn_detached(const fs::path&, const std::vector<std::string>&) const override {
            return 1;
        }
        std::optional<fs::path> short_path(const fs::path& p) const override { return p; }
        bool game_needs_ascii_paths() const override { return false; }
        Status open_uri(const std::string&) const override { return {}; }
    };
    auto scripted = std::make_shared<Scripted>();
    // Poll 1 brings a new code and is shown. Poll 2 changes only the detail, so it is not shown
    // again. Poll 3 is a success and has no message. Poll 4 brings another code and is shown, poll
    // 5 changes nothing, and from poll 6 the game is gone and the loop ends.
    scripted->list = [&]() -> std::vector<ProcessEntry> {
        ++polls;
        if (polls == 1) result("CVHNameTaken\n\n");
        if (polls == 2) result("CVHNameTaken\nother detail\n");
        if (polls == 3) result("OK\n\n");
        if (polls == 4) result("Other\nfull\n");
        if (polls >= 6) return {};
        return {{7, {"ProjectZomboid64"}}};
    };
    ctx.platform = scripted;
    ProcessWatch watch{ctx.clock->steady_now(), std::nullopt};
    // Owned by the caller and updated by the watch, so the last code seen is still known after the
    // loop returns.
    std::optional<std::string> last;
    watch_join_outcome(ctx, watch, last, steps);
    // Four files were written but only two were new failures, hence two steps.
    EXPECT_EQ(steps.seen, (std::vector<std::string>{"join-failed", "join-failed"}));
    EXPECT_EQ(last, "Other");
}

}  // namespace
}  // namespace cvh::play
