/*
 * Checks how write_server_list_db() puts a server and an account into an SQLite server list. Each
 * test prepares a database in a temporary home, or leaves it out, makes the call and reads the
 * rows back over a separate connection. The server row and the account row form one transaction,
 * so the failure tests count the server rows to show that nothing was half written. Errors carry
 * SQLite's own message behind a fixed prefix.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "steam/server_list.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

// SQLite takes UTF-8 names on every system.
int open_db(const fs::path& db, sqlite3** h) {
    // Kept in a variable because the pointer passed to SQLite must stay valid during the call.
    const std::u8string name = db.u8string();
    return sqlite3_open(reinterpret_cast<const char*>(name.c_str()), h);
}

// Returns void, as ASSERT requires. A failed assertion leaves this helper only, and the calling
// test goes on.
void exec(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(open_db(db, &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// The last column turns the changing logon time into a fixed 1 or 0: 1 when it is at most a minute
// old. The comparison is between texts, which works because SQLite's date format sorts by time.
const char* kAccountRows =
    "SELECT serverId, username, password, isSavePassword, isUseSteamRelay, authType, "
    "lastLogon >= datetime('now', '-1 minute') FROM account ORDER BY id";

TEST(ServerList, MissingDatabaseIsLeftMissing) {
    TempHome home;
    EXPECT_TRUE(write_server_list_db(home.folders(), "Corvanth", "play.example", 16261, "Bo").has_value());
    EXPECT_FALSE(fs::exists(home.zomboid_dir() / "db" / "ServerListSteam.db"));
    // Not even the parent folder is created, and the call still reports success.
    EXPECT_FALSE(fs::exists(home.zomboid_dir()));
}

TEST(ServerList, NewRowsAndTheirValues) {
    TempHome home;
    fs::path db = testing::make_server_list_db(home.zomboid_dir());
    // Bound as values, so quotes in a name cannot change the statement.
    ASSERT_TRUE(write_server_list_db(home.folders(), "Corvanth 'main'", "play.example", 16261, "Bo'; DROP TABLE x;--").has_value());
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT id, name, ip, port, serverPassword FROM server"),
              "1|Corvanth 'main'|play.example|16261|\n");
    // In order: server 1, the name, an empty password, the save flag set, the relay flag clear,
    // auth type 1 and a recent logon.
    EXPECT_EQ(testing::sqlite3_cli(db, kAccountRows), "1|Bo'; DROP TABLE x;--||1|0|1|1\n");
}

TEST(ServerList, NewestMatchingServerRenamedAndAccountUpdatedInPlace) {
    TempHome home;
    fs::path db = testing::make_server_list_db(home.zomboid_dir());
    exec(db,
         "INSERT INTO server (name, ip, port, serverPassword) VALUES ('old', 'play.example', 16261, 'pw');"
         "INSERT INTO server (name, ip, port, serverPassword) VALUES ('other port', 'play.example', 16262, '');"
         "INSERT INTO server (name, ip, port, serverPassword) VALUES ('older name', 'play.example', 16261, 'pw');"
         "INSERT INTO account (serverId, username, password, isSavePassword, isUseSteamRelay, authType, lastLogon)"
         " VALUES (3, 'Bo', 'secret', 0, 1, 2, '2001-01-01 00:00:00');"
         "INSERT INTO account (serverId, username, password, isSavePassword, isUseSteamRelay, authType, lastLogon)"
         " VALUES (3, 'bo', 'x', 0, 1, 2, '2001-01-01 00:00:00');");
    // Rows 1 and 3 both have this address and port, while row 2 differs in the port. The higher
    // id, 3, is renamed and keeps its server password. Bo's account row is reused: "secret" is
    // cleared, the flags change from 0, 1, 2 to 1, 0, 1 and the logon time is renewed.
    ASSERT_TRUE(write_server_list_db(home.folders(), "Corvanth [override]", "play.example", 16261, "Bo").has_value());
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT id, name, serverPassword FROM server ORDER BY id"),
              "1|old|pw\n2|other port|\n3|Corvanth [override]|pw\n");
    // The username matches exactly: the row spelled "bo" is not touched.
    EXPECT_EQ(testing::sqlite3_cli(db, kAccountRows), "3|Bo||1|0|1|1\n3|bo|x|0|1|2|0\n");
}

TEST(ServerList, MissingAccountTableRollsBackTheServerRow) {
    TempHome home;
    fs::path db = testing::make_server_list_db(home.zomboid_dir(), {.with_account_table = false});
    // The server table exists, so the failure comes at the account step, and the count of 0 below
    // shows that no server row stayed behind.
    auto r = write_server_list_db(home.folders(), "Corvanth", "play.example", 16261, "Bo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(launch_error_text(r.error()), "server list db: no such table: account");
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT COUNT(*) FROM server"), "0\n");
}

TEST(ServerList, ForeignKeysAreEnforced) {
    TempHome home;
    fs::path db = testing::make_server_list_db(home.zomboid_dir());
    // A trigger that points the new account row at a server that does not exist: with
    // foreign keys on, the insert fails and the whole change is rolled back.
    exec(db,
         "CREATE TRIGGER bad AFTER INSERT ON account BEGIN "
         "UPDATE account SET serverId = 999 WHERE id = NEW.id; END;");
    // The trigger is stored in the database file, so it also fires on the connection that this
    // call opens. SQLite sets foreign key checks per connection, so they have to be on in that
    // one.
    auto r = write_server_list_db(home.folders(), "Corvanth", "play.example", 16261, "Bo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(launch_error_text(r.error()), "server list db: FOREIGN KEY constraint failed");
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT COUNT(*) FROM server"), "0\n");
}

TEST(ServerList, LockedDatabaseGivesTheBusyMessage) {
    TempHome home;
    fs::path db = testing::make_server_list_db(home.zomboid_dir());
    sqlite3* holder = nullptr;
    ASSERT_EQ(open_db(db, &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The last argument limits the wait for the lock, which the holder keeps during the whole
    // call.
    auto r = write_server_list_db(home.folders(), "Corvanth", "play.example", 16261, "Bo", 20ms);
    // Released before the assertions, so that a failing one cannot leave the handle open. The
    // count query at the end also needs the lock gone.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(launch_error_text(r.error()), "server list db: database is locked");
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT COUNT(*) FROM server"), "0\n");
}

TEST(ServerList, MalformedFile) {
    TempHome home;
    // The file exists, so the early return for a missing database does not apply. SQLite reads the
    // header only when it first needs the contents, so the error can come later than the open.
    testing::write_text(home.zomboid_dir() / "db" / "ServerListSteam.db", std::string(4096, 'x'));
    auto r = write_server_list_db(home.folders(), "Corvanth", "play.example", 16261, "Bo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(launch_error_text(r.error()), "server list db: file is not a database");
}

}  // namespace
}  // namespace cvh::steam
