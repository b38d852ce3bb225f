#include <gtest/gtest.h>

#include "core/identity.hpp"

using namespace cvh;
using Names = std::vector<std::string>;

namespace {

constexpr std::uint64_t A = 76561198000000001ULL;
constexpr std::uint64_t B = 76561198000000002ULL;

TEST(Identity, NamesMatch) {
    EXPECT_TRUE(names_match("Bob", "bOB"));
    EXPECT_FALSE(names_match("\xC3\x89mile", "\xC3\xA9mile"));  // Émile / émile
    EXPECT_TRUE(names_match("\xC3\x89mile", "\xC3\x89MILE"));
    EXPECT_FALSE(names_match("Bob", "Bobb"));
    EXPECT_FALSE(names_match("[", "{"));
    EXPECT_TRUE(names_match("", ""));
}

TEST(Identity, BindSameAccountChangesNothing) {
    State s;
    s.identity_steam_id = A;
    s.account_username = "Ann";
    s.identities["2"] = SavedIdentity{"x", true, {"x"}};
    const State before = s;
    EXPECT_FALSE(bind_identity(s, A));
    EXPECT_EQ(s, before);
}

TEST(Identity, FirstBindDiscardsTheEntryAndKeepsTheFields) {
    State s;
    s.account_username = "Ann";
    s.account_confirmed = true;
    s.identities[std::to_string(A)] = SavedIdentity{"Old", true, {"Old"}};
    s.identities["7"] = SavedIdentity{"Seven", false, {}};
    EXPECT_TRUE(bind_identity(s, A));
    EXPECT_EQ(s.identity_steam_id, A);
    EXPECT_EQ(s.account_username, std::optional<std::string>("Ann"));
    EXPECT_TRUE(s.account_confirmed);
    EXPECT_TRUE(s.account_names.empty());
    EXPECT_EQ(s.identities.count(std::to_string(A)), 0u);
    EXPECT_EQ(s.identities.count("7"), 1u);
}

TEST(Identity, SwitchParksAndRestores) {
    State s;
    s.identity_steam_id = A;
    s.account_username = "Ann";
    s.account_confirmed = true;
    EXPECT_TRUE(bind_identity(s, B));
    EXPECT_EQ(s.identity_steam_id, B);
    EXPECT_EQ(s.identities.at(std::to_string(A)), (SavedIdentity{"Ann", true, {"Ann"}}));
    EXPECT_EQ(s.account_username, std::nullopt);
    EXPECT_FALSE(s.account_confirmed);
    EXPECT_TRUE(s.account_names.empty());

    EXPECT_TRUE(bind_identity(s, A));
    EXPECT_EQ(s.identity_steam_id, A);
    EXPECT_EQ(s.identities.count(std::to_string(A)), 0u);
    EXPECT_EQ(s.identities.at(std::to_string(B)), (SavedIdentity{std::nullopt, false, {}}));
    EXPECT_EQ(s.account_username, std::optional<std::string>("Ann"));
    EXPECT_TRUE(s.account_confirmed);
    EXPECT_EQ(s.account_names, (Names{"Ann"}));
    EXPECT_EQ(s.identities.size(), 1u);
}

TEST(Identity, SwitchReplacesAnOlderParkedEntry) {
    State s;
    s.identity_steam_id = A;
    s.account_username = "New";
    s.account_names = {"New"};
    s.identities[std::to_string(A)] = SavedIdentity{"Stale", true, {"Stale"}};  // breaks the invariant
    s.identities[std::to_string(B)] = SavedIdentity{"Bee", false, {"Bee", "B2"}};
    EXPECT_TRUE(bind_identity(s, B));
    EXPECT_EQ(s.identities.at(std::to_string(A)), (SavedIdentity{"New", false, {"New"}}));
    EXPECT_EQ(s.account_username, std::optional<std::string>("Bee"));
    EXPECT_EQ(s.account_names, (Names{"Bee", "B2"}));
    EXPECT_FALSE(s.account_confirmed);
}

TEST(Identity, KnownNames) {
    State s;
    EXPECT_TRUE(known_account_names(s).empty());
    s.account_username = "Ann";
    EXPECT_TRUE(known_account_names(s).empty());  // not confirmed
    s.account_confirmed = true;
    EXPECT_EQ(known_account_names(s), (Names{"Ann"}));
    s.account_names = {"Bob"};
    EXPECT_EQ(known_account_names(s), (Names{"Bob"}));
}

TEST(Identity, RememberAndForget) {
    struct Case {
        const char* what;
        std::optional<std::string> username;
        bool confirmed;
        Names names;
        bool remember;  // else forget
        std::string name;
        bool changed;
        Names after;
    };
    const Case cases[] = {
        {"respell", std::nullopt, false, {"Bob", "Eve"}, true, "bob", true, {"bob", "Eve"}},
        {"respell again", std::nullopt, false, {"bob", "Eve"}, true, "bob", false, {"bob", "Eve"}},
        {"append to derived", "Ann", true, {}, true, "Zed", true, {"Ann", "Zed"}},
        {"fill the derived form", "Ann", true, {}, true, "Ann", true, {"Ann"}},
        {"append to empty", std::nullopt, false, {}, true, "Ann", true, {"Ann"}},
        {"not confirmed: not derived", "Ann", false, {}, true, "Zed", true, {"Zed"}},
        {"only first match respelled", std::nullopt, false, {"eve", "EVE"}, true, "Eve", true, {"Eve", "EVE"}},
        {"forget all matches", std::nullopt, false, {"Bob", "eve", "Eve"}, false, "EVE", true, {"Bob"}},
        {"forget derived only", "Ann", true, {}, false, "Ann", false, {}},
        {"forget nothing known", std::nullopt, false, {}, false, "Ann", false, {}},
        {"forget fills derived", "Ann", true, {}, false, "Zed", true, {"Ann"}},
        {"forget non-ascii exact", std::nullopt, false, {"\xC3\x89mile", "x"}, false, "\xC3\xA9mile", false,
         {"\xC3\x89mile", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        State s;
        s.account_username = c.username;
        s.account_confirmed = c.confirmed;
        s.account_names = c.names;
        const bool changed = c.remember ? remember_account_name(s, c.name) : forget_account_name(s, c.name);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(s.account_names, c.after);
        EXPECT_EQ(s.account_username, c.username);  // never touched
        EXPECT_EQ(s.account_confirmed, c.confirmed);
    }
}

}  // namespace
