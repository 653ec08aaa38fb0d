// Routes by unit address through the built gateway: the client and two devices on loopback, each
// holding a value of its own in register 0, two virtual serial lines (unit ids 1 and 2) and a
// real RTU master on each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>

#include "harness/child_process.hpp"
#include "harness/http_client.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/gateway_process.hpp"
#include "support/metrics_samples.hpp"
#include "support/notify_socket.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::sim::TcpDevice;
using tarn_wick::testing::eventually;
using tarn_wick::testing::RtuMaster;

using Values = std::vector<std::uint16_t>;
using Answer = std::expected<Values, int>;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t client_value = 100, meter_value = 200, drive_value = 300;

std::string device_table(const std::string& name, const TcpDevice& device,
                         const std::string& keys) {
    return "[[devices]]\nname = \"" + name + "\"\nhost = \"" + device.host() + "\"\n" + keys;
}

class DeviceRoutes : public ::testing::Test {
  protected:
    DeviceRoutes() {
        client_.set_register(0, client_value);
        meter_.set_register(0, meter_value);
        drive_.set_register(0, drive_value);
    }

    // The gateway with `devices` (its [[devices]] tables and any other), `client_keys` added to
    // [client], and lines "line0" (id 1) and "line1" (id 2); returns once both are served.
    void start_gateway(const std::string& devices, const std::string& client_keys = "") {
        using namespace tarn_wick::testing;
        std::string config = devices + tcp_client(client_.host()) + client_keys;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "line" + std::to_string(i);
            lines_.push_back(std::make_unique<VirtualSerialPair>(temp_.path(), name));
            config += rtu_server(name, lines_.back()->gateway_side(), i + 1);
        }
        config += db_settings(temp_.file("registers.db"), "[]", 1);
        // As systemd starts a Type=notify unit.
        ::setenv("NOTIFY_SOCKET", systemd_.path().c_str(), 1);
        gateway_ = std::make_unique<ChildProcess>(
            TARN_WICK_BINARY, std::vector<std::string>{"-c", temp_.write("config.toml", config)});
        ::unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(gateway_->wait_for_out("Starting up server...\n", 20s, 2))
            << gateway_->out() << gateway_->err();
        for (int i = 0; i < 2; ++i)
            masters_.push_back(std::make_unique<RtuMaster>(lines_[i]->master_side(), i + 1));
    }

    // Register 0 of `unit`, asked on `line`.
    Answer read(std::size_t line, int unit) {
        masters_[line]->set_unit(unit);
        return masters_[line]->read(0, 1);
    }

    struct Timed {
        Answer answer;
        Clock::duration took;  // as the master saw it: from before its request to its answer
    };
    Timed timed_read(std::size_t line, int unit) {
        const auto asked = Clock::now();
        Answer answer = read(line, unit);
        return {std::move(answer), Clock::now() - asked};
    }

    tarn_wick::testing::TempDir temp_;
    tarn_wick::testing::NotifySocket systemd_{temp_.path() / "notify"};
    TcpDevice client_, meter_, drive_;
    std::vector<std::unique_ptr<VirtualSerialPair>> lines_;
    std::unique_ptr<ChildProcess> gateway_;  // ends before the lines
    std::vector<std::unique_ptr<RtuMaster>> masters_;
};

std::string ms(Clock::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

// The meter is routed on every line with the request's own unit going upstream; the drive only
// on line0, with a fixed unit and a kept connection. Every other unit follows `other_units`.
TEST_F(DeviceRoutes, EachUnitIsAnsweredByItsOwnDeviceWithItsOwnUnitSent) {
    start_gateway(device_table("meter", meter_, "units = [5]\n") +
                  device_table("drive", drive_,
                               "units = [6, 7]\nlines = [\"line0\"]\nupstream_unit = 9\n"
                               "connection = \"per-line\"\n"));
    const struct {
        std::size_t line;
        int unit;
        Answer answer;
    } cases[] = {
        {0, 1, Values{client_value}},       {0, 5, Values{meter_value}},
        {0, 6, Values{drive_value}},        {0, 7, Values{drive_value}},
        {0, 8, std::unexpected(EMBXILFUN)}, {1, 2, Values{client_value}},
        {1, 5, Values{meter_value}},        {1, 6, std::unexpected(EMBXILFUN)},
        {1, 1, std::unexpected(EMBXILFUN)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.line, c.unit), c.answer) << "line" << c.line << ", unit " << c.unit;
    masters_[0]->set_unit(6);
    EXPECT_EQ(masters_[0]->write(1, 42), 0);
    EXPECT_EQ(drive_.get_register(1), 42);
    EXPECT_EQ(meter_.get_register(1), 0);
    EXPECT_EQ(client_.get_register(1), 0);
    EXPECT_EQ(meter_.unit_ids_seen(), (std::vector<std::uint8_t>{5, 5}));
    EXPECT_EQ(drive_.unit_ids_seen(), (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(client_.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255}));
    EXPECT_EQ(drive_.connections_accepted(), 1u) << "one kept connection for line0";
    EXPECT_EQ(gateway_->err(), "");
}

// The devices' `connection`, and the client's (empty: the default).
struct Connections {
    const char* devices;
    const char* client;
};

class ADeadDevice : public DeviceRoutes, public ::testing::WithParamInterface<Connections> {};

// The last: lines whose client connection is kept but whose meter takes a new connection for
// each request, so that a request for it blocks the line's thread.
INSTANTIATE_TEST_SUITE_P(Modes, ADeadDevice,
                         ::testing::Values(Connections{"per-request", ""},
                                           Connections{"per-line", ""}, Connections{"shared", ""},
                                           Connections{"per-request", "per-line"}),
                         [](const auto& info) {
                             std::string name = info.param.devices;
                             if (*info.param.client != '\0')
                                 name += std::string("BesideA") + info.param.client + "Client";
                             std::erase(name, '-');
                             return name;
                         });

// The meter takes connections and never answers. While a request waits for it on one line, the
// drive and the client answer the other line as usual, and once it has failed, the same line;
// each request for the meter fails by its own limit, measured from the master, which can only
// overstate the gateway's time.
TEST_P(ADeadDevice, CostsOnlyItsOwnRequestsEachWithinItsLimit) {
    // The six reads of the other units must fit in the meter's limit even where a new
    // connection and thread per request take 600 ms (a sanitized build on a loaded machine).
    constexpr auto limit = 3000ms;
    constexpr auto margin = 1000ms;  // the relays, the master and a loaded machine
    constexpr auto usual = 1000ms;   // far below the limit: no wait for the meter in it
    meter_.answer_after(1h);
    const std::string mode = GetParam().devices;
    const std::string client = GetParam().client;
    start_gateway(device_table("meter", meter_,
                               "units = [5]\nresponse_timeout_ms = 3000\ngateway_exceptions = "
                               "true\nconnection = \"" +
                                   mode + "\"\n") +
                      device_table("drive", drive_, "units = [6]\nconnection = \"" + mode + "\"\n"),
                  client.empty() ? "" : "connection = \"" + client + "\"\n");
    auto waiting = std::async(std::launch::async, [&] { return timed_read(0, 5); });
    ASSERT_TRUE(eventually([&] { return meter_.unit_ids_seen().size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        for (const auto& [unit, value] : {std::pair{6, drive_value}, std::pair{2, client_value}}) {
            const Timed other = timed_read(1, unit);
            EXPECT_EQ(other.answer, Values{value}) << "unit " << unit;
            EXPECT_LT(other.took, usual) << "unit " << unit << ": " << ms(other.took);
        }
    }
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the meter was not waited for";
    const Timed dead = waiting.get();
    EXPECT_EQ(dead.answer, std::unexpected(EMBXGTAR));
    EXPECT_LT(dead.took, limit + margin) << ms(dead.took);
    for (std::size_t line = 0; line < 2; ++line) {
        const Timed again = timed_read(line, 5);
        EXPECT_EQ(again.answer, std::unexpected(EMBXGTAR)) << "line" << line;
        EXPECT_LT(again.took, limit + margin) << "line" << line << ": " << ms(again.took);
        const Timed after = timed_read(line, 6);
        EXPECT_EQ(after.answer, Values{drive_value}) << "line" << line;
        EXPECT_LT(after.took, usual) << "line" << line << ": " << ms(after.took);
    }
    EXPECT_TRUE(gateway_->running());
}

// The port that the start line names.
std::uint16_t metrics_port(const ChildProcess& gateway) {
    const std::string out = gateway.out();
    const std::string start = "Metrics and status page on http://127.0.0.1:";
    const auto at = out.find(start);
    return at == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::atoi(out.c_str() + at + start.size()));
}

// Each device's exchanges under its name, there from the start; the requests each device failed
// in the service status.
TEST_F(DeviceRoutes, CountsEachDeviceUnderItsNameInTheMetricsAndTheStatus) {
    const auto gone = tarn_wick::testing::unreachable_host();
    start_gateway(device_table("meter", meter_, "units = [5]\n") +
                  "[[devices]]\nname = \"gone\"\nhost = \"" + gone.host() + "\"\nunits = [6]\n" +
                  "[metrics]\nlisten = \"127.0.0.1:0\"\n");
    const auto ready = systemd_.receive_holding("READY=1", 20s);
    ASSERT_TRUE(ready) << gateway_->out();
    EXPECT_THAT(*ready, ::testing::HasSubstr("; device meter: 0 upstream failures; device gone: 0 "
                                             "upstream failures; logger: "));
    const std::uint16_t port = metrics_port(*gateway_);
    ASSERT_NE(port, 0) << gateway_->out();
    const auto series = [](const char* result, const char* upstream) {
        return std::string("tarn_wick_upstream_exchanges_total{upstream=\"") + upstream +
               "\",result=\"" + result + "\"}";
    };
    const std::string before = tarn_wick::harness::http_get(port, "/metrics").body;
    for (const char* upstream : {"client", "meter", "gone"})
        EXPECT_EQ(tarn_wick::testing::sample_in(before, series("ok", upstream)), 0) << upstream;

    EXPECT_EQ(read(0, 5), Values{meter_value});
    EXPECT_EQ(read(1, 6), std::unexpected(EMBXILADD));
    const std::string after = tarn_wick::harness::http_get(port, "/metrics").body;
    EXPECT_EQ(tarn_wick::testing::sample_in(after, series("ok", "meter")), 1);
    EXPECT_EQ(tarn_wick::testing::sample_in(after, series("refused", "gone")), 1);
    EXPECT_EQ(tarn_wick::testing::sample_in(after, series("ok", "client")), 0);
    EXPECT_TRUE(systemd_.receive_holding(
        "line1: 1 requests, 0 data, 1 exceptions, 1 upstream failures, 0 bytes dropped; device "
        "meter: 0 upstream failures; device gone: 1 upstream failures;",
        20s));
}

}  // namespace
