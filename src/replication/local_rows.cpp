#include "replication/local_rows.hpp"

#include <sqlite3.h>

#include <chrono>

namespace tarn_wick {

namespace {
std::optional<std::string> text_of(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Resets the statement when the read is done, so that no read stays open to hold up the logger.
struct Reset {
    void operator()(sqlite3_stmt* statement) const { sqlite3_reset(statement); }
};
}  // namespace

std::expected<LocalRows, std::string> LocalRows::open(const std::string& filename) {
    // The logger waits as long for a lock; our reads are short.
    auto connection = SqliteConnection::open_read_only(filename, std::chrono::seconds(5));
    if (!connection) return std::unexpected(std::move(connection.error()));
    return LocalRows(std::move(*connection));
}

std::expected<std::vector<LocalRow>, std::string> LocalRows::rows(const char* sql, std::int64_t id,
                                                                  int limit) {
    auto prepared = connection_.prepared(sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const std::unique_ptr<sqlite3_stmt, Reset> statement(*prepared);
    sqlite3_bind_int64(statement.get(), 1, id);
    sqlite3_bind_int(statement.get(), 2, limit);
    std::vector<LocalRow> found;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        found.push_back({sqlite3_column_int64(statement.get(), 0), text_of(statement.get(), 1),
                         text_of(statement.get(), 2), text_of(statement.get(), 3)});
    }
    if (step != SQLITE_DONE) return std::unexpected(connection_.error_message());
    return found;
}

std::expected<std::vector<LocalRow>, std::string> LocalRows::after(std::int64_t id, int limit) {
    return rows(
        "SELECT rowid, \"register\", date_created, \"value\" FROM register_data WHERE rowid > ?1 "
        "ORDER BY rowid LIMIT ?2",
        id, limit);
}

std::expected<std::optional<LocalRow>, std::string> LocalRows::at(std::int64_t id) {
    auto found = rows(
        "SELECT rowid, \"register\", date_created, \"value\" FROM register_data WHERE rowid = ?1 "
        "LIMIT ?2",
        id, 1);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::nullopt;
    return found->front();
}

std::expected<std::int64_t, std::string> LocalRows::last_id() {
    auto found = rows(
        "SELECT rowid, NULL, NULL, NULL FROM register_data WHERE rowid > ?1 "
        "ORDER BY rowid DESC LIMIT ?2",
        0, 1);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->empty() ? 0 : found->front().id;
}

}  // namespace tarn_wick
