/*
 * Checks the rules for a username and how the two commands that change it update the saved state.
 * validate_username() returns the trimmed name or a refusal, and a refused name must leave the
 * state file alone. The command tests save a starting state, run a command and load the state
 * again, so they see what reached the disk. Setting a name keeps a confirmed old one in the list
 * of known names, while renaming drops it.
 */
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "steam/commands.hpp"
#include "steam/username.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

using testing::TempHome;

TEST(Username, Rules) {
    struct Case {
        std::string input;
        std::string answer;  // the stored name, or the refusal text
    };
    const std::string fifty(50, 'a');
    // The order of the checks shows in the answers. A single accented letter is two bytes but one
    // character, and is refused as too short before its script matters. When a name has several
    // forbidden marks, the first one in the text is named: '#' for "a#b;c" but ';' for "a;b#c".
    // White space is trimmed at the ends only, so a tab in the middle is refused. The reserved
    // word counts only at the start, in any case.
    const Case cases[] = {
        {"  Bo  ", "Bo"},
        {"\u3000Bo\u00a0", "Bo"},
        {"", "Enter a username."},
        {" \t ", "Enter a username."},
        {"B", "That name is too short. Use at least 2 characters."},
        {"\xC3\xA9", "That name is too short. Use at least 2 characters."},  // one character, non-ASCII
        {fifty, fifty},
        {fifty + "b", "That name is too long. Use at most 50 characters."},
        {"J\xC3\xBCrgen", "Use plain English letters and numbers. Accents and other scripts are refused by the server."},
        {"Bo\tBo", "That name contains a character the server refuses."},
        {"Bo\x7f", "That name contains a character the server refuses."},
        {"John.Smith", "The server does not allow '.' in a name."},
        {"a#b;c", "The server does not allow '#' in a name."},
        {"a;b#c", "The server does not allow ';' in a name."},
        {"x@y", "The server does not allow '@' in a name."},
        {"a\\b", "The server does not allow '\\' in a name."},
        {"it's", "The server does not allow ''' in a name."},
        {"say \"hi\"", "The server does not allow '\"' in a name."},
        {"Admin_Bob", "Names starting with 'admin' are reserved."},
        {"ADMINISTRATOR", "Names starting with 'admin' are reserved."},
        {"admin", "Names starting with 'admin' are reserved."},
        {"Bob admin", "Bob admin"},
        {"adm", "adm"},
        {"Mr_Smith-2 x", "Mr_Smith-2 x"},
    };
    for (const auto& c : cases) {
        auto r = validate_username(c.input);
        EXPECT_EQ(r ? *r : launch_error_text(r.error()), c.answer) << c.input;
    }
}

// Fields that are not passed in keep their defaults.
State with_name(std::optional<std::string> name, bool confirmed, std::vector<std::string> names) {
    State s;
    s.account_username = std::move(name);
    s.account_confirmed = confirmed;
    s.account_names = std::move(names);
    return s;
}

TEST(UsernameCommands, SetKeepsConfirmedNameAmongKnownNames) {
    TempHome home;
    Context ctx = home.context();
    ASSERT_TRUE(save_state(home.folders(), with_name("Alpha", true, {})).has_value());
    // Alpha was confirmed but not yet listed, so it moves into the known names as Beta takes its
    // place. Beta is new and starts unconfirmed.
    EXPECT_EQ(set_account_username(ctx, "  Beta ").value(), Json("Beta"));
    State s = load_state(home.folders());
    EXPECT_EQ(s.account_names, std::vector<std::string>{"Alpha"});
    EXPECT_EQ(s.account_username, "Beta");
    EXPECT_FALSE(s.account_confirmed);

    // A known name typed in another case is stored as typed and is confirmed.
    EXPECT_EQ(set_account_username(ctx, "ALPHA").value(), Json("ALPHA"));
    s = load_state(home.folders());
    EXPECT_EQ(s.account_username, "ALPHA");
    EXPECT_TRUE(s.account_confirmed);
}

TEST(UsernameCommands, RenameDropsTheOldNameUnlessTheNewOneIsKnown) {
    TempHome home;
    Context ctx = home.context();
    ASSERT_TRUE(save_state(home.folders(), with_name("Alpha", true, {"Alpha", "Delta"})).has_value());
    // Gamma is unknown, so it replaces Alpha, which leaves the list. Delta is not involved and
    // stays.
    EXPECT_EQ(rename_account_username(ctx, "Gamma").value(), Json("Gamma"));
    State s = load_state(home.folders());
    EXPECT_EQ(s.account_names, std::vector<std::string>{"Delta"});
    EXPECT_EQ(s.account_username, "Gamma");
    EXPECT_FALSE(s.account_confirmed);

    // A known name is simply selected, confirmed.
    EXPECT_EQ(rename_account_username(ctx, "delta").value(), Json("delta"));
    // Delta matched without regard to case, but the spelling just typed is what gets stored.
    s = load_state(home.folders());
    EXPECT_EQ(s.account_username, "delta");
    EXPECT_TRUE(s.account_confirmed);
}

TEST(UsernameCommands, RefusalWritesNothing) {
    TempHome home;
    Context ctx = home.context();
    ASSERT_TRUE(save_state(home.folders(), with_name("Alpha", true, {})).has_value());
    // The file is compared as text, so even a rewrite that changed only its layout would be
    // noticed.
    std::string before = testing::read_text(state_file_path(home.folders()));
    // Both commands have the same signature, so one loop can call each through a pointer and
    // expect the same refusal.
    for (auto* body : {&set_account_username, &rename_account_username}) {
        auto r = (*body)(ctx, "admin2");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(launch_error_text(r.error()), "Names starting with 'admin' are reserved.");
    }
    EXPECT_EQ(testing::read_text(state_file_path(home.folders())), before);
}

}  // namespace
}  // namespace cvh::steam
