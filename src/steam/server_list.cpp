/*
 * Writes one server row and one account row into an SQLite database that must already exist, in a
 * single transaction. write_server_list_db opens the file, gives the handle to a Connection that
 * closes it when the function ends, and calls write_rows. The helpers return the database's
 * message on failure, and TRY passes the first one up so that no later step runs. The caller then
 * rolls back and wraps the message for the user.
 */
#include "steam/server_list.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "core/paths.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

namespace {

// sqlite3_close_v2 accepts a connection with statements still open and puts off the real close
// until they are finalized, so the order in which Db and Stmt objects die does not matter.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A failed step: the database's message, taken before anything else can replace it.
struct DbFailure {
    std::string message;
};

class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}

    DbFailure failure() const { return {sqlite3_errmsg(db_.get())}; }

    std::expected<void, DbFailure> exec(const char* sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(failure());
        return {};
    }

    std::expected<Stmt, DbFailure> prepare(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return std::unexpected(failure());
        }
        return Stmt(raw);
    }

    bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    sqlite3* get() const { return db_.get(); }

private:
    Db db_;
};

std::expected<void, DbFailure> bind_text(Connection& c, sqlite3_stmt* s, int i, std::string_view v) {
    // The length is passed because a string_view need not end in a null, and SQLITE_TRANSIENT
    // makes SQLite take its own copy, so v need not outlive this call.
    if (sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(c.failure());
    return {};
}
std::expected<void, DbFailure> bind_int(Connection& c, sqlite3_stmt* s, int i, sqlite3_int64 v) {
    if (sqlite3_bind_int64(s, i, v) != SQLITE_OK) return std::unexpected(c.failure());
    return {};
}

// Runs a statement that answers no rows.
std::expected<void, DbFailure> run_done(Connection& c, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(c.failure());
    return {};
}

// Evaluates expr once and leaves the enclosing function on failure, so that function has to return
// a std::expected whose error is a DbFailure.
#define TRY(expr)                                             \
    do {                                                      \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

// Finds or makes the server row, then updates or inserts the account row tied to it by server_id.
// A failure may return with the transaction still open; undoing it is left to the caller.
std::expected<void, DbFailure> write_rows(Connection& c, std::string_view name, std::string_view host,
                                          std::uint16_t port, std::string_view username) {
    // DEFERRED takes no lock yet: the SELECT below starts the read and the first UPDATE or INSERT
    // asks for the write lock, so a busy database can fail at a later step than this.
    TRY(c.exec("BEGIN DEFERRED"));

    sqlite3_int64 server_id = 0;
    {
        // Of several rows with the same address the highest id wins: with ids 3 and 7, row 7 is
        // renamed and row 3 stays as it is.
        auto find = c.prepare("SELECT id FROM server WHERE ip = ?1 AND port = ?2 ORDER BY id DESC LIMIT 1");
        if (!find) return std::unexpected(find.error());
        TRY(bind_text(c, find->get(), 1, host));
        TRY(bind_int(c, find->get(), 2, port));
        int rc = sqlite3_step(find->get());
        if (rc == SQLITE_ROW) {
            server_id = sqlite3_column_int64(find->get(), 0);
            auto rename = c.prepare("UPDATE server SET name = ?1 WHERE id = ?2");
            if (!rename) return std::unexpected(rename.error());
            TRY(bind_text(c, rename->get(), 1, name));
            TRY(bind_int(c, rename->get(), 2, server_id));
            TRY(run_done(c, rename->get()));
        } else if (rc == SQLITE_DONE) {
            auto insert = c.prepare("INSERT INTO server (name, ip, port, serverPassword) VALUES (?1, ?2, ?3, '')");
            if (!insert) return std::unexpected(insert.error());
            TRY(bind_text(c, insert->get(), 1, name));
            TRY(bind_text(c, insert->get(), 2, host));
            TRY(bind_int(c, insert->get(), 3, port));
            TRY(run_done(c, insert->get()));
            // Has to be read before another insert on this connection, which would replace the
            // remembered row id.
            server_id = sqlite3_last_insert_rowid(c.get());
        } else {
            return std::unexpected(c.failure());
        }
    }

    sqlite3_int64 count = 0;
    {
        auto q = c.prepare("SELECT COUNT(*) FROM account WHERE serverId = ?1 AND username = ?2");
        if (!q) return std::unexpected(q.error());
        TRY(bind_int(c, q->get(), 1, server_id));
        TRY(bind_text(c, q->get(), 2, username));
        if (sqlite3_step(q->get()) != SQLITE_ROW) return std::unexpected(c.failure());
        count = sqlite3_column_int64(q->get(), 0);
    }
    // Both statements take the server as ?1 and the username as ?2, so the binds below serve
    // either one. The UPDATE reaches every matching row.
    const char* sql =
        count > 0
            ? "UPDATE account SET password = '', isSavePassword = 1, isUseSteamRelay = 0, authType = 1, "
              "lastLogon = datetime('now') WHERE serverId = ?1 AND username = ?2"
            : "INSERT INTO account (serverId, username, password, isSavePassword, isUseSteamRelay, authType, "
              "lastLogon) VALUES (?1, ?2, '', 1, 0, 1, datetime('now'))";
    auto write = c.prepare(sql);
    if (!write) return std::unexpected(write.error());
    TRY(bind_int(c, write->get(), 1, server_id));
    TRY(bind_text(c, write->get(), 2, username));
    TRY(run_done(c, write->get()));

    TRY(c.exec("COMMIT"));
    return {};
}

#undef TRY

}  // namespace

fs::path server_list_db_path(const Folders& folders) { return folders.game_db() / "ServerListSteam.db"; }

LauncherError server_list_db_error(std::string_view database_message) {
    return user_message_error(fmt::format("server list db: {}", database_message));
}

Status write_server_list_db(const Folders& folders, std::string_view name, std::string_view host, std::uint16_t port,
                            std::string_view username, std::chrono::milliseconds busy_timeout) {
    fs::path file = server_list_db_path(folders);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};

    // Read-write without CREATE: the game owns this file, and a path is a path here,
    // never a URI with options of its own.
    sqlite3* raw = nullptr;
    // SQLite takes its file names in UTF-8 on every system.
#ifdef _WIN32
    const std::u8string name_utf8 = file.u8string();
    const char* file_name = reinterpret_cast<const char*>(name_utf8.c_str());
#else
    const char* file_name = file.c_str();
#endif
    int rc = sqlite3_open_v2(file_name, &raw, SQLITE_OPEN_READWRITE, nullptr);
    // A failed open can still give a handle, which holds the message and must be closed. When raw
    // is null, the text comes from the result code alone.
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return fail(server_list_db_error(message));
    }
    Connection c(raw);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    int fk_on = 0;
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on);

    auto written = write_rows(c, name, host, port, username);
    if (!written) {
        // SQLite ends the transaction itself on some errors, and a failed BEGIN opens none, so
        // ROLLBACK is sent just when one is left. The message was copied earlier and survives this
        // call.
        if (c.in_transaction()) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(server_list_db_error(written.error().message));
    }
    return {};
}

}  // namespace cvh::steam
