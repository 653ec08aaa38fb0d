// The register store against real SQLite files, and the text it writes for the sample time.
#include "registers/register_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "registers/insert_statement.hpp"
#include "registers/local_clock.hpp"
#include "registers/sample_time.hpp"
#include "support/captured_records.hpp"
#include "support/eventually.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::LocalDateTime;
using tarn_wick::PoolSettings;
using tarn_wick::RegisterSample;
using tarn_wick::RegisterStore;
using tarn_wick::StoreError;
using tarn_wick::testing::exec_sql;
using tarn_wick::testing::query;
using tarn_wick::testing::register_data_table;
using tarn_wick::testing::register_rows;
using tarn_wick::testing::TempDir;
using ::testing::HasSubstr;

// For the opens that fail: they give up soon.
const PoolSettings short_wait{.wait = 300ms, .retry_delay = 20ms};

// For the opens that succeed, as soon as every connection is open: the wait only bounds a machine
// too busy to open them in a short one (a sanitized build beside other suites).
RegisterStore open_store(const std::string& filename) {
    auto store = RegisterStore::open(filename, {.wait = 10s, .retry_delay = 20ms});
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
}

TEST(RegisterStore, CreatesAMissingFileAndPreparesTheInsertOnlyWhenFirstUsed) {
    TempDir dir;
    const std::string database = dir.file("new.db");
    RegisterStore store = open_store(database);
    EXPECT_TRUE(std::filesystem::exists(database));

    auto first = store.insert_sample({7, "2025-01-15 14:03:22", 1});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, StoreError::Kind::database);
    EXPECT_THAT(first.error().message, HasSubstr("no such table: register_data"));

    exec_sql(database, register_data_table);
    ASSERT_TRUE(store.insert_sample({7, "2025-01-15 14:03:23", 2}));
    EXPECT_EQ(register_rows(database), std::vector<std::string>{"7|2025-01-15 14:03:23|2"});
}

TEST(RegisterStore, AppendsRowsThatTheTableCompletesItself) {
    TempDir dir;
    const std::string database = dir.file("samples.db");
    exec_sql(
        database,
        "CREATE TABLE register_data (id INTEGER PRIMARY KEY, register INTEGER, date_created TEXT, "
        "value INTEGER, note TEXT DEFAULT 'kept')");
    RegisterStore store = open_store(database);
    const std::vector<RegisterSample> samples{
        {-1, "2025-01-15 14:03:22.500", 65535},
        {INT32_MAX, "+10000-01-01 00:00:00", 0},
        {INT32_MIN, "2025-01-15 14:03:22.123456789", 1},
    };
    for (const auto& sample : samples) ASSERT_TRUE(store.insert_sample(sample));

    EXPECT_EQ(query(database, "SELECT * FROM register_data ORDER BY id"),
              (std::vector<std::string>{
                  "1|-1|2025-01-15 14:03:22.500|65535|kept",
                  "2|2147483647|+10000-01-01 00:00:00|0|kept",
                  "3|-2147483648|2025-01-15 14:03:22.123456789|1|kept",
              }));
}

TEST(RegisterStore, ReadsSqliteUrlsAndFileUrisAsSqliteDoes) {
    TempDir dir;
    const std::string database = dir.file("uri.db");
    exec_sql(database, register_data_table);

    RegisterStore url = open_store("sqlite://" + database);
    ASSERT_TRUE(url.insert_sample({1, "2025-01-15 14:03:22", 10}));
    EXPECT_EQ(register_rows(database).size(), 1u);

    RegisterStore read_only = open_store("file:" + database + "?mode=ro");
    auto refused = read_only.insert_sample({2, "2025-01-15 14:03:22", 20});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::database);
    EXPECT_THAT(refused.error().message, HasSubstr("attempt to write a readonly database"));
    EXPECT_EQ(register_rows(database).size(), 1u);
}

TEST(RegisterStore, OpenFailsAfterTheWaitWithTheConnectionErrorLogged) {
    TempDir dir;
    struct Case {
        std::string filename;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::string("held\0out.db", 11), "the database name contains a NUL character"},
        {dir.file("missing/samples.db"), "unable to open database file"},
        {"file:" + dir.file("bad.db") + "?mode=sideways", "no such access mode: sideways"},
    };
    for (const auto& [filename, error] : cases) {
        SCOPED_TRACE(filename);
        tarn_wick::init_logging(tarn_wick::LogLevel::Error);
        tarn_wick::testing::CapturedRecords logs(tarn_wick::logs::registers());
        auto store = RegisterStore::open(filename, short_wait);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, StoreError::Kind::no_connection);
        EXPECT_THAT(store.error().message, HasSubstr(error));
        const tarn_wick::testing::CapturedRecord logged{
            spdlog::level::err, "tarn_wick::logger",
            "Failed to open a database connection: " + error};
        EXPECT_GE(std::ranges::count(logs.records(), logged), 1);
    }
    tarn_wick::init_logging(tarn_wick::LogLevel::Off);
    EXPECT_FALSE(std::filesystem::exists("held"));
}

// The pool's record repeats at every attempt without the file's name; the file is named once.
TEST(RegisterStore, AnOpenFailureNamesTheDatabaseOnce) {
    TempDir dir;
    const std::string filename = dir.file("missing/samples.db");
    tarn_wick::init_logging(tarn_wick::LogLevel::Error);
    tarn_wick::testing::CapturedRecords logs(tarn_wick::logs::registers());
    ASSERT_FALSE(RegisterStore::open(filename, short_wait));
    tarn_wick::init_logging(tarn_wick::LogLevel::Off);
    const tarn_wick::testing::CapturedRecord named{
        spdlog::level::err, "tarn_wick::logger",
        "The database " + filename + " cannot be opened: unable to open database file"};
    const tarn_wick::testing::CapturedRecord repeated{
        spdlog::level::err, "tarn_wick::logger",
        "Failed to open a database connection: unable to open database file"};
    EXPECT_EQ(std::ranges::count(logs.records(), named), 1);
    EXPECT_GE(std::ranges::count(logs.records(), repeated), 2);
}

TEST(RegisterStore, AnInsertWaitsForAReaderToFinishAndStoresItsRow) {
    TempDir dir;
    const std::string database = dir.file("read.db");
    exec_sql(database, register_data_table);
    RegisterStore store = open_store(database);
    std::optional<tarn_wick::testing::HeldRead> reader(database);
    std::jthread insert([&] { ASSERT_TRUE(store.insert_sample({1, "2025-01-15 14:03:22", 1})); });
    ASSERT_TRUE(tarn_wick::testing::eventually([&] { return reader->writer_waiting(); }));
    reader.reset();
    insert.join();
    EXPECT_EQ(register_rows(database), std::vector<std::string>{"1|2025-01-15 14:03:22|1"});
}

TEST(RegisterStore, ALockHeldLongerThanTheLockWaitFailsTheInsertAsLocked) {
    TempDir dir;
    const std::string database = dir.file("locked.db");
    exec_sql(database, register_data_table);
    auto opened = RegisterStore::open(database, {.wait = 300ms, .lock_wait = 50ms});
    ASSERT_TRUE(opened) << opened.error().message;
    RegisterStore& store = *opened;
    ASSERT_TRUE(store.insert_sample({1, "2025-01-15 14:03:22", 1}));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto locked = store.insert_sample({2, "2025-01-15 14:03:23", 2});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, StoreError::Kind::database);
    EXPECT_THAT(locked.error().message, HasSubstr("database is locked"));
    ASSERT_TRUE(store.insert_sample({3, "2025-01-15 14:03:24", 3}));
    EXPECT_EQ(register_rows(database),
              (std::vector<std::string>{"1|2025-01-15 14:03:22|1", "3|2025-01-15 14:03:24|3"}));
}

TEST(RegisterStore, KeepsServingWhileHousekeepingReplacesConnections) {
    TempDir dir;
    const std::string database = dir.file("churn.db");
    exec_sql(database, register_data_table);
    // Lifetimes far above the housekeeping period: the pool must be seen full once before its
    // connections start to expire, even on a loaded machine.
    const PoolSettings churn{
        .wait = 30s, .max_age = 200ms, .idle_timeout = 150ms, .housekeeping_period = 5ms};
    auto store = RegisterStore::open(database, churn);
    ASSERT_TRUE(store) << store.error().message;
    // Inserting for several lifetimes makes housekeeping close and reopen connections meanwhile.
    const auto churned = std::chrono::steady_clock::now() + 1s;
    int inserted = 0;
    for (; std::chrono::steady_clock::now() < churned; ++inserted) {
        ASSERT_TRUE(store->insert_sample({inserted, "2025-01-15 14:03:22", inserted}));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(register_rows(database).size(), static_cast<std::size_t>(inserted));
}

TEST(InsertStatement, QuotesEveryIdentifierWithBackticks) {
    EXPECT_EQ(tarn_wick::insert_statement(),
              "INSERT INTO `register_data` (`register`, `date_created`, `value`) VALUES (?, ?, ?)");
    EXPECT_EQ(tarn_wick::quote_identifier("odd`name``"), "`odd``name`````");
}

TEST(SampleTime, KeepsEveryNanosecondInTheShortestFraction) {
    struct Case {
        std::int64_t year;
        int second;
        std::int32_t nanosecond;
        const char* text;
    };
    const std::vector<Case> cases{
        {2025, 22, 0, "2025-01-15 14:03:22"},
        {2025, 22, 500'000'000, "2025-01-15 14:03:22.500"},
        {2025, 22, 1'000'000, "2025-01-15 14:03:22.001"},
        {2025, 22, 123'456'000, "2025-01-15 14:03:22.123456"},
        {2025, 22, 1'000, "2025-01-15 14:03:22.000001"},
        {2025, 22, 123'456'789, "2025-01-15 14:03:22.123456789"},
        {2025, 22, 5, "2025-01-15 14:03:22.000000005"},
        {2025, 60, 0, "2025-01-15 14:03:60"},
        {0, 22, 0, "0000-01-15 14:03:22"},
        {7, 22, 0, "0007-01-15 14:03:22"},
        {9999, 22, 0, "9999-01-15 14:03:22"},
        {-1, 22, 0, "-0001-01-15 14:03:22"},
        {10000, 22, 0, "+10000-01-15 14:03:22"},
        {-123456, 22, 0, "-123456-01-15 14:03:22"},
    };
    for (const auto& [year, second, nanosecond, text] : cases) {
        const LocalDateTime time{.year = year,
                                 .month = 1,
                                 .day = 15,
                                 .hour = 14,
                                 .minute = 3,
                                 .second = second,
                                 .nanosecond = nanosecond};
        EXPECT_EQ(tarn_wick::format_sample_time(time), text);
    }
}

TEST(LocalClock, ReadsTheSystemTimeZoneAndRefusesTimesItCannotRepresent) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("TZ", "XST-2", 1);  // two hours east of UTC
    ::tzset();
    auto local = tarn_wick::local_date_time({.tv_sec = 86399, .tv_nsec = 250});
    auto far = tarn_wick::local_date_time({.tv_sec = LLONG_MAX, .tv_nsec = 0});
    if (saved != nullptr)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (LocalDateTime{.year = 1970,
                                     .month = 1,
                                     .day = 2,
                                     .hour = 1,
                                     .minute = 59,
                                     .second = 59,
                                     .nanosecond = 250}));
    ASSERT_FALSE(far);
    EXPECT_THAT(far.error(), HasSubstr("cannot be represented"));
}

}  // namespace
