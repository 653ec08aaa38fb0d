#include "replication/server_table.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
const char* parameter(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

// A JSON string, so that the server reads it back as the same text.
void append_json_string(std::string& json, std::string_view text) {
    json += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            json += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            json += c;
        }
    }
    json += '"';
}

void append_field(std::string& json, std::string_view name,
                  const std::optional<std::string>& value) {
    json += fmt::format(",\"{}\":", name);
    if (value)
        append_json_string(json, *value);
    else
        json += "null";
}

// The rows as one JSON array of objects keyed by the server's column names, every value a string
// (or null), which the server reads with each column's own type.
std::string rows_json(const std::vector<LocalRow>& rows) {
    std::string json = "[";
    for (const LocalRow& row : rows) {
        json += fmt::format("{}{{\"local_id\":{}", json.size() == 1 ? "" : ",", row.id);
        append_field(json, "register", row.register_number);
        append_field(json, "date_created", row.date_created);
        append_field(json, "value", row.value);
        json += '}';
    }
    return json + "]";
}
}  // namespace

std::expected<std::int64_t, PgFailure> server_last_id(PgConnection& server,
                                                      const std::string& gateway) {
    auto result =
        server.run("SELECT coalesce(max(local_id), 0) FROM register_data WHERE gateway = $1",
                   {gateway.c_str()});
    if (!result) return std::unexpected(std::move(result.error()));
    return std::stoll(result->text(0, 0));
}

std::expected<bool, PgFailure> server_holds(PgConnection& server, const std::string& gateway,
                                            const LocalRow& row) {
    const std::string id = std::to_string(row.id);
    auto result = server.run(
        "SELECT 1 FROM register_data WHERE gateway = $1 AND local_id = $2 AND register = $3 "
        "AND date_created = $4 AND value = $5",
        {gateway.c_str(), id.c_str(), parameter(row.register_number), parameter(row.date_created),
         parameter(row.value)});
    if (!result) return std::unexpected(std::move(result.error()));
    return result->rows() == 1;
}

bool server_slots_full(PgConnection& server) {
    const auto full = server.run(
        "SELECT count(*) >= current_setting('max_connections')::int - "
        "current_setting('superuser_reserved_connections')::int "
        "OR count(*) FILTER (WHERE usename = current_user) >= coalesce(nullif((SELECT "
        "rolconnlimit FROM pg_roles WHERE rolname = current_user), -1), 2147483647) "
        "OR count(*) FILTER (WHERE datname = current_database()) >= coalesce(nullif((SELECT "
        "datconnlimit FROM pg_database WHERE datname = current_database()), -1), 2147483647) "
        "FROM pg_stat_activity WHERE backend_type = 'client backend'",
        {});
    return !full || full->text(0, 0) != "f";
}

std::expected<long, PgFailure> insert_rows(PgConnection& server, const std::string& gateway,
                                           const std::vector<LocalRow>& rows) {
    // One parameter however many rows: the server parses and plans a short text, where a
    // VALUES list of 4,001 parameters cost it more than the insert itself, and nothing prepared
    // need outlive the transaction.
    const std::string json = rows_json(rows);
    auto result = server.run(
        "INSERT INTO register_data (gateway, local_id, register, date_created, value) "
        "SELECT $1, local_id, register, date_created, value "
        "FROM json_populate_recordset(NULL::register_data, $2) ON CONFLICT DO NOTHING",
        {gateway.c_str(), json.c_str()});
    if (!result) return std::unexpected(std::move(result.error()));
    return result->affected();
}

}  // namespace tarn_wick
