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

// Up to this many rows, the server parses and plans a VALUES list of parameters in less time than
// it reads the same rows from JSON, and less still without a conflict check: a pass of a box
// goes so.
constexpr std::size_t values_list_rows = 32;

constexpr const char* insert_into =
    "INSERT INTO register_data (gateway, local_id, register, date_created, value) ";

std::string values_list(std::size_t rows) {
    std::string list = "VALUES ";
    for (std::size_t row = 0, first = 2; row < rows; ++row, first += 4)
        list += fmt::format("{}($1, ${}, ${}, ${}, ${})", row == 0 ? "" : ", ", first, first + 1,
                            first + 2, first + 3);
    return list;
}

// The VALUES list's parameters: the gateway's name, then each row's local_id, register,
// date_created and value; `ids` keeps the texts of the ids.
std::vector<const char*> values_parameters(const std::string& gateway,
                                           const std::vector<LocalRow>& rows,
                                           std::vector<std::string>& ids) {
    ids.reserve(rows.size());  // so that no text moves while its pointer is kept
    std::vector<const char*> parameters{gateway.c_str()};
    for (const LocalRow& row : rows) {
        ids.push_back(std::to_string(row.id));
        parameters.insert(parameters.end(), {ids.back().c_str(), parameter(row.register_number),
                                             parameter(row.date_created), parameter(row.value)});
    }
    return parameters;
}

// Inserts `rows` in one statement, so in one transaction, `on_conflict` appended.
std::expected<long, PgFailure> insert_once(PgConnection& server, const std::string& gateway,
                                           const std::vector<LocalRow>& rows,
                                           std::string_view on_conflict) {
    auto result = [&] {
        if (rows.size() <= values_list_rows) {
            std::vector<std::string> ids;
            const auto parameters = values_parameters(gateway, rows, ids);
            return server.run(
                fmt::format("{}{}{}", insert_into, values_list(rows.size()), on_conflict),
                parameters);
        }
        // One parameter however many rows: the server parses and plans a short text, where a
        // VALUES list of 4,001 parameters cost it more than the insert itself, and nothing
        // prepared need outlive the transaction.
        const std::string json = rows_json(rows);
        return server.run(fmt::format("{}SELECT $1, local_id, register, date_created, value FROM "
                                      "json_populate_recordset(NULL::register_data, $2){}",
                                      insert_into, on_conflict),
                          {gateway.c_str(), json.c_str()});
    }();
    if (!result) return std::unexpected(std::move(result.error()));
    return result->affected();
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
    // The function behind pg_stat_activity, without the view's joins that name each backend's
    // role and database: planning them cost the server more than the count itself, and every box
    // asks this every 30 s. To a box that may not read every role's statistics, the backends of
    // other roles show their database and role but no type: they count as clients too.
    const auto full = server.run(
        "SELECT count(*) >= current_setting('max_connections')::int - "
        "current_setting('superuser_reserved_connections')::int "
        "OR count(*) FILTER (WHERE usesysid = (SELECT oid FROM pg_roles WHERE rolname = "
        "current_user)) >= coalesce(nullif((SELECT rolconnlimit FROM pg_roles WHERE rolname = "
        "current_user), -1), 2147483647) "
        "OR count(*) FILTER (WHERE datid = (SELECT oid FROM pg_database WHERE datname = "
        "current_database())) >= coalesce(nullif((SELECT datconnlimit FROM pg_database WHERE "
        "datname = current_database()), -1), 2147483647) "
        "FROM pg_stat_get_activity(NULL) WHERE backend_type = 'client backend' OR backend_type IS "
        "NULL AND datid IS NOT NULL AND usesysid IS NOT NULL",
        {});
    return !full || full->text(0, 0) != "f";
}

std::expected<long, PgFailure> insert_rows(PgConnection& server, const std::string& gateway,
                                           const std::vector<LocalRow>& rows) {
    constexpr std::string_view unique_violation = "23505";
    auto inserted = insert_once(server, gateway, rows, "");
    // Only a batch sent again after its commit's answer was lost meets rows that the server
    // holds: the plain insert fails as a whole, and the rows go again, each looked up by its key.
    if (!inserted && inserted.error().sqlstate == unique_violation)
        return insert_once(server, gateway, rows, " ON CONFLICT DO NOTHING");
    return inserted;
}

}  // namespace tarn_wick
