// The built gateway with kept upstream connections: virtual serial lines (socat), a Modbus TCP
// device on loopback (simulated, or a raw peer that serves one client at a time or sits on a
// request), a real RTU master and a real SQLite file.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "modbus/crc16.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/raw_tcp_server.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::eventually;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;
using tarn_wick::testing::RtuMaster;

using Values = std::vector<std::uint16_t>;
const Values right_values{0x1234, 0x1234};  // what RawTcpServer's right answer reads

class KeptConnections : public ::testing::Test {
  protected:
    // The gateway with `client_lines` added to its [client] table, `lines` serial lines (unit 1,
    // `server_lines` added to each) and the logger sampling `registers` every second; returns
    // once every line is served, with a master on each that waits `master_seconds` for an answer.
    void start_gateway(const std::string& host, const std::string& client_lines, int lines,
                       const std::string& registers = "[]", const std::string& server_lines = "",
                       int master_seconds = 10) {
        using namespace tarn_wick::testing;
        std::string config = tcp_client(host) + client_lines;
        for (int i = 0; i < lines; ++i) {
            lines_.push_back(
                std::make_unique<VirtualSerialPair>(temp_.path(), "line" + std::to_string(i)));
            config += rtu_server("line" + std::to_string(i), lines_.back()->gateway_side()) +
                      server_lines;
        }
        exec_sql(database_, register_data_table);
        config += db_settings(database_, registers, 1);
        gateway_ = std::make_unique<ChildProcess>(
            TARN_WICK_BINARY, std::vector<std::string>{"-c", temp_.write("config.toml", config)});
        ASSERT_TRUE(gateway_->wait_for_out("Starting up server...\n", 20s, lines))
            << gateway_->out() << gateway_->err();
        for (const auto& line : lines_)
            masters_.push_back(std::make_unique<RtuMaster>(line->master_side(), 1, master_seconds));
    }

    // Every line asks `count` times at once with the others; true when every answer was right.
    bool every_line_reads(int count, const Values& expected) {
        std::atomic<bool> all_right{true};
        std::vector<std::jthread> asking;
        for (auto& master : masters_)
            asking.emplace_back([&, master = master.get()] {
                for (int i = 0; i < count; ++i)
                    if (master->read(0, 2) != expected) all_right = false;
            });
        asking.clear();
        return all_right;
    }

    std::size_t stored_rows() const { return tarn_wick::testing::register_rows(database_).size(); }

    tarn_wick::testing::TempDir temp_;
    const std::string database_ = temp_.file("registers.db");
    std::vector<std::unique_ptr<VirtualSerialPair>> lines_;
    std::unique_ptr<ChildProcess> gateway_;  // ends before the lines
    std::vector<std::unique_ptr<RtuMaster>> masters_;
};

TEST_F(KeptConnections, PerLineKeepsOneConnectionForEachLineAndOneForTheLogger) {
    tarn_wick::sim::TcpDevice device;
    device.set_register(0, 9);
    start_gateway(device.host(), "connection = \"per-line\"\n", 2, "[0]");
    EXPECT_TRUE(every_line_reads(5, {9, 0}));
    ASSERT_TRUE(eventually([&] { return stored_rows() >= 2; })) << gateway_->err();
    EXPECT_TRUE(every_line_reads(5, {9, 0}));
    EXPECT_EQ(device.connections_accepted(), 3u);
    EXPECT_EQ(device.connections_open(), 3u);
    EXPECT_EQ(gateway_->err(), "");
}

// A gateway of its own in one connection mode, with `lines` lines that have each been served and
// the logger: how many threads it has once every request has been answered.
class ThreadsOfAMode : public KeptConnections {
  public:
    std::size_t count(const tarn_wick::sim::TcpDevice& device, const std::string& client_lines,
                      int lines = 3) {
        start_gateway(device.host(), client_lines, lines);
        if (!every_line_reads(3, {0, 0})) return 0;
        const auto tasks = "/proc/" + std::to_string(gateway_->pid()) + "/task";
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                      std::filesystem::directory_iterator()));
    }
    void TestBody() override {}
};

// A kept connection holds no thread: the lines and the logger await their exchanges on the one
// thread of the run time's context for lines that never block, so the gateway has the same
// threads however many lines it has, one more than without kept connections.
TEST(KeptConnectionThreads, KeptConnectionsAddNoThreads) {
    tarn_wick::sim::TcpDevice device;
    const std::size_t per_request = ThreadsOfAMode().count(device, "");
    ASSERT_GT(per_request, 0u);
    for (const std::string mode : {"per-line", "shared"}) {
        const std::string setting = "connection = \"" + mode + "\"\n";
        EXPECT_EQ(ThreadsOfAMode().count(device, setting, 1), per_request + 1) << mode;
        EXPECT_EQ(ThreadsOfAMode().count(device, setting, 3), per_request + 1) << mode;
    }
}

// The device goes away and a fresh one listens at the same address: the connection kept from
// before is dead, and the next request is answered all the same, on a new connection kept in turn.
TEST_F(KeptConnections, PerLineAnswersTheFirstRequestAfterTheDeviceWasRestarted) {
    auto device = std::make_unique<tarn_wick::sim::TcpDevice>();
    const std::uint16_t port = device->port();
    start_gateway(device->host(), "connection = \"per-line\"\n", 1);
    ASSERT_TRUE(every_line_reads(2, {0, 0}));
    device.reset();
    device = std::make_unique<tarn_wick::sim::TcpDevice>("127.0.0.1", port);
    device->set_register(0, 3);
    EXPECT_TRUE(every_line_reads(3, {3, 0}));
    EXPECT_EQ(device->connections_accepted(), 1u);
    EXPECT_TRUE(gateway_->running());
}

// A device that serves one client at a time: while one connection is open, a second one is
// never served. Both lines and the logger go through the one connection, taking turns.
TEST_F(KeptConnections, SharedCarriesEveryLineAndTheLoggerOnOneConnection) {
    RawTcpServer device(tarn_wick::testing::serve_rightly);
    start_gateway(device.host(), "connection = \"shared\"\n", 2, "[0, 1]");
    EXPECT_TRUE(every_line_reads(10, right_values));
    ASSERT_TRUE(eventually([&] { return stored_rows() >= 4; })) << gateway_->err();
    EXPECT_TRUE(every_line_reads(10, right_values));
    EXPECT_EQ(device.connections_accepted(), 1u);
    EXPECT_EQ(gateway_->err(), "");
}

// A device that sits on the first request: with a time limit, that request is answered 0x0B,
// its connection is closed before the late answer, and the next requests share a fresh one.
TEST_F(KeptConnections, PerLineTimeLimitClosesTheConnectionAndOpensAFreshOne) {
    std::atomic<int> connections{0};
    std::atomic<bool> closed_before_the_late_answer{false};
    RawTcpServer device([&](RawConnection& connection) {
        if (connections++ == 0) {
            const Bytes request = connection.read_frame();
            closed_before_the_late_answer = connection.wait_for_close();
            connection.send(tarn_wick::testing::right_answer(request));
            return;
        }
        tarn_wick::testing::serve_rightly(connection);
    });
    start_gateway(device.host(),
                  "connection = \"per-line\"\nresponse_timeout_ms = 300\ngateway_exceptions = "
                  "true\n",
                  1);
    EXPECT_EQ(masters_[0]->read(0, 2), std::unexpected(EMBXGTAR));
    EXPECT_TRUE(every_line_reads(3, right_values));
    EXPECT_TRUE(closed_before_the_late_answer);
    EXPECT_EQ(device.connections_accepted(), 2u);
}

// A device that takes connections and never answers, two busy lines and the logger on the one
// connection, each request waiting behind those queued before it: every request's time limit
// counts from its arrival, so each master has its 0x0B within the limit, well before its own
// 1 s. Measured by the master, which can only overstate the gateway's time. Once the device
// answers again, no master, its port kept open, takes a late answer for a later request.
TEST_F(KeptConnections, SharedAnswersEveryRequestWithinTheLimitFromItsArrival) {
    constexpr auto limit = 400ms;
    constexpr auto margin = 300ms;  // the relays, the master and a loaded machine
    tarn_wick::sim::TcpDevice device;
    device.set_register(0, 7);
    device.answer_after(1h);
    start_gateway(device.host(),
                  "connection = \"shared\"\nresponse_timeout_ms = 400\ngateway_exceptions = "
                  "true\n",
                  2, "[0, 1]", "", 1);
    struct Asked {
        std::expected<Values, int> answer;
        std::chrono::steady_clock::duration took;
    };
    std::vector<std::vector<Asked>> asked(masters_.size());
    {
        std::vector<std::jthread> asking;
        for (std::size_t m = 0; m < masters_.size(); ++m)
            asking.emplace_back([&, m] {
                for (int i = 0; i < 4; ++i) {
                    const auto sent = std::chrono::steady_clock::now();
                    auto answer = masters_[m]->read(0, 2);
                    asked[m].push_back({answer, std::chrono::steady_clock::now() - sent});
                }
            });
    }
    for (std::size_t m = 0; m < asked.size(); ++m)
        for (const Asked& a : asked[m]) {
            EXPECT_EQ(a.answer, std::unexpected(EMBXGTAR)) << "line " << m;
            EXPECT_LT(a.took, limit + margin)
                << "line " << m << ": "
                << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms";
        }
    device.answer_after(0ms);
    // Once a request sent since is served, no exchange with the frozen device is left queued.
    const std::size_t served = device.requests_served();
    ASSERT_TRUE(eventually([&] { return device.requests_served() > served; }))
        << gateway_->out() << gateway_->err();
    EXPECT_TRUE(every_line_reads(5, {7, 0}));
}

// A frame with its CRC, sent as it is.
Bytes rtu_frame(Bytes bytes) {
    tarn_wick::modbus::append_crc(bytes);
    return bytes;
}

// While the one connection waits for a device that sits on one line's request, the requests
// that the device has no part in are answered on the other line at once, and the line reads on:
// a read for another slave and a broadcast read, both left unanswered on a bus line, then a
// function that the gateway does not perform.
TEST_F(KeptConnections, SharedAnswersWhatNeedsNoDeviceWhileTheConnectionWaits) {
    std::atomic<bool> released{false};
    RawTcpServer device([&](RawConnection& connection) {
        const Bytes request = connection.read_frame();
        if (request.empty() || !eventually([&] { return released.load(); })) return;
        connection.send(tarn_wick::testing::right_answer(request));
        tarn_wick::testing::serve_rightly(connection);
    });
    start_gateway(device.host(), "connection = \"shared\"\n", 2, "[]", "other_units = \"silent\"\n",
                  5);
    auto held = std::async(std::launch::async, [&] { return masters_[0]->read(0, 2); });
    ASSERT_TRUE(eventually([&] { return device.frames_received().size() == 1; }));
    masters_[1]->send_noise(rtu_frame({2, 0x03, 0, 0, 0, 1}));
    masters_[1]->send_noise(rtu_frame({0, 0x03, 0, 0, 0, 1}));
    EXPECT_EQ(masters_[1]->report_server_id(), EMBXILFUN);
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the device was not waited for";
    released = true;
    EXPECT_EQ(held.get(), right_values);
    EXPECT_EQ(device.frames_received().size(), 1u);
}

// A device that keeps the answer of its first connection and sends it, transaction identifier
// and all, as the first answer on every later connection: a converter that mixes up its clients,
// or a device that answered late and twice. That answer is another request's, in every mode.
struct ModeCase {
    const char* name;
    std::string client_lines;
    int failure;  // what the master gets
};
void PrintTo(const ModeCase& mode, std::ostream* out) {
    *out << mode.name;
}

class EveryConnectionMode : public KeptConnections,
                            public ::testing::WithParamInterface<ModeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Modes, EveryConnectionMode,
    ::testing::Values(
        ModeCase{"PerRequest", "", EMBXILADD},
        ModeCase{"PerLine", "connection = \"per-line\"\ngateway_exceptions = true\n", EMBXGTAR},
        ModeCase{"Shared", "connection = \"shared\"\ngateway_exceptions = true\n", EMBXGTAR}),
    [](const auto& info) { return info.param.name; });

TEST_P(EveryConnectionMode, AnAnswerKeptFromAnEarlierConnectionIsNeverTaken) {
    Bytes kept_answer;  // the server's thread alone uses it
    RawTcpServer device([&](RawConnection& connection) {
        const Bytes request = connection.read_frame();
        if (kept_answer.empty()) {
            kept_answer =
                tarn_wick::testing::mbap_reply(request, {0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
            connection.send(kept_answer);
            return;  // and closes
        }
        connection.send(kept_answer);
        tarn_wick::testing::serve_rightly(connection);
    });
    start_gateway(device.host(), GetParam().client_lines, 1);
    EXPECT_EQ(masters_[0]->read(0, 2), (Values{0xDEAD, 0xBEEF}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(masters_[0]->read(0, 2), std::unexpected(GetParam().failure)) << "read " << i;
    EXPECT_EQ(device.connections_accepted(), 4u);
}

}  // namespace
