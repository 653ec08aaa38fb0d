#pragma once
// The statements on the server's register_data, where every row carries the name of the box it
// came from and its local rowid:
//   register_data (gateway, local_id, register, date_created, value), key (gateway, local_id)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "replication/local_rows.hpp"
#include "replication/pg_connection.hpp"

namespace tarn_wick {

// The highest local_id that the server holds for `gateway`, 0 when none.
std::expected<std::int64_t, PgFailure> server_last_id(PgConnection& server,
                                                      const std::string& gateway);

// Whether the server's row (`gateway`, `row.id`) holds the register, time and value of `row`.
// The time is compared as the column's own type, text or timestamp.
std::expected<bool, PgFailure> server_holds(PgConnection& server, const std::string& gateway,
                                            const LocalRow& row);

// Whether the server has no connection slot free for a box like this one: its client
// connections fill max_connections less the superusers' reserve, or this role's or database's
// connection limit. A server that cannot tell counts as full.
bool server_slots_full(PgConnection& server);

// The most rows that one insert takes.
inline constexpr std::size_t insert_batch_rows = 1000;

// Inserts `rows` (at most insert_batch_rows) in one transaction; a row the server already holds
// is left as it is. Gives the number of rows inserted.
std::expected<long, PgFailure> insert_rows(PgConnection& server, const std::string& gateway,
                                           const std::vector<LocalRow>& rows);

}  // namespace tarn_wick
