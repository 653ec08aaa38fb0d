// The register logger's pace when there is nothing to gain from hurrying: a device that fails every
// sample, and an empty list of registers; and its interval again once the device is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "harness/child_process.hpp"
#include "registers/pass_pause.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::pause_after_pass;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::count_of;
using tarn_wick::sim::TcpDevice;
using tarn_wick::testing::eventually;
using tarn_wick::testing::register_rows;
using Pauses = std::vector<std::optional<std::chrono::seconds>>;

// The pauses after passes of `samples` samples, each pass storing the next count of `stored`.
Pauses pauses(std::uint32_t interval, std::size_t samples, const std::vector<std::size_t>& stored) {
    Pauses given;
    for (std::size_t count : stored) given.push_back(pause_after_pass(interval, samples, count));
    return given;
}

TEST(PassPause, EveryPassWaitsTheIntervalAndAtIntervalZeroAFailedPassWaitsOneSecond) {
    struct Case {
        std::uint32_t interval;
        std::size_t samples;
        std::vector<std::size_t> stored;
        Pauses expected;
    };
    const std::vector<Case> cases{
        {0, 1, {0, 0, 0, 0, 0, 0, 0, 1, 0}, {1s, 1s, 1s, 1s, 1s, 1s, 1s, 0s, 1s}},
        {0, 2, {1, 2, 0}, {0s, 0s, 1s}},
        {1, 1, {0, 0, 0, 0, 0, 0, 1}, {1s, 1s, 1s, 1s, 1s, 1s, 1s}},
        {5, 2, {0, 0, 0, 0, 1, 2}, {5s, 5s, 5s, 5s, 5s, 5s}},
        {60, 1, {0, 0}, {60s, 60s}},
        {3, 0, {0, 0}, {3s, 3s}},
        {0, 0, {0}, {std::nullopt}},
    };
    for (const auto& [interval, samples, stored, expected] : cases) {
        SCOPED_TRACE(::testing::Message() << "interval " << interval << ", " << samples);
        EXPECT_EQ(pauses(interval, samples, stored), expected);
    }
}

// The gateway as a process, sampling `registers` every `interval` seconds, with the records below
// errors filtered out.
class QuietLogger : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(const std::string& host, const std::string& registers,
                                        int interval = 0) {
        database_ = std::make_unique<tarn_wick::testing::WalDatabase>(
            temp_.file("registers.db"), tarn_wick::testing::register_data_table);
        const std::string config = temp_.write(
            "config.toml",
            "servers = []\n" + tarn_wick::testing::tcp_client(host) +
                tarn_wick::testing::db_settings(database_->path(), registers, interval));
        auto gateway = std::make_unique<ChildProcess>(TARN_WICK_BINARY,
                                                      std::vector<std::string>{"-q", "-c", config});
        EXPECT_TRUE(gateway->wait_for_out("Starting logger!\n", 20s)) << gateway->err();
        return gateway;
    }

    tarn_wick::testing::TempDir temp_;
    std::unique_ptr<tarn_wick::testing::WalDatabase> database_;
};

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// Clock ticks of processor time that `pid` has used, in user and kernel mode.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) fields >> field;  // state .. cmajflt
    long user = 0, kernel = 0;
    fields >> user >> kernel;
    return user + kernel;
}

TEST_F(QuietLogger, DeviceThatFailsEverySampleIsTriedOnceASecond) {
    const auto device = tarn_wick::testing::unreachable_host();
    const auto gateway = start(device.host(), "[3]");
    ASSERT_TRUE(gateway->wait_for([](auto&, auto& err) { return lines(err) >= 1; }, 20s));
    const std::size_t first = lines(gateway->err());
    // Tries a second apart give three more failures in the next 3 s, a fourth when the first line
    // was seen late; without the pause the logger writes thousands of lines in that time.
    EXPECT_FALSE(gateway->wait_for([&](auto&, auto& err) { return lines(err) > 5 * first; }, 3s))
        << lines(gateway->err()) << " lines, the first failure had " << first;
    EXPECT_TRUE(gateway->running());
}

TEST_F(QuietLogger, DeviceThatWasDownIsSampledAgainAtTheInterval) {
    TcpDevice device;
    // Down as a device whose server has failed, not gone, so that its port stays its own until
    // it is back.
    device.answer_with_exception(0x04);
    const auto gateway = start(device.host(), "[3]", 1);
    // A pause that doubled from 1 s with each failed pass would be 8 s after the fourth: four
    // show it, a longer outage would only make the test longer.
    ASSERT_TRUE(gateway->wait_for(
        [](auto&, auto& err) { return count_of(err, "Slave device or server failure") >= 4; }, 30s))
        << gateway->err();
    // Taken before the device is back, so that the time measured is never less than the logger's.
    const auto back = std::chrono::steady_clock::now();
    device.answer_with_exception(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !register_rows(database_->path()).empty(); }));
    const auto late = std::chrono::steady_clock::now() - back;
    EXPECT_LE(late, 2s) << "the first row came "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                        << " ms after the device was back";
}

TEST_F(QuietLogger, EmptyListOfRegistersWaitsWithoutUsingTheProcessor) {
    const auto gateway = start("127.0.0.1:1", "[]");
    const long before = cpu_ticks(gateway->pid());
    // Any condition that never holds: the window in which the processor time is counted.
    gateway->wait_for([](auto&, auto&) { return false; }, 3s);
    const long used = cpu_ticks(gateway->pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 3) << used << " ticks in 3 s";
    EXPECT_TRUE(gateway->running());
}

}  // namespace
