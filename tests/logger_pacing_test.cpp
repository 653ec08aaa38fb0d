// The register logger's pace when there is nothing to gain from hurrying: a device that fails every
// sample, and an empty list of registers.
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
#include "support/free_port.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::PassPause;
using tarn_wick::harness::ChildProcess;
using Pauses = std::vector<std::optional<std::chrono::seconds>>;

// The pauses after passes of `samples` samples, each pass storing the next count of `stored`.
Pauses pauses(std::uint32_t interval, std::size_t samples, const std::vector<std::size_t>& stored) {
    PassPause pause(interval);
    Pauses given;
    for (std::size_t count : stored) given.push_back(pause.after(samples, count));
    return given;
}

TEST(PassPause, FailedPassesWaitFromOneSecondDoublingToThirtyAndOneStoredSampleEndsIt) {
    struct Case {
        std::uint32_t interval;
        std::size_t samples;
        std::vector<std::size_t> stored;
        Pauses expected;
    };
    const std::vector<Case> cases{
        {0, 1, {0, 0, 0, 0, 0, 0, 0, 1, 0}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 0s, 1s}},
        {5, 2, {0, 0, 0, 0, 1, 2}, {5s, 5s, 5s, 8s, 5s, 5s}},
        {60, 1, {0, 0}, {60s, 60s}},
        {3, 0, {0, 0}, {3s, 3s}},
        {0, 0, {0}, {std::nullopt}},
    };
    for (const auto& [interval, samples, stored, expected] : cases) {
        SCOPED_TRACE(::testing::Message() << "interval " << interval << ", " << samples);
        EXPECT_EQ(pauses(interval, samples, stored), expected);
    }
}

// The gateway as a process, sampling `registers` at interval 0 with every record filtered out.
class QuietLogger : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProcess> start(const std::string& host, const std::string& registers) {
        database_ = std::make_unique<tarn_wick::testing::WalDatabase>(
            temp_.file("registers.db"), tarn_wick::testing::register_data_table);
        const std::string config = temp_.write(
            "config.toml", "servers = []\n" + tarn_wick::testing::tcp_client(host) +
                               tarn_wick::testing::db_settings(database_->path(), registers, 0));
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

TEST_F(QuietLogger, DeviceThatFailsEverySampleIsTriedOnceInEachWideningPause) {
    const auto device = tarn_wick::testing::unreachable_host();
    const auto gateway = start(device.host(), "[3]");
    ASSERT_TRUE(gateway->wait_for([](auto&, auto& err) { return lines(err) >= 1; }, 20s));
    const std::size_t first = lines(gateway->err());
    // Tries at 0, 1 and 3 s give three failures in the next 3 s at most; without the pause the
    // logger writes thousands of lines in that time.
    EXPECT_FALSE(gateway->wait_for([&](auto&, auto& err) { return lines(err) > 4 * first; }, 3s))
        << lines(gateway->err()) << " lines, the first failure had " << first;
    EXPECT_TRUE(gateway->running());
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
