// The replicator in the test's own process against a PostgreSQL server of the test's own, real
// SQLite files beside it, with its durations shortened where the test would otherwise wait
// minutes: more boxes than the server has slots for, and an outage long enough to be told at the
// service's log level.
#include "replication/replicator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "base/logging.hpp"
#include "harness/pgbouncer.hpp"
#include "harness/postgres_cluster.hpp"
#include "support/captured_records.hpp"
#include "support/eventually.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::LoggerStatus;
using tarn_wick::ReplicationSettings;
using tarn_wick::ReplicationStatus;
using tarn_wick::ReplicationTimings;
using tarn_wick::harness::count_of;
using tarn_wick::harness::Pgbouncer;
using tarn_wick::harness::PostgresCluster;
using tarn_wick::harness::PostgresSession;
using tarn_wick::testing::CapturedRecord;
using tarn_wick::testing::CapturedRecords;
using tarn_wick::testing::eventually;
using ::testing::HasSubstr;

// One box: its local file, which the test fills as a logger would, pass after pass, and its
// replication thread, stopped when the box goes.
class Box {
  public:
    Box(const tarn_wick::testing::TempDir& dir, const std::string& name,
        const std::string& connection, const ReplicationTimings& timings)
        : name_(name),
          local_(dir.file(name + ".db"),
                 "CREATE TABLE register_data (id INTEGER PRIMARY KEY, register INTEGER NOT NULL,"
                 " date_created TEXT NOT NULL, value INTEGER NOT NULL)") {
        const ReplicationSettings settings{local_.path(), connection, name, timings};
        thread_ = std::jthread([this, settings](std::stop_token stop) {
            tarn_wick::run_replication_until_stopped(settings, logger_, status_, stop);
        });
    }

    // A pass of the logger: `rows` rows stored, then its end.
    void pass(int rows = 2) {
        for (int row = 0; row < rows; ++row) {
            tarn_wick::testing::exec_sql(
                local_.path(),
                "INSERT INTO register_data (register, date_created, value) VALUES (3, "
                "strftime('%Y-%m-%d %H:%M:%f', 'now'), abs(random() % 65536))");
            logger_.row_stored();
        }
        logger_.pass_ended();
    }

    // The server holds exactly the local rows: each once, none missing, none extra.
    bool copied(const PostgresCluster& server) const {
        const auto on_server = server.query(
            "SELECT local_id, register, date_created, value FROM register_data WHERE gateway = '" +
            name_ + "' ORDER BY local_id");
        return on_server == tarn_wick::testing::query(
                                local_.path(),
                                "SELECT id, register, date_created, value FROM register_data "
                                "ORDER BY id");
    }

    const ReplicationStatus& status() const { return status_; }

  private:
    std::string name_;
    tarn_wick::testing::WalDatabase local_;
    LoggerStatus logger_;
    ReplicationStatus status_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

class Replicator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = PostgresCluster::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        tarn_wick::init_logging(tarn_wick::LogLevel::Info);
    }
    void TearDown() override { tarn_wick::init_logging(tarn_wick::LogLevel::Off); }

    std::vector<CapturedRecord> records_at(spdlog::level::level_enum level) const {
        std::vector<CapturedRecord> found;
        for (auto& record : records_.records())
            if (record.level == level) found.push_back(record);
        return found;
    }

    tarn_wick::testing::TempDir dir_;
    CapturedRecords records_{tarn_wick::logs::replication()};
};

TEST_F(Replicator, SixBoxesTakeThreeServerSlotsInTurnsAndEveryRowArrivesWithNoneRefused) {
    // Three slots for boxes: the rest of the six are kept for superusers (the test's own looks).
    PostgresCluster server({"max_connections=6", "superuser_reserved_connections=3"});
    server.query(tarn_wick::harness::server_table());
    server.add_box_role("box");
    ReplicationTimings timings;
    timings.turn = 1s;
    timings.longest_pause = 2s;
    std::vector<std::unique_ptr<Box>> boxes;
    for (int box = 1; box <= 6; ++box)
        boxes.push_back(std::make_unique<Box>(dir_, "box-" + std::to_string(box),
                                              server.key_value("box"), timings));

    // Passes a third of a second apart, the statuses looked at between them.
    std::set<std::string> held;
    for (int pass = 0; pass < 30; ++pass) {
        for (auto& box : boxes) box->pass();
        std::this_thread::sleep_for(300ms);
        for (auto& box : boxes)
            if (const char* why = box->status().held_why()) held.insert(why);
    }
    for (std::size_t box = 0; box < boxes.size(); ++box)
        EXPECT_TRUE(eventually([&] { return boxes[box]->copied(server); }, 60s))
            << "box-" << box + 1;
    EXPECT_THAT(held, ::testing::Contains("server away")) << "the status while a box waits";
    EXPECT_THAT(held, ::testing::Not(::testing::Contains("server refused")));
    EXPECT_THAT(records_at(spdlog::level::err), ::testing::IsEmpty());
    EXPECT_THAT(records_at(spdlog::level::warn),
                ::testing::Contains(::testing::Field(&CapturedRecord::message,
                                                     HasSubstr("remaining connection slots"))));
}

TEST_F(Replicator, AnOutageThatLastsIsOneErrorAndItsEndOneInfo) {
    PostgresCluster server;
    server.query(tarn_wick::harness::server_table());
    server.stop_immediately();
    ReplicationTimings timings;
    timings.long_outage = 2s;
    timings.longest_pause = 500ms;
    Box box(dir_, "box-1", server.key_value(), timings);
    box.pass(3);
    ASSERT_TRUE(eventually([&] { return !records_at(spdlog::level::err).empty(); }, 30s));

    server.start();
    box.pass(3);
    ASSERT_TRUE(eventually([&] { return box.copied(server); }, 30s));
    ASSERT_TRUE(eventually([&] { return box.status().held_why() == nullptr; }));
    const auto errors = records_at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors.front().message,
                ::testing::StartsWith("Replication to host=127.0.0.1 port="));
    EXPECT_THAT(errors.front().message, HasSubstr(" password=**** "));
    EXPECT_THAT(errors.front().message,
                HasSubstr("has sent no rows for 2 s: connection to server"));
    EXPECT_THAT(errors.front().message, HasSubstr("; 3 rows wait in the local database"));
    const auto infos = records_at(spdlog::level::info);
    EXPECT_EQ(std::ranges::count_if(infos,
                                    [](const CapturedRecord& record) {
                                        return record.message.find("takes rows again") !=
                                               std::string::npos;
                                    }),
              1);
}

// A lock held for long cannot hold a box's statement for ever: the server cancels it at the
// box's limit and the box tries again; a limit set in the connection's own options wins.
TEST_F(Replicator, AStatementPastItsLimitIsCancelledUnlessTheConnectionSetsALimitOfItsOwn) {
    PostgresCluster server;
    server.query(tarn_wick::harness::server_table());
    ReplicationTimings timings;
    timings.statement_limit = 1s;
    timings.longest_pause = 1s;
    Box limited(dir_, "box-1", server.key_value(), timings);
    Box own_limit(dir_, "box-2", server.key_value() + " options='-c statement_timeout=60s'",
                  timings);
    for (Box* box : {&limited, &own_limit}) {
        box->pass();
        ASSERT_TRUE(eventually([&] { return box->copied(server); }, 30s));
    }

    PostgresSession maintenance(server);
    maintenance.query("BEGIN; LOCK TABLE register_data IN EXCLUSIVE MODE");
    for (Box* box : {&limited, &own_limit}) box->pass();
    const auto cancelled = [&] {
        return std::ranges::count_if(records_at(spdlog::level::warn), [](const auto& record) {
            return record.message.find("canceling statement due to statement timeout") !=
                   std::string::npos;
        });
    };
    ASSERT_TRUE(eventually([&] { return cancelled() > 0; }, 30s));
    // Only the box with a limit of its own can have waited for the lock this long.
    ASSERT_TRUE(eventually(
        [&] {
            return server.query(
                       "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                       "'Lock' AND now() - query_start > interval '3 s'") ==
                   std::vector<std::string>{"1"};
        },
        30s));
    maintenance.query("COMMIT");
    for (Box* box : {&limited, &own_limit})
        EXPECT_TRUE(eventually([&] { return box->copied(server); }, 30s));
    EXPECT_EQ(cancelled(), 1) << "told once, not at each try";
    EXPECT_THAT(records_at(spdlog::level::warn),
                ::testing::Not(::testing::Contains(::testing::Field(
                    &CapturedRecord::message, HasSubstr("statement_timeout=60s")))));
    EXPECT_THAT(records_at(spdlog::level::err), ::testing::IsEmpty());
}

// A pool that has lost the server refuses every box that asks for it at once (pgbouncer's
// "server login has been failing"), once a box waiting in its queue has had it try the server:
// such a box tries again within its short pause however long the outage, as the pool counts the
// logins, and its rows are in soon after the server's return.
TEST_F(Replicator, ABoxThatAPoolRefusesWhileTheServerIsAwayTriesAgainWithinTheShortPause) {
    if (const std::string why = Pgbouncer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    PostgresCluster server;
    server.query(tarn_wick::harness::server_table());
    server.add_box_role("box");
    Pgbouncer pool(server, {"box"}, 2);
    ReplicationTimings timings;
    timings.longest_pause = 60s;
    timings.longest_pause_away = 200ms;
    Box queued(dir_, "box-1", pool.key_value("box"), timings);
    Box refused(dir_, "box-2", pool.key_value("box"), timings);
    for (Box* box : {&queued, &refused}) {
        box->pass(3);
        ASSERT_TRUE(eventually([&] { return box->copied(server); }, 30s)) << pool.log();
    }

    server.stop_immediately();
    const int failed_before = count_of(pool.log(), "connect failed");
    queued.pass(3);
    ASSERT_TRUE(eventually([&] { return count_of(pool.log(), "connect failed") > failed_before; }))
        << pool.log();
    const int logins_before = count_of(pool.log(), "login attempt");
    refused.pass(3);
    // A pause whose step doubles from 1 s to a minute would leave these tries minutes apart.
    constexpr int tries = 12;
    ASSERT_TRUE(eventually(
        [&] { return count_of(pool.log(), "login attempt") >= logins_before + tries; }, 30s))
        << pool.log();
    EXPECT_STREQ(refused.status().held_why(), "server away");
    server.start();
    for (Box* box : {&queued, &refused}) {
        box->pass(3);
        EXPECT_TRUE(eventually([&] { return box->copied(server); }, 30s)) << pool.log();
    }
    EXPECT_THAT(records_at(spdlog::level::err), ::testing::IsEmpty());
}

}  // namespace
