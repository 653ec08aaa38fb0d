/*
 * Runs SQL on short-lived SQLite connections and keeps longer-lived ones open where a test needs
 * their effect on locking. Every connection starts in open_database, which gives it a five-second
 * busy timeout. Plain queries close theirs on return, while WalDatabase and HeldRead release the
 * handle from its owner and close it in their destructors.
 */
#include "support/temp_database.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace tarn_wick::testing {

namespace {
struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, Close>;

Database open_database(const std::string& database) {
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(database.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the result is checked, because SQLite usually hands out a handle even when
    // opening fails, and that handle must be closed too. The error text is copied into the
    // exception before the handle goes.
    Database db(raw);
    if (result != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
    // Readers may meet the writer under test in the middle of a commit.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

}  // namespace

WalDatabase::WalDatabase(std::string path, const std::string& schema) : path_(std::move(path)) {
    // WAL mode is stored in the database file, so the connections opened later find it already
    // set.
    exec_sql(path_, "PRAGMA journal_mode=WAL; " + schema);
    held_ = open_database(path_).release();
    // A first read builds the write-ahead log's index now: a connection that meets another one
    // building it is refused as busy.
    sqlite3_exec(held_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

WalDatabase::~WalDatabase() {
    sqlite3_close_v2(held_);
}

HeldRead::HeldRead(const std::string& database) : database_(database) {
    held_ = open_database(database).release();
    // A plain BEGIN takes no lock; the SELECT does, and the open transaction then keeps it.
    const char* read = "BEGIN; SELECT count(*) FROM sqlite_master";
    if (sqlite3_exec(held_, read, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. The close is
        // done by hand since a throwing constructor never reaches the destructor.
        const std::string error = sqlite3_errmsg(held_);
        sqlite3_close_v2(held_);
        throw std::runtime_error(error);
    }
}

HeldRead::~HeldRead() {
    sqlite3_exec(held_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(held_);
}

bool HeldRead::writer_waiting() const {
    Database probe = open_database(database_);
    // Replaces the five seconds from open_database, so that a pending writer shows at once as
    // SQLITE_BUSY instead of being waited out.
    sqlite3_busy_timeout(probe.get(), 0);
    const char* read = "SELECT count(*) FROM sqlite_master";
    return sqlite3_exec(probe.get(), read, nullptr, nullptr, nullptr) == SQLITE_BUSY;
}

std::vector<std::string> query(const std::string& database, const std::string& sql) {
    Database db = open_database(database);
    std::vector<std::string> rows;
    // Called once per row: the values 7, NULL and 42 become "7||42". Returning anything but 0
    // would abort the query.
    auto add = [](void* out, int columns, char** values, char**) {
        std::string row;
        for (int i = 0; i < columns; ++i)
            row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "");
        static_cast<std::vector<std::string>*>(out)->push_back(std::move(row));
        return 0;
    };
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), add, &rows, &message) != SQLITE_OK) {
        std::string error = message != nullptr ? message : sqlite3_errmsg(db.get());
        sqlite3_free(message);
        throw std::runtime_error(error);
    }
    return rows;
}

std::vector<std::string> register_rows(const std::string& database) {
    return query(database,
                 "SELECT register, date_created, value FROM register_data ORDER BY rowid");
}

}  // namespace tarn_wick::testing
