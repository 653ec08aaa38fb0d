// The replication's insert against a PostgreSQL server of the test's own: a batch some or all of
// whose rows the server holds already (sent again after its commit's answer was lost) leaves the
// server with every row once, for a batch of a logger's pass as for a catch-up's; the server's
// slots are full when the role's or the database's own limit is reached, as when the server's is.
#include "replication/server_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/postgres_cluster.hpp"

namespace {

using tarn_wick::LocalRow;
using tarn_wick::PgConnection;
using tarn_wick::harness::PostgresCluster;

std::vector<LocalRow> rows_from(std::int64_t first, std::int64_t count) {
    std::vector<LocalRow> rows;
    for (std::int64_t id = first; id < first + count; ++id)
        rows.push_back({id, std::to_string(id % 10),
                        fmt::format("2026-12-18 03:{:02}:00 'x\\\"", id % 60),
                        std::to_string(id * 7 % 65536)});
    return rows;
}

struct Case {
    std::int64_t batch;  // rows in the batch, from local id 1
    std::int64_t held;   // of them, the first ones the server holds already
};

class ServerTable : public ::testing::TestWithParam<Case> {};

TEST_P(ServerTable, BatchSentAgainInsertsOnlyTheRowsNotHeldAndEachRowIsThereOnce) {
    if (const std::string why = PostgresCluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto [batch, held] = GetParam();
    PostgresCluster server;
    server.query(tarn_wick::harness::server_table());
    auto connection = PgConnection::connect(server.key_value(), {});
    ASSERT_TRUE(connection) << connection.error().message;
    const auto rows = rows_from(1, batch);
    if (held > 0) {
        const auto first = tarn_wick::insert_rows(*connection, "box",
                                                  std::vector(rows.begin(), rows.begin() + held));
        ASSERT_EQ(first, held);
    }

    const auto inserted = tarn_wick::insert_rows(*connection, "box", rows);

    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(*inserted, batch - held);
    std::vector<std::string> expected;
    for (const LocalRow& row : rows)
        expected.push_back(fmt::format("{}|{}|{}|{}", row.id, *row.register_number,
                                       *row.date_created, *row.value));
    EXPECT_EQ(server.query("SELECT local_id, register, date_created, value FROM register_data "
                           "WHERE gateway = 'box' ORDER BY local_id"),
              expected);
}

INSTANTIATE_TEST_SUITE_P(PassAndCatchUp, ServerTable,
                         ::testing::Values(Case{10, 4}, Case{10, 10}, Case{1000, 400}),
                         [](const auto& info) {
                             return fmt::format("Batch{}Held{}", info.param.batch, info.param.held);
                         });

// A role whose name needs quoting, so that it is looked up by its name, never read as SQL. The
// database's limit counts every client in it: the two boxes and the session that sets the limits
// (and a connection of the test's own that may be ending).
TEST(ServerSlots, AreFullOnceTheRoleOrTheDatabaseHasAsManyConnectionsAsItsLimit) {
    if (const std::string why = PostgresCluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    PostgresCluster server;
    server.query(tarn_wick::harness::server_table());
    server.add_box_role("\"Box-7\"");
    tarn_wick::harness::PostgresSession superuser(server);
    std::vector<PgConnection> boxes;
    for (int box = 0; box < 2; ++box) {
        auto connection = PgConnection::connect(server.key_value("Box-7"), {});
        ASSERT_TRUE(connection) << connection.error().message;
        boxes.push_back(std::move(*connection));
    }
    struct Limits {
        int role, database;
        bool full;
    };
    for (const auto [role, database, full] :
         {Limits{-1, -1, false}, Limits{3, -1, false}, Limits{2, -1, true}, Limits{-1, 10, false},
          Limits{-1, 3, true}}) {
        superuser.query(fmt::format("ALTER ROLE \"Box-7\" CONNECTION LIMIT {}", role));
        superuser.query(fmt::format("ALTER DATABASE postgres CONNECTION LIMIT {}", database));
        EXPECT_EQ(tarn_wick::server_slots_full(boxes.front()), full)
            << "role limit " << role << ", database limit " << database;
    }
}

}  // namespace
