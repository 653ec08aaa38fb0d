#pragma once
// The rows of the local register_data, read on a connection of their own that never writes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "registers/sqlite_connection.hpp"

namespace tarn_wick {

// One local row; its values as SQLite renders them in text, empty for NULL.
struct LocalRow {
    std::int64_t id = 0;  // the rowid
    std::optional<std::string> register_number;
    std::optional<std::string> date_created;
    std::optional<std::string> value;
};

class LocalRows {
  public:
    // Opens the logger's database, which must exist, for reading; the error is SQLite's text.
    static std::expected<LocalRows, std::string> open(const std::string& filename);

    // Up to `limit` rows after `id`, in rowid order.
    std::expected<std::vector<LocalRow>, std::string> after(std::int64_t id, int limit);
    // The row `id`, if there is one.
    std::expected<std::optional<LocalRow>, std::string> at(std::int64_t id);
    // The highest rowid, 0 when the table is empty.
    std::expected<std::int64_t, std::string> last_id();

  private:
    explicit LocalRows(SqliteConnection connection) : connection_(std::move(connection)) {}
    std::expected<std::vector<LocalRow>, std::string> rows(const char* sql, std::int64_t id,
                                                           int limit);
    SqliteConnection connection_;
};

}  // namespace tarn_wick
