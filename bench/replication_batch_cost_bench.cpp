// What a replication batch costs the server, and how much of it is the commit rather than the
// rows: the replication's own insert (as a box sends it, with its statement limit, one round
// trip) of batches of 1, 10 and 100 rows, each size on a connection of its own, alternately in
// chunks, into a server of the run's own with its default settings (fsync on); beside them, as
// the floor, a commit of one integer into a table without an index, sent the same way. The
// server's CPU is the run time of the backend that serves the connection (/proc/PID/schedstat),
// per batch, the pauses between batches included: a pause as long as a fleet leaves a backend
// idle between two of its batches shows what a batch costs the server there.
//
//   build/replication_batch_cost_bench [chunks, default 10] [batches per chunk, default 100]
//                                      [pause between batches in ms, default 0]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/postgres_cluster.hpp"
#include "replication/server_table.hpp"
#include "support/process_figures.hpp"

namespace {

using tarn_wick::LocalRow;
using tarn_wick::PgConnection;
using tarn_wick::harness::PostgresCluster;

double run_time_us(int pid) {
    long long nanoseconds = 0;
    std::ifstream(fmt::format("/proc/{}/schedstat", pid)) >> nanoseconds;
    return static_cast<double>(nanoseconds) / 1e3;
}

struct BatchSize {
    BatchSize(const PostgresCluster& server, int rows, std::chrono::milliseconds pause)
        : rows(rows), gateway(fmt::format("bench-{}", rows)), pause(pause) {
        auto opened = PgConnection::connect(server.key_value(), {});
        if (!opened) throw std::runtime_error(opened.error().message);
        connection.emplace(std::move(*opened));
        auto pid = connection->run("SELECT pg_backend_pid()", {});
        if (!pid) throw std::runtime_error(pid.error().message);
        backend = std::stoi(pid->text(0, 0));
    }

    // A chunk of `batches` batches; the backend's CPU per batch.
    double chunk(int batches) {
        std::vector<std::vector<LocalRow>> chunk(static_cast<std::size_t>(batches));
        for (auto& batch : chunk)
            for (int row = 0; row < rows; ++row, ++next_id)
                batch.push_back({next_id, std::to_string(row % 10),
                                 fmt::format("2026-12-17 23:{:02}:{:02}.{:03}", next_id / 60 % 60,
                                             next_id % 60, next_id % 1000),
                                 std::to_string(next_id % 65536)});
        const double before = run_time_us(backend);
        for (const auto& batch : chunk) {
            std::this_thread::sleep_for(pause);
            if (auto inserted = insert(batch); !inserted)
                throw std::runtime_error(inserted.error().message);
        }
        return (run_time_us(backend) - before) / batches;
    }

    // No rows: the floor's integer.
    std::expected<long, tarn_wick::PgFailure> insert(const std::vector<LocalRow>& batch) {
        if (rows == 0) {
            auto result = connection->run("INSERT INTO floor VALUES (1)", {});
            if (!result) return std::unexpected(std::move(result.error()));
            return result->affected();
        }
        return tarn_wick::insert_rows(*connection, gateway, batch);
    }

    int rows;
    std::string gateway;  // one per size, so that each size's ids are its own
    std::chrono::milliseconds pause;
    std::optional<PgConnection> connection;
    int backend = 0;
    std::int64_t next_id = 1;
    std::vector<double> per_batch_us;
};

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 10;
    const int batches = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::chrono::milliseconds pause(argc > 3 ? std::atoi(argv[3]) : 0);
    if (const std::string why = PostgresCluster::unavailable(); !why.empty()) {
        fmt::print("skipped: {}\n", why);
        return 0;
    }
    PostgresCluster server({"fsync=on"});
    server.query(tarn_wick::harness::server_table());
    server.query("CREATE TABLE floor (x integer)");
    std::vector<BatchSize> sizes;
    for (const int rows : {1, 10, 100, 0}) sizes.emplace_back(server, rows, pause);
    for (int chunk = 0; chunk < chunks; ++chunk)
        for (auto& size : sizes) size.per_batch_us.push_back(size.chunk(batches));
    fmt::print(
        "{} chunks of {} batches each, {} ms apart, load {:.1f}; server CPU per batch, median "
        "(range):\n",
        chunks, batches, pause.count(), tarn_wick::bench::load_average());
    for (const auto& size : std::span(sizes).first(3)) {
        const double per_batch = median(size.per_batch_us);
        fmt::print("  {:3} rows: {:6.0f} us ({:.0f}-{:.0f}), {:5.1f} us a row\n", size.rows,
                   per_batch, *std::ranges::min_element(size.per_batch_us),
                   *std::ranges::max_element(size.per_batch_us), per_batch / size.rows);
    }
    // Beyond the first row, each row adds the same: what is left at no rows is the commit's.
    const double one = median(sizes[0].per_batch_us), hundred = median(sizes[2].per_batch_us);
    const double per_row = (hundred - one) / 99;
    fmt::print(
        "  each row adds {:.1f} us; a batch without rows would cost {:.0f} us: {:.0f} % of "
        "a batch of 10\n",
        per_row, one - per_row, 100 * (one - per_row) / median(sizes[1].per_batch_us));
    fmt::print("  the floor, a commit of one integer: {:.0f} us ({:.0f}-{:.0f})\n",
               median(sizes[3].per_batch_us), *std::ranges::min_element(sizes[3].per_batch_us),
               *std::ranges::max_element(sizes[3].per_batch_us));
}
