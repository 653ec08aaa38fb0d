// The replication as an operator meets it: the built gateway logging from a simulated Modbus TCP
// device into a real SQLite file and copying the rows to a PostgreSQL server of the test's own,
// which the test stops, restarts and changes under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "harness/child_process.hpp"
#include "harness/pgbouncer.hpp"
#include "harness/postgres_cluster.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/notify_socket.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::count_of;
using tarn_wick::harness::Pgbouncer;
using tarn_wick::harness::PostgresCluster;
using tarn_wick::harness::PostgresSession;
using tarn_wick::harness::server_table;
using tarn_wick::testing::eventually;
using tarn_wick::testing::NotifySocket;
using ::testing::AnyOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* local_table =
    "CREATE TABLE register_data (id INTEGER PRIMARY KEY, register INTEGER NOT NULL,"
    " date_created TEXT NOT NULL, value INTEGER NOT NULL)";

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// `rows` rows in one transaction, their times and values told apart by `mark`.
std::string backlog(int rows, int mark = 0) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows) +
           ") INSERT INTO register_data (register, date_created, value) SELECT i % 7, "
           "'2025-01-15 14:03:' || printf('%02d.%03d', (i + " +
           std::to_string(mark) + ") % 60, i % 1000), (i + " + std::to_string(mark) +
           ") % 65536 FROM n";
}

class Replication : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = PostgresCluster::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        server_.emplace();
        device_.set_register(3, 33);
        device_.set_register(4, 44);
    }

    // A fresh local database, in write-ahead-log mode as operators set it up, holding `rows`.
    void make_local_database(int rows = 0, int mark = 0) {
        local_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database_ + suffix);
        local_ = std::make_unique<tarn_wick::testing::WalDatabase>(database_, local_table);
        if (rows > 0) tarn_wick::testing::exec_sql(database_, backlog(rows, mark));
    }

    std::filesystem::path write_config(const std::string& registers, int interval,
                                       const std::string& replication,
                                       const std::string& database = "",
                                       const std::string& name = "config.toml") {
        const auto path = temp_.path() / name;
        std::ofstream(path) << "servers = []\n"
                            << tarn_wick::testing::tcp_client(device_.host())
                            << tarn_wick::testing::db_settings(
                                   database.empty() ? database_ : database, registers, interval)
                            << replication;
        return path;
    }

    std::string replicate(const std::string& connection, const std::string& name = "box-1") {
        return "replicate_to = \"" + connection + "\"\nreplicate_as = \"" + name + "\"\n";
    }

    std::unique_ptr<ChildProcess> start_gateway(const std::filesystem::path& config,
                                                std::vector<std::string> flags = {"-vv"}) {
        flags.insert(flags.end(), {"-c", config.string()});
        return std::make_unique<ChildProcess>(TARN_WICK_BINARY, flags);
    }

    std::size_t local_count(const std::string& database = "") const {
        return std::stoul(tarn_wick::testing::query(database.empty() ? database_ : database,
                                                    "SELECT count(*) FROM register_data")
                              .front());
    }
    std::size_t server_count(const std::string& name = "box-1") const {
        return std::stoul(
            server_->query("SELECT count(*) FROM register_data WHERE gateway = '" + name + "'")
                .front());
    }

    // The server holds, for `name`, exactly the local rows up to its highest local_id: each once,
    // none missing in between, none that the box never stored. Gives that highest id.
    std::size_t expect_exact_copy(const std::string& name = "box-1",
                                  const std::string& database = "") const {
        const auto server = server_->query(
            "SELECT local_id, register, date_created, value FROM register_data WHERE gateway = '" +
            name + "' ORDER BY local_id");
        if (server.empty()) return 0;
        const std::string last = server.back().substr(0, server.back().find('|'));
        const auto local = tarn_wick::testing::query(
            database.empty() ? database_ : database,
            "SELECT id, register, date_created, value FROM register_data WHERE id <= " + last +
                " ORDER BY id");
        EXPECT_EQ(server.size(), std::stoul(last));
        EXPECT_TRUE(server == local) << server.size() << " rows on the server, " << local.size()
                                     << " local rows up to " << last;
        return std::stoul(last);
    }

    tarn_wick::testing::TempDir temp_;
    const std::string database_ = temp_.file("registers.db");
    tarn_wick::sim::TcpDevice device_;
    std::unique_ptr<tarn_wick::testing::WalDatabase> local_;
    std::optional<PostgresCluster> server_;
};

// A gateway started as systemd starts a Type=notify unit.
std::unique_ptr<ChildProcess> start_notifying(const NotifySocket& socket,
                                              const std::filesystem::path& config,
                                              std::vector<std::string> flags) {
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    flags.insert(flags.end(), {"-c", config.string()});
    auto gateway = std::make_unique<ChildProcess>(TARN_WICK_BINARY, flags);
    ::unsetenv("NOTIFY_SOCKET");
    return gateway;
}

TEST_F(Replication, RowsArriveOnceInLocalOrderUnderTheHostNameIntoATextOrATimestampColumn) {
    for (const std::string date_type : {"text", "timestamp"}) {
        SCOPED_TRACE(date_type);
        server_->query("DROP TABLE IF EXISTS register_data; " + server_table(date_type));
        make_local_database();
        NotifySocket systemd(temp_.path() / ("notify-" + date_type));
        const auto gateway = start_notifying(
            systemd, write_config("[3, 4]", 1, "replicate_to = \"" + server_->uri() + "\"\n"), {});
        ASSERT_TRUE(eventually([&] { return server_count(host_name()) >= 6; })) << gateway->err();
        EXPECT_THAT(*systemd.receive_holding("rows replicated", 20s),
                    ContainsRegex("STATUS=logger: [0-9]+ rows stored; replication: [0-9]+ rows "
                                  "replicated, [0-9]+ rows waiting$"));
        gateway->signal(SIGKILL);
        gateway->wait_exit(10s);

        const auto server = server_->query(
            "SELECT local_id, register, value, date_created::text FROM register_data "
            "WHERE gateway = '" +
            host_name() + "' ORDER BY local_id");
        const auto local =
            tarn_wick::testing::query(database_,
                                      "SELECT id, register, value, date_created FROM "
                                      "register_data ORDER BY id");
        ASSERT_LE(server.size(), local.size());
        for (std::size_t row = 0; row < server.size(); ++row) {
            // A timestamp keeps microseconds and drops trailing zeros; the text keeps the text.
            const std::size_t compared = date_type == "text" ? std::string::npos : 28;
            EXPECT_EQ(server[row].substr(0, compared), local[row].substr(0, compared));
        }
        EXPECT_EQ(gateway->err(), "") << "no record at the default filter";
    }
}

TEST_F(Replication, ServerDownAtStartGetsEveryRowOnceItIsUpWithOneWarningAndOneNotice) {
    server_->query(server_table());
    server_->stop_immediately();
    make_local_database(5);
    const auto gateway = start_gateway(write_config("[3]", 1, replicate(server_->uri())));
    ASSERT_TRUE(gateway->wait_for(
        [](auto&, auto& err) { return err.find("Cannot reach the server") != std::string::npos; },
        20s))
        << gateway->err();
    ASSERT_TRUE(eventually([&] { return local_count() >= 7; }));

    server_->start();
    const std::size_t stored = local_count();
    ASSERT_TRUE(eventually([&] { return server_count() >= stored; }, 45s)) << gateway->err();
    expect_exact_copy();
    const std::string err = gateway->err();
    EXPECT_EQ(count_of(err, "Cannot reach the server"), 1) << err;
    EXPECT_EQ(count_of(err, "takes rows again"), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr(PostgresCluster::password())));
    EXPECT_THAT(err, Not(HasSubstr("\t"))) << "libpq's message on the record's one line";
}

TEST_F(Replication, ServerStoppedAtOnceMidStreamThenRestartedMissesAndRepeatsNothing) {
    server_->query(server_table());
    make_local_database();
    const auto gateway = start_gateway(write_config("[3, 4]", 0, replicate(server_->uri())));
    // The logger's pace sets how long these counts take: a sanitizer build on a busy machine
    // stores fewer than ten rows a second.
    ASSERT_TRUE(eventually([&] { return server_count() >= 200; }, 60s)) << gateway->err();

    server_->stop_immediately();
    const std::size_t at_stop = local_count();
    ASSERT_TRUE(eventually([&] { return local_count() >= at_stop + 500; }, 120s));
    server_->start();
    const std::size_t after_restart = local_count();
    ASSERT_TRUE(eventually([&] { return server_count() >= after_restart; }, 45s)) << gateway->err();
    EXPECT_GE(expect_exact_copy(), after_restart);
    EXPECT_EQ(count_of(gateway->err(), "Cannot reach the server"), 1) << gateway->err();
    EXPECT_TRUE(gateway->running());
}

TEST_F(Replication, GatewayKilledWhileShippingABacklogSendsTheRestOnceAfterItsRestart) {
    server_->query(server_table());
    constexpr std::size_t rows = 100'000;
    make_local_database(rows);
    const auto config = write_config("[]", 1, replicate(server_->key_value()));
    {
        const auto gateway = start_gateway(config);
        ASSERT_TRUE(eventually([&] { return server_count() > 0; })) << gateway->err();
        gateway->signal(SIGKILL);
        gateway->wait_exit(10s);
    }
    const std::size_t shipped = expect_exact_copy();
    EXPECT_LT(shipped, rows) << "killed too late to be in the middle of the backlog";

    const auto gateway = start_gateway(config);
    ASSERT_TRUE(eventually([&] { return server_count() == rows; }, 60s)) << gateway->err();
    EXPECT_EQ(expect_exact_copy(), rows);
}

TEST_F(Replication, ReplacedLocalDatabaseStopsTheReplicationWithAnErrorAndLeavesTheServerAlone) {
    struct Case {
        int rows;  // in the new database; the old one had 5
        std::string why;
    };
    for (const auto& [rows, why] : {Case{2, "and the local database "},
                                    Case{8, "differs from row 5 of the local database"}}) {
        SCOPED_TRACE(rows);
        server_->query("DROP TABLE IF EXISTS register_data; " + server_table());
        make_local_database(5);
        const auto config = write_config("[]", 1, replicate(server_->uri()));
        {
            const auto gateway = start_gateway(config);
            ASSERT_TRUE(eventually([&] { return server_count() == 5; })) << gateway->err();
            gateway->signal(SIGKILL);
            gateway->wait_exit(10s);
        }
        const auto before = server_->query("SELECT * FROM register_data ORDER BY local_id");

        make_local_database(rows, 17);
        const auto gateway = start_gateway(config, {});
        ASSERT_TRUE(gateway->wait_for(
            [](auto&, auto& err) { return err.find("Replication stopped") != std::string::npos; },
            20s))
            << gateway->err();
        EXPECT_THAT(gateway->err(), HasSubstr(why));
        EXPECT_THAT(gateway->err(), HasSubstr("give this box a new replicate_as"));
        EXPECT_EQ(server_->query("SELECT * FROM register_data ORDER BY local_id"), before);
        EXPECT_TRUE(gateway->running());
    }
}

// One case per test: each waits for the retry 30 s after the refusal.
class RefusingTable : public Replication {
  protected:
    void check(const std::string& wrong_table, const std::string& message) {
        if (!wrong_table.empty()) server_->query(wrong_table);
        make_local_database(3);
        const auto gateway = start_gateway(write_config("[]", 1, replicate(server_->uri())), {});
        ASSERT_TRUE(gateway->wait_for(
            [&](auto&, auto& err) { return err.find(message) != std::string::npos; }, 20s))
            << gateway->err();
        server_->query("DROP TABLE IF EXISTS register_data; " + server_table());
        ASSERT_TRUE(eventually([&] { return server_count() == 3; }, 50s)) << gateway->err();
        expect_exact_copy();
        EXPECT_EQ(count_of(gateway->err(), message), 1) << gateway->err();
        EXPECT_EQ(count_of(gateway->err(), "; trying again every 30 s"), 1) << gateway->err();
    }
};

TEST_F(RefusingTable, MissingIsOneErrorWithTheServersMessageThenRowsOnceItIsMade) {
    check("", "relation \"register_data\" does not exist");
}

TEST_F(RefusingTable, WithOtherColumnsIsOneErrorWithTheServersMessageThenRowsOnceItIsMended) {
    check(
        "CREATE TABLE register_data (box text, local_id bigint, register integer,"
        " date_created text, value integer)",
        "column \"gateway\" does not exist");
}

TEST_F(Replication, PasswordIsNeverShownInOutputRecordsOrStatus) {
    server_->query(server_table());
    make_local_database(3);
    const std::string port = std::to_string(server_->port());
    struct Case {
        std::string connection;
        std::string secret;
        std::string error;  // empty: the rows arrive
    };
    const std::vector<Case> cases{
        {server_->uri(), PostgresCluster::password(), ""},
        {"host=127.0.0.1 port=" + port + " user=postgres password='Wr0ng s3cret' dbname=postgres",
         "Wr0ng", "password authentication failed"},
        {"postgresql://postgres:Bad%zzS3cret@127.0.0.1:" + port + "/postgres", "S3cret",
         "invalid percent-encoded token"},
    };
    for (const auto& [connection, secret, error] : cases) {
        SCOPED_TRACE(connection);
        server_->query("TRUNCATE register_data");
        NotifySocket systemd(temp_.path() / "notify");
        const auto gateway =
            start_notifying(systemd, write_config("[]", 1, replicate(connection)), {"-vvvv"});
        if (error.empty()) {
            ASSERT_TRUE(eventually([&] { return server_count() == 3; })) << gateway->err();
        } else {
            ASSERT_TRUE(gateway->wait_for(
                [&](auto&, auto& err) { return err.find(error) != std::string::npos; }, 20s))
                << gateway->err();
        }
        const auto status = systemd.receive_holding("replication: ", 20s);
        ASSERT_TRUE(status);
        EXPECT_THAT(gateway->err(),
                    AnyOf(HasSubstr("postgres:****@127.0.0.1"), HasSubstr("password=****")));
        gateway->signal(SIGKILL);
        gateway->wait_exit(10s);
        EXPECT_THAT(gateway->out() + gateway->err() + *status, Not(HasSubstr(secret)));
        std::filesystem::remove(systemd.path());
    }
}

TEST_F(Replication, RowsOfALoggerPassGoToTheServerInOneCommit) {
    server_->query(server_table());
    make_local_database();
    const auto gateway =
        start_gateway(write_config("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]", 1, replicate(server_->uri())));
    ASSERT_TRUE(eventually([&] { return server_count() >= 60; }, 30s)) << gateway->err();
    // The rows that one transaction inserted share its id.
    const std::string counts =
        server_->query("SELECT count(*), count(DISTINCT xmin::text) FROM register_data").front();
    const double rows = std::stod(counts.substr(0, counts.find('|')));
    const double commits = std::stod(counts.substr(counts.find('|') + 1));
    EXPECT_GE(rows / commits, 8.0) << counts;
}

TEST_F(Replication, TableLockedLongerThanFiveSecondsIsServerSlowWithTheRowsWaitingThenRowsArrive) {
    server_->query(server_table());
    make_local_database();
    NotifySocket systemd(temp_.path() / "notify");
    const auto gateway =
        start_notifying(systemd, write_config("[3, 4]", 0, replicate(server_->uri())), {"-vv"});
    ASSERT_TRUE(eventually([&] { return server_count() >= 50; })) << gateway->err();

    // Inserts wait for the lock; reads go on.
    PostgresSession maintenance(*server_);
    maintenance.query("BEGIN; LOCK TABLE register_data IN EXCLUSIVE MODE");
    const std::size_t on_server = server_count();
    const std::size_t stored_at_lock = local_count();
    const auto status = systemd.receive_holding("(server slow)", 30s);
    const std::size_t stored_later = local_count();
    ASSERT_TRUE(status) << gateway->err();
    const std::string tail = " rows waiting (server slow)";
    ASSERT_TRUE(status->ends_with(tail)) << *status;
    const std::size_t count_end = status->size() - tail.size();
    const std::size_t count_start = status->find_last_not_of("0123456789", count_end - 1) + 1;
    ASSERT_LT(count_start, count_end) << *status;
    const std::size_t waiting = std::stoul(status->substr(count_start, count_end - count_start));
    EXPECT_GE(waiting, stored_at_lock - on_server) << *status;
    EXPECT_LE(waiting, stored_later - on_server) << *status;
    EXPECT_EQ(server_count(), on_server);

    maintenance.query("COMMIT");
    ASSERT_TRUE(eventually([&] { return server_count() >= stored_later; }, 30s)) << gateway->err();
    expect_exact_copy();
    EXPECT_EQ(count_of(gateway->err(), "has not answered for 5 s"), 1) << gateway->err();
}

// Two boxes through one server connection of a pool in transaction mode: each transaction may
// meet another server connection, and nothing of one box's outlives its transaction there.
TEST_F(Replication, ThroughPgbouncerInTransactionModeRowsArriveOnceAcrossItsRestartAndTheServers) {
    if (const std::string why = Pgbouncer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_->query(server_table());
    server_->add_box_role("box");
    Pgbouncer pool(*server_, {"box"}, 1);
    constexpr std::size_t backlog_rows = 3000;
    make_local_database(backlog_rows);
    const std::string second = temp_.file("second.db");
    tarn_wick::testing::WalDatabase second_database(second, local_table);
    tarn_wick::testing::exec_sql(second, backlog(backlog_rows, 5));
    const std::vector<std::pair<std::string, std::string>> boxes = {{"box-1", database_},
                                                                    {"box-2", second}};
    std::vector<std::unique_ptr<ChildProcess>> gateways;
    for (const auto& [name, database] : boxes)
        gateways.push_back(start_gateway(write_config(
            "[3, 4]", 0, replicate(pool.key_value("box"), name), database, name + ".toml")));
    const auto all_arrived = [&](std::chrono::seconds limit) {
        std::vector<std::size_t> stored;
        for (const auto& [name, database] : boxes) stored.push_back(local_count(database));
        for (std::size_t box = 0; box < boxes.size(); ++box)
            if (!eventually([&] { return server_count(boxes[box].first) >= stored[box]; }, limit))
                return false;
        return true;
    };
    const auto more_stored = [&] {
        std::vector<std::size_t> stored;
        for (const auto& [name, database] : boxes) stored.push_back(local_count(database));
        for (std::size_t box = 0; box < boxes.size(); ++box)
            if (!eventually([&] { return local_count(boxes[box].second) >= stored[box] + 200; }))
                return false;
        return true;
    };
    ASSERT_TRUE(all_arrived(45s)) << gateways[0]->err() << gateways[1]->err();

    pool.stop();
    ASSERT_TRUE(more_stored());
    pool.start();
    ASSERT_TRUE(all_arrived(45s)) << gateways[0]->err() << gateways[1]->err();

    server_->stop_immediately();
    ASSERT_TRUE(more_stored());
    server_->start();
    ASSERT_TRUE(all_arrived(45s)) << gateways[0]->err() << gateways[1]->err();

    for (std::size_t box = 0; box < boxes.size(); ++box) {
        EXPECT_GT(expect_exact_copy(boxes[box].first, boxes[box].second), backlog_rows);
        EXPECT_THAT(gateways[box]->err(), Not(HasSubstr("refused"))) << gateways[box]->err();
        EXPECT_TRUE(gateways[box]->running());
    }
}

// --check reads what the server holds against the local rows, and gives up on a server that does
// not answer within 5 s with a warning: a run would keep the rows and send them later.
TEST_F(Replication, CheckShowsTheBacklogAndGivesUpOnAServerThatDoesNotAnswerWithAWarning) {
    server_->query(server_table());
    make_local_database(5);
    server_->query(
        "INSERT INTO register_data VALUES ('box-1', 1, 1, 't', 1), ('box-1', 2, 1, 't', 1), "
        "('box-1', 3, 1, 't', 1)");
    const auto config = write_config("[3]", 1, replicate(server_->uri()));
    const std::string server =
        "postgresql://postgres:****@127.0.0.1:" + std::to_string(server_->port()) + "/postgres";
    const auto check = [&] {
        ChildProcess run(TARN_WICK_BINARY, {"--check", "-c", config.string()});
        EXPECT_EQ(run.wait_exit(60s), 0) << run.out();
        return run.out();
    };
    EXPECT_THAT(check(), HasSubstr("\n  ok: the replication server " + server +
                                   " holds register_data: the last local_id it holds for "
                                   "\"box-1\" is 3, the local last id 5: 2 rows waiting\n"));

    PostgresSession maintenance(*server_);
    maintenance.query("BEGIN; LOCK TABLE register_data IN ACCESS EXCLUSIVE MODE");
    const std::string out = check();
    EXPECT_THAT(out, HasSubstr("\n  warning: the replication server " + server +
                               " did not answer (no answer within 5 s): a run "
                               "keeps the rows in the local database and sends them once it "
                               "can\n"));
    EXPECT_THAT(out, HasSubstr("Result: the gateway would start and serve;"));
}

}  // namespace
