#pragma once
// One SQLite connection with the statements prepared on it.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tarn_wick {

// The name handed to SQLite for `filename`: "sqlite://" becomes SQLite's own "file:" URI scheme.
std::string sqlite_open_name(std::string_view filename);

class SqliteConnection {
  public:
    // Opens `filename` for reading and writing, creating it if missing; a name that begins with
    // "sqlite://" or "file:" is read as an SQLite URI. A statement that finds the database locked
    // by another connection waits up to `lock_wait` for it before it fails with "database is
    // locked". The error is the connection error's text.
    static std::expected<SqliteConnection, std::string> open(std::string_view filename,
                                                             std::chrono::milliseconds lock_wait);

    // Opens an existing `filename`, named as for open, for reading only.
    static std::expected<SqliteConnection, std::string> open_read_only(
        std::string_view filename, std::chrono::milliseconds lock_wait);

    // Runs "SELECT 1": the connection still answers.
    std::expected<void, std::string> check();

    // The statement for `sql`, prepared on this connection the first time it is asked for and kept
    // for reuse; the error is SQLite's message.
    std::expected<sqlite3_stmt*, std::string> prepared(std::string_view sql);

    // SQLite's message for the last failed call on this connection.
    std::string error_message() const;

  private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };

    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    static std::expected<SqliteConnection, std::string> open_with(
        std::string_view filename, int flags, std::chrono::milliseconds lock_wait);

    std::unique_ptr<sqlite3, Close> db_;
    std::map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, std::less<>> statements_;
};

}  // namespace tarn_wick
