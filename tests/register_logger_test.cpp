// The register logger sampling a real Modbus TCP device on loopback into real SQLite files.
#include "registers/register_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/captured_records.hpp"
#include "support/config_cells.hpp"
#include "support/eventually.hpp"
#include "support/raw_tcp_server.hpp"
#include "support/temp_database.hpp"
#include "upstream/upstream_failure.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::ConfigCell;
using tarn_wick::ConfigSet;
using tarn_wick::sim::TcpDevice;
using tarn_wick::testing::CapturedRecord;
using tarn_wick::testing::CapturedRecords;
using tarn_wick::testing::eventually;
using tarn_wick::testing::exec_sql;
using tarn_wick::testing::register_data_table;
using tarn_wick::testing::register_rows;
using tarn_wick::testing::TempDir;
using tarn_wick::testing::WalDatabase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

ConfigSet config(tarn_wick::ClientCfg client, const std::string& filename,
                 std::vector<std::int32_t> registers, std::uint32_t interval) {
    return {.client = std::move(client),
            .servers = {},
            .db_settings = {.db_type = "sqlite",
                            .filename = filename,
                            .registers = registers,
                            .interval = interval}};
}

tarn_wick::ModbusTCPClient tcp_client(const std::string& host) {
    return {.client_type = "tcp", .host = host, .port = 502, .unit_id = 1};
}

CapturedRecord info(std::string message) {
    return {spdlog::level::info, "tarn_wick::logger", std::move(message)};
}
CapturedRecord error(std::string message) {
    return {spdlog::level::err, "tarn_wick::logger", std::move(message)};
}

// The logger's records, down to info level, while it lives.
class LoggerRecords {
  public:
    LoggerRecords() { tarn_wick::init_logging(tarn_wick::LogLevel::Info); }
    ~LoggerRecords() { tarn_wick::init_logging(tarn_wick::LogLevel::Off); }
    std::vector<CapturedRecord> all() const { return captured_.records(); }
    std::size_t count(const CapturedRecord& record) const {
        return static_cast<std::size_t>(std::ranges::count(all(), record));
    }

  private:
    CapturedRecords captured_{tarn_wick::logs::registers()};
};

using tarn_wick::testing::filled_cell;

// The logger on a thread of its own, with its own configuration; stopped and joined at the end.
class LoggerRun {
  public:
    explicit LoggerRun(ConfigSet set, tarn_wick::PoolSettings pool = {})
        : thread_([this, &cell = filled_cell(std::move(set)), pool](std::stop_token stop) {
              tarn_wick::run_register_logger_until_stopped(cell, stop, status_, pool);
              ended_ = true;
          }) {}
    bool ended() const { return ended_; }
    const tarn_wick::LoggerStatus& status() const { return status_; }

  private:
    tarn_wick::LoggerStatus status_;
    std::atomic<bool> ended_{false};
    std::jthread thread_;
};

std::size_t row_count(const std::string& database) {
    return register_rows(database).size();
}

TEST(RegisterLogger, StoresEachConfiguredRegisterAsConfiguredWithTheWordReadAtItsLow16Bits) {
    TempDir dir;
    const WalDatabase samples(dir.file("samples.db"), register_data_table);
    const std::string& database = samples.path();
    TcpDevice device;
    device.set_register(0, 11);
    device.set_register(1, 22);
    device.set_register(5, 55);
    device.set_register(65535, 0xFFFF);
    LoggerRecords logs;
    ::testing::internal::CaptureStdout();
    {
        LoggerRun logger(config(tcp_client(device.host()), database, {0, 65537, -1, 5, 5}, 3600));
        ASSERT_TRUE(eventually([&] { return row_count(database) == 5; }));
        EXPECT_TRUE(eventually([&] { return logger.status().rows_stored() == 5; }));
        EXPECT_EQ(logger.status().stopped_why(), nullptr);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting logger!\n");

    std::vector<std::string> rows = register_rows(database);
    const std::string time =
        "[0-9]{4}-[0-9]{2}-[0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?";
    EXPECT_THAT(rows, ElementsAre(MatchesRegex("0\\|" + time + "\\|11"),
                                  MatchesRegex("65537\\|" + time + "\\|22"),
                                  MatchesRegex("-1\\|" + time + "\\|65535"),
                                  MatchesRegex("5\\|" + time + "\\|55"),
                                  MatchesRegex("5\\|" + time + "\\|55")));
    EXPECT_THAT(logs.all(), ElementsAre(info("Trying to poll and add register: 0"),
                                        info("Trying to poll and add register: 65537"),
                                        info("Trying to poll and add register: -1"),
                                        info("Trying to poll and add register: 5"),
                                        info("Trying to poll and add register: 5")));
}

TEST(RegisterLogger, RunsPassesBackToBackWithoutAnInterval) {
    TempDir dir;
    const WalDatabase samples(dir.file("samples.db"), register_data_table);
    const std::string& database = samples.path();
    TcpDevice device;
    device.set_register(3, 33);
    LoggerRun logger(config(tcp_client(device.host()), database, {3}, 0));
    // A pause of even one second between passes would keep this far below 50 rows.
    EXPECT_TRUE(eventually([&] { return row_count(database) >= 50; }));
}

TEST(RegisterLogger, SkipsSamplesWhileTheDeviceFailsAndResumesWhenItAnswers) {
    TempDir dir;
    const WalDatabase samples(dir.file("samples.db"), register_data_table);
    const std::string& database = samples.path();
    // The device stays up and refuses instead of going away, so that its port is never released
    // for another test to take before it comes back.
    TcpDevice device;
    device.set_register(4, 44);
    LoggerRecords logs;
    const CapturedRecord failure = error(std::string(tarn_wick::upstream_failure_text));
    LoggerRun logger(config(tcp_client(device.host()), database, {4}, 0));
    ASSERT_TRUE(eventually([&] { return row_count(database) >= 1; }));

    device.answer_with_exception(0x04);  // server device failure
    // Samples run one after another, so once a read has failed every earlier one is stored.
    ASSERT_TRUE(eventually([&] { return logs.count(failure) >= 1; }));
    const std::size_t stored = row_count(database);
    ASSERT_TRUE(eventually([&] { return logs.count(failure) >= 4; }));
    EXPECT_EQ(row_count(database), stored);

    device.set_register(4, 45);
    device.answer_with_exception(std::nullopt);
    ASSERT_TRUE(eventually([&] {
        auto rows = register_rows(database);
        return !rows.empty() && rows.back().ends_with("|45");
    }));
    EXPECT_FALSE(logger.ended());
}

TEST(RegisterLogger, SamplesCarryTheFixedUpstreamUnitOrTheClientsUnitIdAndHonourTheTimeLimit) {
    TempDir dir;
    const WalDatabase samples(dir.file("samples.db"), register_data_table);
    TcpDevice device;
    for (const tarn_wick::UpstreamUnit unit : {tarn_wick::UpstreamUnit(std::uint8_t{42}),
                                               tarn_wick::UpstreamUnit(tarn_wick::RequestUnit{})}) {
        tarn_wick::ModbusTCPClient client = tcp_client(device.host());
        client.unit_id = 9;
        client.upstream_unit = unit;
        const std::size_t before = row_count(samples.path());
        LoggerRun logger(config(client, samples.path(), {1}, 3600));
        ASSERT_TRUE(eventually([&] { return row_count(samples.path()) == before + 1; }));
    }
    EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{42, 9}));

    // A device that never answers holds the logger only as long as the time limit.
    tarn_wick::testing::RawTcpServer silent([](tarn_wick::testing::RawConnection& connection) {
        connection.read_frame();
        connection.wait_for_close();
    });
    tarn_wick::ModbusTCPClient client = tcp_client(silent.host());
    client.response_timeout_ms = 100;
    LoggerRecords logs;
    ::testing::internal::CaptureStderr();
    LoggerRun logger(config(client, samples.path(), {1}, 0));
    EXPECT_TRUE(eventually(
        [&] { return logs.count(error(std::string(tarn_wick::upstream_failure_text))) >= 2; }));
    ::testing::internal::GetCapturedStderr();
}

TEST(RegisterLogger, KeepsStoringEverySampleWhileAReaderHoldsTheDatabase) {
    TempDir dir;
    const std::string database = dir.file("samples.db");
    exec_sql(database, register_data_table);  // SQLite's default journal, where readers block
    TcpDevice device;
    device.set_register(3, 33);
    LoggerRecords logs;
    const CapturedRecord poll = info("Trying to poll and add register: 3");
    {
        LoggerRun logger(config(tcp_client(device.host()), database, {3}, 0));
        ASSERT_TRUE(eventually([&] { return row_count(database) >= 5; }));
        {
            tarn_wick::testing::HeldRead reader(database);
            ASSERT_TRUE(eventually([&] { return reader.writer_waiting(); }));
        }
        const std::size_t after_read = row_count(database);
        ASSERT_TRUE(eventually([&] { return row_count(database) >= after_read + 20; }));
        EXPECT_FALSE(logger.ended());
    }
    // Stopped, the logger has finished the sample it was taking: every poll has its row.
    EXPECT_EQ(row_count(database), logs.count(poll));
}

TEST(RegisterLogger, WithAnRtuClientOpensTheDatabaseButInsertsNothing) {
    TempDir dir;
    const std::string database = dir.file("created.db");
    LoggerRecords logs;
    const tarn_wick::ModbusRTUClient rtu{.client_type = "rtu",
                                         .port = "/dev/ttyUSB0",
                                         .baudrate = 9600,
                                         .id = 1,
                                         .stopbits = 1,
                                         .bytesize = 8,
                                         .parity = "N"};
    {
        LoggerRun logger(config(rtu, database, {1, 2}, 0));
        ASSERT_TRUE(eventually(
            [&] { return logs.count(error("Modbus-RTU client, not implemented yet!")) >= 4; }));
        EXPECT_FALSE(logger.ended());
    }
    EXPECT_TRUE(std::filesystem::exists(database));
    const auto records = logs.all();
    EXPECT_THAT(std::vector(records.begin(), records.begin() + 4),
                ElementsAre(info("Trying to poll and add register: 1"),
                            error("Modbus-RTU client, not implemented yet!"),
                            info("Trying to poll and add register: 2"),
                            error("Modbus-RTU client, not implemented yet!")));
    // The table is made only now, so any insert attempted before would have ended the logger.
    exec_sql(database, register_data_table);
    EXPECT_EQ(row_count(database), 0u);
}

TEST(RegisterLogger, AStoreFailureEndsOnlyTheLoggerThread) {
    TempDir dir;
    TcpDevice device;
    struct Case {
        std::string filename;
        std::string diagnostic;
        std::string why;  // as the service status shows it
    };
    const std::vector<Case> cases{
        {dir.file("no-table.db"), "register logger: Error: no such table: register_data", "table"},
        {dir.file("missing/samples.db"),
         "register logger: Failed to create pool.: timed out opening the database connections: "
         "unable to open "
         "database file",
         "open"},
    };
    for (const auto& [filename, diagnostic, why] : cases) {
        SCOPED_TRACE(filename);
        ::testing::internal::CaptureStderr();
        LoggerRun logger(config(tcp_client(device.host()), filename, {0}, 0),
                         {.wait = 300ms, .retry_delay = 20ms});
        const bool ended = eventually([&] { return logger.ended(); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_THAT(err, HasSubstr(diagnostic + "\n"));
        ASSERT_NE(logger.status().stopped_why(), nullptr);
        EXPECT_EQ(logger.status().stopped_why(), why);
        EXPECT_EQ(logger.status().rows_stored(), 0u);
    }
}

}  // namespace
