#include "registers/sqlite_connection.hpp"

#include <sqlite3.h>

namespace tarn_wick {

namespace {
constexpr std::string_view url_scheme = "sqlite://";
}  // namespace

std::string sqlite_open_name(std::string_view filename) {
    if (filename.starts_with(url_scheme))
        return "file:" + std::string(filename.substr(url_scheme.size()));
    return std::string(filename);
}

// close_v2 lets statements and the connection be released in any order.
void SqliteConnection::Close::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}
void SqliteConnection::Finalize::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

std::expected<SqliteConnection, std::string> SqliteConnection::open(
    std::string_view filename, std::chrono::milliseconds lock_wait) {
    return open_with(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, lock_wait);
}

std::expected<SqliteConnection, std::string> SqliteConnection::open_read_only(
    std::string_view filename, std::chrono::milliseconds lock_wait) {
    return open_with(filename, SQLITE_OPEN_READONLY, lock_wait);
}

std::expected<SqliteConnection, std::string> SqliteConnection::open_with(
    std::string_view filename, int flags, std::chrono::milliseconds lock_wait) {
    const std::string name = sqlite_open_name(filename);
    // SQLite would read the name only up to the NUL: another file than the one configured.
    if (name.find('\0') != std::string::npos)
        return std::unexpected("the database name contains a NUL character");
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
    SqliteConnection connection(raw);
    if (result != SQLITE_OK) {
        return std::unexpected(raw != nullptr ? connection.error_message()
                                              : sqlite3_errstr(result));
    }
    sqlite3_busy_timeout(raw, static_cast<int>(lock_wait.count()));
    return connection;
}

std::expected<void, std::string> SqliteConnection::check() {
    if (sqlite3_exec(db_.get(), "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(error_message());
    }
    return {};
}

std::expected<sqlite3_stmt*, std::string> SqliteConnection::prepared(std::string_view sql) {
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        return std::unexpected(error_message());
    }
    return statements_.emplace(std::string(sql), raw).first->second.get();
}

std::string SqliteConnection::error_message() const {
    return sqlite3_errmsg(db_.get());
}

}  // namespace tarn_wick
