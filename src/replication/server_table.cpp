#include "replication/server_table.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
const char* parameter(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

std::string insert_text(std::size_t rows) {
    std::string sql =
        "INSERT INTO register_data (gateway, local_id, register, date_created, value) VALUES ";
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t first = 2 + row * 4;
        sql += fmt::format("{}($1, ${}, ${}, ${}, ${})", row == 0 ? "" : ", ", first, first + 1,
                           first + 2, first + 3);
    }
    return sql + " ON CONFLICT DO NOTHING";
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

std::expected<long, PgFailure> insert_rows(PgConnection& server, const std::string& gateway,
                                           const std::vector<LocalRow>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    std::vector<const char*> parameters = {gateway.c_str()};
    for (const LocalRow& row : rows) {
        ids.push_back(std::to_string(row.id));
        parameters.insert(parameters.end(), {ids.back().c_str(), parameter(row.register_number),
                                             parameter(row.date_created), parameter(row.value)});
    }
    // Batches are full while a backlog drains: that statement is worth preparing.
    auto result = rows.size() == insert_batch_rows
                      ? server.run_prepared(insert_text(rows.size()), parameters)
                      : server.run(insert_text(rows.size()), parameters);
    if (!result) return std::unexpected(std::move(result.error()));
    return result->affected();
}

}  // namespace tarn_wick
