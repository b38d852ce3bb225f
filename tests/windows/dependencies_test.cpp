// The NuGet DLLs the Windows build links: present beside the test, loadable, and working
// through Debian's headers (the header of one version, the DLL of another).
#include <gtest/gtest.h>

#include <sodium.h>
#include <sqlite3.h>

#include <string>

namespace {

TEST(WindowsDependencies, LibsodiumLoadsAndHashes) {
    ASSERT_GE(sodium_init(), 0);
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[64];
    ASSERT_EQ(crypto_generichash(out, sizeof out, abc, sizeof abc, nullptr, 0), 0);
    char hex[129];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    // BLAKE2b-512 of "abc", the test vector of its RFC.
    EXPECT_EQ(std::string(hex),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(WindowsDependencies, SqliteLoadsAndAnswersQueries) {
    // At least the version of the header the code is compiled against.
    EXPECT_GE(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 6 * 7", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 42);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
