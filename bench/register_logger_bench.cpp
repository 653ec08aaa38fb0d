// Samples per second of the register logger with no pause between passes, against a simulated
// device on loopback, beside the bare cost of what each sample does: a new Modbus TCP connection
// reading one register, and one autocommitted insert.
//
//   build/register_logger_bench [seconds per run, default 3]
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_cell.hpp"
#include "harness/temp_dir.hpp"
#include "registers/insert_statement.hpp"
#include "registers/local_clock.hpp"
#include "registers/register_logger.hpp"
#include "sim_device/tcp_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Samples over the time that really passed, which can be longer than the run asked for.
struct Rate {
    long samples;
    double seconds;
    double per_second() const { return samples / seconds; }
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite and has to be released with sqlite3_free, so it is copied
        // before the throw.
        std::string error = message != nullptr ? message : "unknown";
        sqlite3_free(message);
        throw std::runtime_error(error);
    }
}

// The caller owns the handle and must close it. SQLite creates a missing file here, which
// new_database() relies on.
sqlite3* open_database(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return db;
}

long row_count(const std::string& path) {
    sqlite3* db = open_database(path);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM register_data", -1, &count, nullptr);
    sqlite3_step(count);
    const long rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

// Creates the table and closes the database again, so that each run opens the file through a
// connection of its own.
std::string new_database(const std::filesystem::path& dir, const char* name) {
    const std::string path = (dir / name).string();
    sqlite3* db = open_database(path);
    exec(db, "CREATE TABLE register_data (register INTEGER, date_created TEXT, value INTEGER)");
    sqlite3_close(db);
    return path;
}

// The logger is stopped before the rows are counted: a reader beside it could lock it out.
Rate logger_rate(const std::string& host, const std::string& database, std::chrono::seconds run) {
    // One register and an interval of 0: each pass takes a single sample and the next follows
    // without a pause, so the rows in the table can stand for the samples.
    tarn_wick::ConfigCell config;
    config.offer({.client =
                      tarn_wick::ModbusTCPClient{
                          .client_type = "tcp", .host = host, .port = 0, .unit_id = 1},
                  .servers = {},
                  .db_settings = {
                      .db_type = "sqlite", .filename = database, .registers = {0}, .interval = 0}});
    const auto start = Clock::now();
    {
        // Declared before the thread that uses it, so it is destroyed after that thread has been
        // joined.
        tarn_wick::LoggerStatus status;
        std::jthread logger([&](std::stop_token stop) {
            tarn_wick::run_register_logger_until_stopped(config, stop, status);
        });
        // Leaving this block destroys the jthread, which requests the stop and waits for the
        // logger to return.
        std::this_thread::sleep_for(run);
    }
    // Taken after the logger has ended, so rows written while it was stopping are matched by the
    // time they took. Counting the rows is not part of it.
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return {row_count(database), elapsed.count()};
}

// Connects anew for each call, since that is the cost to be compared. The steps short-circuit at
// the first failure, and the context is released before the throw. The value read is discarded.
void read_one_register(const tarn_wick::sim::TcpDevice& device) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", device.port());
    std::uint16_t word = 0;
    const bool read = modbus_connect(ctx) == 0 && modbus_set_slave(ctx, 255) == 0 &&
                      modbus_read_registers(ctx, 0, 1, &word) == 1;
    modbus_close(ctx);
    modbus_free(ctx);
    if (!read) throw std::runtime_error("bare read failed");
}

Rate bare_rate(const tarn_wick::sim::TcpDevice& device, const std::string& database,
               std::chrono::seconds run) {
    sqlite3* db = open_database(database);
    sqlite3_stmt* insert = nullptr;
    const std::string& sql = tarn_wick::insert_statement();
    // Prepared once and reused for the whole run, so parsing the SQL is not part of a sample's
    // cost.
    sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                       &insert, nullptr);
    long samples = 0;
    const auto start = Clock::now();
    // The time is checked only between samples, so the last one may end after `run`; the rate uses
    // the elapsed time measured below.
    while (Clock::now() - start < run) {
        read_one_register(device);
        // Formatted anew for each sample with the project's own functions, so the floor includes
        // the cost of a timestamp.
        const std::string time = tarn_wick::format_sample_time(*tarn_wick::local_now());
        sqlite3_bind_int(insert, 1, 0);
        sqlite3_bind_text(insert, 2, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, 0);
        // No transaction is open, so each step commits its row by itself.
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        ++samples;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return {samples, elapsed.count()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds run(argc > 1 ? std::stoi(argv[1]) : 3);
    const tarn_wick::harness::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    tarn_wick::sim::TcpDevice device;

    // The two runs follow one another, each into a database of its own, so neither competes with
    // the other for the device or a lock.
    const Rate logger = logger_rate(device.host(), new_database(dir, "logger.db"), run);
    const Rate bare = bare_rate(device, new_database(dir, "bare.db"), run);
    fmt::print("register logger, interval 0:    {:8.1f} samples/s ({} in {:.2f} s)\n",
               logger.per_second(), logger.samples, logger.seconds);
    fmt::print("bare libmodbus read + insert:   {:8.1f} samples/s ({} in {:.2f} s)\n",
               bare.per_second(), bare.samples, bare.seconds);
    // 1.00 would mean that the logger adds nothing to the bare work; 800 samples/s against 1000
    // prints 0.80.
    fmt::print("logger / bare:                  {:8.2f}\n",
               logger.per_second() / bare.per_second());
}
