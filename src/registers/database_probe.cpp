/*
 * Resolves an SQLite database name to a file path and finds out whether the logger's insert could
 * work on that file. The check goes from general to specific: the file, the access rights, a
 * read-only open, the column list, and last the real insert text, compiled but not run. Each step
 * relies on those before it, and the first refusal is returned as the error text.
 */
#include "registers/database_probe.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "registers/insert_statement.hpp"
#include "registers/sqlite_connection.hpp"

namespace tarn_wick {

namespace {

// Turns %XX into the byte it stands for. A % without two hex digits after it is copied as it
// stands: "%41" gives "A", while "%4g" and a trailing "%4" come through unchanged.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char value = 0;
        const char* digits = text.data() + i + 1;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(digits, digits + 2, value, 16).ptr == digits + 2) {
            decoded += static_cast<char>(value);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// "file:data.db?mode=ro", "file:///var/x.db", "file://localhost/var/x.db": the path part.
std::string uri_path(std::string_view uri) {
    // Cut before decoding, so that an encoded question mark stays in the path: "a%3Fb.db?mode=ro"
    // becomes "a%3Fb.db" and then "a?b.db".
    uri = uri.substr(0, uri.find_first_of("?#"));
    if (uri.starts_with("//")) {
        uri.remove_prefix(2);
        // Without a further slash find gives npos; min turns that into the whole length, which
        // leaves an empty path.
        uri.remove_prefix(std::min(uri.find('/'), uri.size()));  // the authority: "" or localhost
    }
    return percent_decoded(uri);
}

// Escapes what SQLite's URI parser would act on: a bare ? or # would end the path, and a bare %
// could start an escape. "a?b.db" becomes "a%3Fb.db".
std::string percent_encoded(const std::string& path) {
    std::string encoded;
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#')
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            encoded += c;
    }
    return encoded;
}

struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, Close>;

// A database in write-ahead-log mode that no one has open has no -wal file; a read-only
// connection would create it and its -shm beside the database and leave both there. Read as
// immutable then: nothing is created. With a -wal file present, its content is read as usual.
std::expected<Database, std::string> open_read_only(const std::string& path) {
    const bool in_use = std::filesystem::exists(path + "-wal");
    const std::string uri = "file:" + percent_encoded(path) + (in_use ? "" : "?immutable=1");
    sqlite3* raw = nullptr;
    const int result =
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Owned before the result is checked, because sqlite3_open_v2 usually hands back a handle even
    // when it fails, and that one must be closed too. The error text is copied into the result
    // before the handle closes.
    Database db(raw);
    if (result != SQLITE_OK)
        return std::unexpected(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(result));
    return db;
}

struct Column {
    std::string name;
    std::string type;
    bool not_null = false;
    bool has_default = false;
    bool primary_key = false;
};

std::expected<std::vector<Column>, std::string> register_data_columns(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(register_data)", -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               sqlite3_finalize);
    std::vector<Column> columns;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto text = [raw](int i) {
            const auto* value = sqlite3_column_text(raw, i);
            return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : "";
        };
        columns.push_back({.name = text(1),
                           .type = text(2),
                           .not_null = sqlite3_column_int(raw, 3) != 0,
                           .has_default = sqlite3_column_type(raw, 4) != SQLITE_NULL,
                           .primary_key = sqlite3_column_int(raw, 5) != 0});
    }
    // The loop also ends on an error; without this test a partial list would pass for the whole
    // table.
    if (step != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
    return columns;
}

bool fills_itself(const Column& column) {
    // An INTEGER primary key that aliases the rowid gets its number from SQLite when the insert
    // omits it, even under NOT NULL. The whole type name must match, in either letter case, so INT
    // does not count.
    const bool rowid_alias = column.primary_key && strcasecmp(column.type.c_str(), "INTEGER") == 0;
    return !column.not_null || column.has_default || rowid_alias;
}

std::expected<void, std::string> usable_columns(const std::vector<Column>& columns,
                                                const std::string& path) {
    if (columns.empty()) return std::unexpected(fmt::format("{} has no table register_data", path));
    constexpr std::array<std::string_view, 3> written = {"register", "date_created", "value"};
    for (const auto name : written)
        if (std::ranges::find(columns, name, &Column::name) == columns.end())
            return std::unexpected(
                fmt::format("register_data in {} has no column `{}`", path, name));
    for (const Column& column : columns) {
        if (std::ranges::find(written, column.name) == written.end() && !fills_itself(column))
            return std::unexpected(fmt::format(
                "register_data in {} has a column `{}` that is NOT NULL without a default: every "
                "insert would fail",
                path, column.name));
    }
    return {};
}

std::expected<void, std::string> writable(const std::string& path) {
    if (::access(path.c_str(), R_OK | W_OK) != 0)
        return std::unexpected(fmt::format("this user may not read and write the database {}: {}",
                                           path, std::strerror(errno)));
    // Needs the absolute path that database_path gives: "/var/x.db" yields "/var", but a bare
    // "x.db" would yield an empty folder name.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (::access(folder.c_str(), W_OK) != 0)
        return std::unexpected(fmt::format(
            "this user may not create files in {}, which SQLite needs beside the database: {}",
            folder, std::strerror(errno)));
    return {};
}

}  // namespace

std::string database_path(std::string_view filename) {
    const std::string name = sqlite_open_name(filename);
    const std::string path =
        name.starts_with("file:") ? uri_path(std::string_view(name).substr(5)) : name;
    return std::filesystem::absolute(path).lexically_normal().string();
}

std::expected<void, std::string> check_register_table(std::string_view filename) {
    const std::string path = database_path(filename);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::unexpected(fmt::format(
            "the database {} does not exist: a run would create it empty and the logger would "
            "stop at its first sample; create it with its table register_data",
            path));
    if (auto refused = writable(path); !refused) return refused;
    auto db = open_read_only(path);
    if (!db)
        return std::unexpected(fmt::format("cannot read the database {}: {}", path, db.error()));
    auto columns = register_data_columns(db->get());
    if (!columns)
        return std::unexpected(
            fmt::format("cannot read the database {}: {}", path, columns.error()));
    if (auto unusable = usable_columns(*columns, path); !unusable) return unusable;
    // Preparing resolves the table and columns without storing a row, and catches what the column
    // list cannot show, such as register_data being a plain view. After a failed prepare the
    // handle is null and finalizing it does nothing, so sqlite3_errmsg still describes the
    // prepare.
    sqlite3_stmt* insert = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db->get(), insert_statement().c_str(), -1, &insert, nullptr);
    sqlite3_finalize(insert);
    if (prepared != SQLITE_OK)
        return std::unexpected(fmt::format("the insert into register_data in {} is refused: {}",
                                           path, sqlite3_errmsg(db->get())));
    return {};
}

}  // namespace tarn_wick
