// The built gateway against a device that fails as devices in the field do: it loses power in
// the middle of exchanges, comes back as a fresh device at the same address, and flaps. The
// device lives in a network namespace of the test's own (see support/device_network.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "support/device_network.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_database.hpp"
#include "upstream/upstream_failure.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::count_of;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::testing::DeviceNetwork;
using tarn_wick::testing::eventually;
using tarn_wick::testing::RtuMaster;

// Well above the gateway's 30 s for finding a vanished device, so that a request that is never
// answered shows as a timeout and not as a slow 0x02.
constexpr int master_response_seconds = 75;
constexpr int line_count = 2;

// Seconds, for the figures the tests print.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class DeviceFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = DeviceNetwork::unavailable()) GTEST_SKIP() << *reason;
        network_ = std::make_unique<DeviceNetwork>();
        network_->power_on();
        tarn_wick::testing::exec_sql(database_, tarn_wick::testing::register_data_table);
    }

    // The gateway in its namespace with `lines` serial lines (unit 1) and the logger sampling
    // register 0 every `interval` seconds; returns once every line is served.
    void start_gateway(int lines, int interval) {
        using namespace tarn_wick::testing;
        std::string config = tcp_client(DeviceNetwork::device_host());
        for (int i = 0; i < lines; ++i) {
            lines_.push_back(
                std::make_unique<VirtualSerialPair>(temp_.path(), "line" + std::to_string(i)));
            config += rtu_server("line" + std::to_string(i), lines_.back()->gateway_side());
        }
        config += db_settings(database_, "[0]", interval);
        const std::string path = temp_.write("config.toml", config);
        gateway_ = network_->start_in_gateway_namespace(TARN_WICK_BINARY, {"-c", path});
        ASSERT_TRUE(gateway_->wait_for_out("Starting up server...\n", 20s, lines))
            << gateway_->out() << gateway_->err();
        for (const auto& line : lines_)
            masters_.push_back(
                std::make_unique<RtuMaster>(line->master_side(), 1, master_response_seconds));
    }

    std::size_t stored_rows() const { return tarn_wick::testing::register_rows(database_).size(); }

    std::unique_ptr<DeviceNetwork> network_;
    tarn_wick::testing::TempDir temp_;
    const std::string database_ = temp_.file("registers.db");
    std::vector<std::unique_ptr<VirtualSerialPair>> lines_;
    std::unique_ptr<ChildProcess> gateway_;  // ends before the lines and the network
    std::vector<std::unique_ptr<RtuMaster>> masters_;
};

TEST_F(DeviceFaults, PowerLossFailsTheExchangesInFlightAndAFreshDeviceIsServedAgain) {
    start_gateway(line_count, 0);
    for (auto& master : masters_) ASSERT_TRUE(master->read(0, 3).has_value());
    ASSERT_TRUE(eventually([&] { return stored_rows() > 0; })) << gateway_->err();

    // The device takes the requests of both lines and the logger's sample, and dies before it
    // answers any of them.
    network_->freeze();
    std::vector<std::expected<std::vector<std::uint16_t>, int>> answers(line_count);
    std::vector<Clock::time_point> answered(line_count);
    Clock::time_point power_lost;
    {
        std::vector<std::jthread> in_flight;
        for (int i = 0; i < line_count; ++i)
            in_flight.emplace_back([&, i] {
                answers[i] = masters_[i]->read(0, 3);
                answered[i] = Clock::now();
            });
        // The lines' requests come after the freeze and wait unread; the logger's may have been
        // read just before it, and is then as unanswered. Each exchange has its own connection,
        // which the gateway closes once answered.
        ASSERT_TRUE(eventually([&] {
            const auto connections = network_->connections();
            return connections.open == line_count + 1 && connections.unread >= line_count;
        }));
        power_lost = Clock::now();
        network_->power_off();
    }
    for (int i = 0; i < line_count; ++i) {
        ASSERT_FALSE(answers[i]) << "line " << i;
        ASSERT_EQ(answers[i].error(), EMBXILADD) << modbus_strerror(answers[i].error());
        std::cout << "line " << i << " answered 0x02 "
                  << std::chrono::duration<double>(answered[i] - power_lost).count()
                  << " s after the power loss\n";
    }
    ASSERT_TRUE(gateway_->wait_for(
        [](const std::string&, const std::string& err) {
            return err.find(tarn_wick::upstream_failure_text) != std::string::npos;
        },
        20s))
        << gateway_->err();
    std::cout << "the logger's sample failed " << since(power_lost) << " s after the power loss\n";

    const auto powering_on = Clock::now();
    network_->power_on();
    const auto listening = Clock::now();
    std::cout << "the fresh device could be reached " << since(powering_on)
              << " s after power-on\n";
    for (int i = 0; i < line_count; ++i) {
        EXPECT_TRUE(masters_[i]->read(0, 3).has_value()) << "line " << i;
        std::cout << "line " << i << " answered with values " << since(listening)
                  << " s after the device could be reached\n";
    }
    const std::size_t before = stored_rows();
    EXPECT_TRUE(eventually([&] { return stored_rows() > before; })) << gateway_->err();
    EXPECT_TRUE(gateway_->running());
}

// While every line keeps asking, the device loses power and crashes by turns, each time after
// 0.3 s of service. Runs for TARN_WICK_SOAK_SECONDS (3 by default).
TEST_F(DeviceFaults, FlappingDeviceHasEveryRequestAnsweredAndLeavesNothingBehind) {
    const char* seconds = std::getenv("TARN_WICK_SOAK_SECONDS");
    const auto soak = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 3);
    start_gateway(4, 1);
    for (auto& master : masters_) ASSERT_TRUE(master->read(0, 3).has_value());
    // Idle: no upstream connection open; twice the same counts, so not caught mid-sample.
    tarn_wick::testing::ProcessResources idle;
    auto idle_now = [&] {
        const auto first = tarn_wick::testing::process_resources(gateway_->pid());
        std::this_thread::sleep_for(20ms);
        const auto second = tarn_wick::testing::process_resources(gateway_->pid());
        idle = first;
        return first.sockets == 0 && first == second;
    };
    ASSERT_TRUE(eventually(idle_now));
    const auto resting = idle;

    std::atomic<bool> soaking{true};
    std::atomic<int> values{0}, device_failures{0}, other{0};
    {
        std::vector<std::jthread> asking;
        for (auto& master : masters_)
            asking.emplace_back([&, master = master.get()] {
                while (soaking) {
                    const auto answer = master->read(0, 3);
                    if (answer)
                        ++values;
                    else if (answer.error() == EMBXILADD)
                        ++device_failures;
                    else
                        ++other;
                }
            });
        // Also when a flap fails: the askers must end before they are joined.
        struct StopAsking {
            std::atomic<bool>& soaking;
            ~StopAsking() { soaking = false; }
        } stop_asking{soaking};
        const auto end = Clock::now() + soak;
        for (int flap = 0; Clock::now() < end; ++flap) {
            std::this_thread::sleep_for(300ms);
            if (flap % 2 == 0) {
                network_->power_off();
                std::this_thread::sleep_for(200ms);
                network_->power_on();
            } else {
                network_->crash_and_restart();
            }
        }
    }
    std::cout << values << " requests answered with values, " << device_failures << " with 0x02\n";
    EXPECT_EQ(other, 0);
    EXPECT_GT(values, 0);
    for (auto& master : masters_) EXPECT_TRUE(master->read(0, 3).has_value());
    EXPECT_TRUE(eventually([&] { return idle_now() && idle == resting; }, 60s))
        << "idle " << resting.descriptors << " descriptors, " << resting.threads << " threads; now "
        << idle.descriptors << " descriptors (" << idle.sockets << " sockets), " << idle.threads
        << " threads";
    const std::size_t before = stored_rows();
    EXPECT_TRUE(eventually([&] { return stored_rows() > before; })) << gateway_->err();
}

}  // namespace
