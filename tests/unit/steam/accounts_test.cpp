#include <gtest/gtest.h>

#include "core/state.hpp"
#include "steam/accounts.hpp"
#include "steam/commands.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using testing::LoginUser;
using testing::TempHome;


TEST(LoginUsers, RecordRules) {
    struct Case {
        const char* name;
        std::string key;
        std::string body;
        std::optional<SteamLogin> login;
    };
    const Case cases[] = {
        {"the base itself is no account", "76561197960265728", "", std::nullopt},
        {"just above the base", "76561197960265729", "", SteamLogin{76561197960265729ULL, "", "", 0, false}},
        {"leading plus and spaces", " +76561197999968000 ", R"("AccountName" "alice" "PersonaName" "Alice")",
         SteamLogin{76561197999968000ULL, "alice", "Alice", 0, false}},
        {"minus", "-76561197999968000", "", std::nullopt},
        {"letters", "7656119799996800a", "", std::nullopt},
        {"lone plus", "+", "", std::nullopt},
        {"overflow", "18446744073709551616", "", std::nullopt},
        {"MostRecent 1 and a timestamp", "76561197999968000", R"("mostrecent" "1" "Timestamp" "+1700000000")",
         SteamLogin{76561197999968000ULL, "", "", 1700000000, true}},
        {"AutoLogin stands in for MostRecent 0", "76561197999968000", R"("MostRecent" "0" "AutoLogin" "1")",
         SteamLogin{76561197999968000ULL, "", "", 0, true}},
        {"MostRecent 01 does not count", "76561197999968000", R"("MostRecent" "01" "Timestamp" "x")",
         SteamLogin{76561197999968000ULL, "", "", 0, false}},
        {"blocks where strings belong", "76561197999968000", R"("AccountName" { } "Timestamp" { "a" "1" })",
         SteamLogin{76561197999968000ULL, "", "", 0, false}},
    };
    for (const auto& c : cases) {
        VdfValue body = parse_vdf(c.body);
        EXPECT_EQ(parse_login_user(c.key, body), c.login) << c.name;
    }
}

TEST(LoginUsers, MostRecentFirstThenNewestStableOnTies) {
    TempHome home;
    EXPECT_TRUE(read_login_users(home.folders()).empty());  // no Steam at all
    auto steam = testing::make_steam_dir(home.home());
    EXPECT_TRUE(read_login_users(home.folders()).empty());  // no loginusers.vdf
    testing::write_login_users(steam, {
                                          {"76561197960265801", "old", "Old", "0", std::nullopt, "10"},
                                          {"76561197960265802", "b", "B", "1", std::nullopt, "5"},
                                          {"not-an-id", "x", "X", "1", std::nullopt, "99"},
                                          {"76561197960265803", "c", "C", "1", std::nullopt, "9"},
                                          {"76561197960265804", "d", "D", "1", std::nullopt, "9"},
                                      });
    std::vector<std::string> order;
    for (const auto& l : read_login_users(home.folders())) order.push_back(l.account_name);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "b", "old"}));
}

TEST(ActiveAccount, OverrideThenRegistryThenFirstLogin) {
    TempHome home;
    // An override is answered without any Steam file existing.
    EXPECT_EQ(active_steam_account(home.folders(), 12345u).value(), 12345u);
    auto none = active_steam_account(home.folders(), std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(launch_error_text(none.error()),
              "Could not work out which Steam account you are using. Open Steam and sign in, or choose your "
              "account under Details.");

    auto steam = testing::make_steam_dir(home.home());
    testing::write_login_users(steam, {{"76561197960265801", "a", "A", "1", std::nullopt}});
    EXPECT_EQ(active_steam_account(home.folders(), std::nullopt).value(), 76561197960265801u);
    testing::write_registry_vdf(home.home(), "0");  // 0 is no user, like a missing value
    EXPECT_EQ(active_steam_account(home.folders(), std::nullopt).value(), 76561197960265801u);
    testing::write_registry_vdf(home.home(), "39702272");
    EXPECT_EQ(active_steam_account(home.folders(), std::nullopt).value(), 76561197999968000u);
    EXPECT_EQ(active_steam_account(home.folders(), 5u).value(), 5u);
}

TEST(AccountCommands, SteamAccountsMarksTheAccountInUse) {
    TempHome home;
    Context ctx = home.context();
    EXPECT_EQ(steam_accounts(ctx).value(), Json::array());

    auto steam = testing::make_steam_dir(home.home());
    testing::write_login_users(steam, {{"76561197960265801", "alice", "Alice", "1", std::nullopt, "20"},
                                       {"76561197999968000", "bob", "Bob \"B\"", "0", std::nullopt, "10"}});
    testing::write_registry_vdf(home.home(), "39702272");
    EXPECT_EQ(steam_accounts(ctx).value(), Json::parse(R"([
        {"steamId": "76561197960265801", "personaName": "Alice", "accountName": "alice", "mostRecent": true, "selected": false},
        {"steamId": "76561197999968000", "personaName": "Bob \"B\"", "accountName": "bob", "mostRecent": false, "selected": true}
    ])"));
}

TEST(AccountCommands, SetSteamAccountStoresClearsAndRefuses) {
    TempHome home;
    Context ctx = home.context();
    ASSERT_TRUE(set_steam_account(ctx, "12345").has_value());
    EXPECT_EQ(load_state(home.folders()).steam_id_override, 12345u);
    EXPECT_EQ(load_state(home.folders()).identity_steam_id, 12345u);  // bound to the chosen account

    std::string before = testing::read_text(state_file_path(home.folders()));
    for (const char* bad : {"7656119799996800a", "-5", "+", "76561197999968000 1", "18446744073709551616"}) {
        auto r = set_steam_account(ctx, std::string(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(launch_error_text(r.error()), "That is not a SteamID. It is a 17-digit number.");
        EXPECT_EQ(testing::read_text(state_file_path(home.folders())), before) << bad;
    }

    ASSERT_TRUE(set_steam_account(ctx, " +76561197999968000\t").has_value());
    EXPECT_EQ(load_state(home.folders()).steam_id_override, 76561197999968000u);
    ASSERT_TRUE(set_steam_account(ctx, "   ").has_value());
    EXPECT_EQ(load_state(home.folders()).steam_id_override, std::nullopt);
    ASSERT_TRUE(set_steam_account(ctx, std::nullopt).has_value());
    EXPECT_EQ(load_state(home.folders()).steam_id_override, std::nullopt);
}

TEST(AccountCommands, SwitchingAccountsParksTheUsername) {
    TempHome home;
    Context ctx = home.context();
    State s;
    s.identity_steam_id = 76561197960265801u;
    s.account_username = "Alpha";
    s.account_confirmed = true;
    ASSERT_TRUE(save_state(home.folders(), s).has_value());

    ASSERT_TRUE(set_steam_account(ctx, "76561197999968000").has_value());
    State after = load_state(home.folders());
    EXPECT_EQ(after.identity_steam_id, 76561197999968000u);
    EXPECT_EQ(after.account_username, std::nullopt);
    ASSERT_TRUE(after.identities.contains("76561197960265801"));
    EXPECT_EQ(after.identities.at("76561197960265801").username, "Alpha");

    // load_state_bound follows Steam's active account once the override is gone.
    ASSERT_TRUE(set_steam_account(ctx, std::nullopt).has_value());
    testing::write_registry_vdf(home.home(), "1");  // 76561197960265729
    State bound = load_state_bound(home.folders());
    EXPECT_EQ(bound.identity_steam_id, 76561197960265729u);
    EXPECT_EQ(load_state(home.folders()).identity_steam_id, 76561197960265729u);  // saved at once
}

}  // namespace
}  // namespace cvh::steam
