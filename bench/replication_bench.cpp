// The replication to a PostgreSQL server started for the run (as the tests start theirs):
//  - catch-up: a backlog of 100,000 local rows shipped by a freshly started gateway, in rows per
//    second between the first and the last row's arrival on the server, and the wall time from the
//    gateway's start to the last row;
//  - latency at interval 0: for every row logged during a few seconds, the time from its sample
//    (taken just before the local insert) to its arrival on the server, median and p99.
//
//   build/replication_bench [runs, default 3] [latency seconds per run, default 5]
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/postgres_cluster.hpp"
#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::PostgresCluster;
using tarn_wick::harness::TempDir;

constexpr int backlog_rows = 100'000;

// The server's table with the arrival time of each row, which the insert leaves to its default.
const char* timed_table =
    "DROP TABLE IF EXISTS register_data; CREATE TABLE register_data (gateway text NOT NULL, "
    "local_id bigint NOT NULL, register integer NOT NULL, date_created text NOT NULL, value "
    "integer NOT NULL, arrived timestamptz NOT NULL DEFAULT clock_timestamp(), PRIMARY KEY "
    "(gateway, local_id))";

void sqlite(const std::string& database, const std::string& sql) {
    ChildProcess shell("sqlite3", {database, sql});
    if (shell.wait_exit(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("sqlite3 failed: " + shell.err());
}

std::string local_database(const TempDir& dir, const std::string& name, int rows) {
    const std::string path = dir.file(name);
    sqlite(path,
           "PRAGMA journal_mode=WAL; CREATE TABLE register_data (id INTEGER PRIMARY KEY, register "
           "INTEGER NOT NULL, date_created TEXT NOT NULL, value INTEGER NOT NULL);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(rows) +
               ") INSERT INTO register_data (register, date_created, value) SELECT i % 7, "
               "strftime('%Y-%m-%d %H:%M:%f', 'now'), i % 65536 FROM n;");
    return path;
}

std::unique_ptr<ChildProcess> start_gateway(const TempDir& dir, const std::string& database,
                                            const std::string& device, const std::string& registers,
                                            int interval, const std::string& connection) {
    const std::string config = dir.write(
        "config.toml",
        fmt::format(
            "servers = []\n[client]\nclient_type = \"ModbusTCP\"\nhost = \"{}\"\nport = "
            "502\nunit_id = 1\n[db_settings]\ndb_type = \"sqlite\"\nfilename = \"{}\"\n"
            "registers = {}\ninterval = {}\nreplicate_to = \"{}\"\nreplicate_as = \"bench\"\n",
            device, database, registers, interval, connection));
    return std::make_unique<ChildProcess>(TARN_WICK_BINARY,
                                          std::vector<std::string>{"-q", "-c", config});
}

long server_rows(const PostgresCluster& server) {
    return std::stol(server.query("SELECT count(*) FROM register_data").front());
}

void catch_up(const PostgresCluster& server, const TempDir& dir, int run) {
    server.query(timed_table);
    const std::string database =
        local_database(dir, fmt::format("backlog-{}.db", run), backlog_rows);
    const auto started = Clock::now();
    const auto gateway = start_gateway(dir, database, "127.0.0.1:1", "[]", 1, server.key_value());
    const auto deadline = started + std::chrono::seconds(120);
    while (server_rows(server) < backlog_rows && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string span = server
                                 .query(
                                     "SELECT extract(epoch FROM max(arrived) - min(arrived)), "
                                     "count(*) FROM register_data")
                                 .front();
    const double seconds = std::stod(span.substr(0, span.find('|')));
    const long rows = std::stol(span.substr(span.find('|') + 1));
    fmt::print(
        "catch-up run {}: {} rows, {:.0f} rows/s from the first to the last arrival "
        "({:.2f} s), {:.2f} s from the gateway's start to the last row\n",
        run, rows, rows / seconds, seconds, wall);
}

void latency(const PostgresCluster& server, const TempDir& dir, int run, int seconds) {
    server.query(timed_table);
    tarn_wick::sim::TcpDevice device;
    device.set_register(3, 33);
    const std::string database = local_database(dir, fmt::format("latency-{}.db", run), 0);
    {
        const auto gateway =
            start_gateway(dir, database, device.host(), "[3]", 0, server.key_value());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        gateway->signal(SIGKILL);
        gateway->wait_exit(std::chrono::seconds(10));
    }
    // The gateway runs with TZ=UTC: its local times are UTC.
    const std::string figures =
        server
            .query(
                "SELECT count(*), percentile_cont(0.5) WITHIN GROUP (ORDER BY ms), "
                "percentile_cont(0.99) "
                "WITHIN GROUP (ORDER BY ms) FROM (SELECT 1000 * extract(epoch FROM (arrived AT "
                "TIME ZONE "
                "'UTC') - date_created::timestamp) AS ms FROM register_data) AS latencies")
            .front();
    const auto first = figures.find('|'), second = figures.rfind('|');
    fmt::print(
        "latency run {}: {} rows at interval 0, stored to server median {:.2f} ms, p99 "
        "{:.2f} ms\n",
        run, figures.substr(0, first), std::stod(figures.substr(first + 1, second - first - 1)),
        std::stod(figures.substr(second + 1)));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (const std::string why = PostgresCluster::unavailable(); !why.empty()) {
        fmt::print("skipped: {}\n", why);
        return 0;
    }
    ::setenv("TZ", "UTC", 1);
    PostgresCluster server;
    TempDir dir;
    for (int run = 1; run <= runs; ++run) catch_up(server, dir, run);
    for (int run = 1; run <= runs; ++run) latency(server, dir, run, seconds);
}
