// The serial endpoint on real pseudo-terminals, with the real forwarding service and a Modbus TCP
// device on loopback; and libmodbus's RTU master talking to it through a socat pty pair.

#include "serial/serial_endpoint.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <span>
#include <stdexcept>
#include <thread>

#include "base/logging.hpp"
#include "config/config_cell.hpp"
#include "harness/bus_relay.hpp"
#include "harness/bus_slave.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "modbus/crc16.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/config_cells.hpp"
#include "support/eventually.hpp"
#include "support/raw_tcp_server.hpp"
#include "support/temp_database.hpp"

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t id = 17;
constexpr int io_wait_ms = 10'000;

Bytes frame(Bytes body) {
    modbus::append_crc(body);
    return body;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

SerialLineSettings line_settings(const std::string& device, unsigned stop_bits = 1) {
    return {.device = device,
            .baud_rate = 9600,
            .data_bits = 8,
            .parity = Parity::None,
            .stop_bits = stop_bits};
}

// A pseudo-terminal: the endpoint opens the slave by its path, the test is the master.
class Pty {
  public:
    Pty() {
        char name[128];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        slave_path_ = name;
    }
    ~Pty() {
        close_master();
        ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int slave() const { return slave_; }

    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly `count` bytes, or fewer if they do not come within the bound.
    Bytes receive(std::size_t count) const {
        Bytes bytes(count);
        std::size_t have = 0;
        pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
        while (have < count && ::poll(&ready, 1, io_wait_ms) == 1) {
            const ssize_t n = ::read(master_, bytes.data() + have, count - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        bytes.resize(have);
        return bytes;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

const ConfigCell& upstream_at(const std::string& host) {
    ConfigSet set;
    set.client = ModbusTCPClient{.client_type = "tcp", .host = host, .port = 0, .unit_id = 1};
    return testing::filled_cell(std::move(set));
}

// An endpoint served on its own run-time thread, forwarding to a device on loopback.
class SerialEndpoint : public ::testing::Test {
  protected:
    ~SerialEndpoint() override {
        pty_.close_master();
        if (served_.valid()) served_.wait_for(10s);
        io_.stop();
        if (runner_.joinable()) runner_.join();
    }

    SerialLine open_line(const std::string& path) {
        auto line = open_serial_line(io_.get_executor(), line_settings(path));
        if (!line) throw std::runtime_error("cannot open " + path + ": " + line.error().message());
        return std::move(*line);
    }

    void start(SerialLine line, const std::string& upstream) {
        served_ = asio::co_spawn(
            io_,
            serve_endpoint(std::move(line), ForwardingService(id, upstream_at(upstream)), "ser1"),
            asio::use_future);
        runner_ = std::thread([this] { io_.run(); });
    }

    void serve(const std::string& path) { start(open_line(path), device_.host()); }

    Bytes exchange(const Bytes& request, std::size_t answer_size) {
        pty_.send(request);
        return pty_.receive(answer_size);
    }

    sim::TcpDevice device_;
    Pty pty_;
    asio::io_context io_;
    std::future<std::string> served_;
    std::thread runner_;
};

TEST_F(SerialEndpoint, ReadsAndWritesThroughToTheDevice) {
    serve(pty_.slave_path());
    device_.set_register(0x6B, 0x022B);
    device_.set_register(0x6D, 0x0064);
    EXPECT_EQ(exchange({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}, 11),
              frame({0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));

    EXPECT_EQ(exchange({0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}, 8),
              Bytes({0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}));
    EXPECT_EQ(device_.get_register(1), 3);

    EXPECT_EQ(
        exchange({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}, 8),
        Bytes({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x12, 0x98}));
    EXPECT_EQ(device_.get_register(1), 0x000A);
    EXPECT_EQ(device_.get_register(2), 0x0102);
    EXPECT_THAT(device_.unit_ids_seen(), ::testing::Each(255));
}

TEST_F(SerialEndpoint, RefusesWithoutTouchingTheDevice) {
    serve(pty_.slave_path());
    const struct {
        Bytes request;
        Bytes answer;
    } cases[] = {
        {frame({0x12, 0x03, 0x00, 0x00, 0x00, 0x01}), frame({0x12, 0x83, 0x01})},  // another unit
        {frame({0x00, 0x03, 0x00, 0x00, 0x00, 0x01}),
         frame({0x00, 0x83, 0x01})},  // broadcast address
        {frame({0x11, 0x04, 0x00, 0x08, 0x00, 0x01}),
         frame({0x11, 0x84, 0x01})},                                   // unsupported function
        {frame({0x11, 0x41, 0x01, 0x02}), frame({0x11, 0xC1, 0x01})},  // no known length
        // Fields that contradict each other: the unit check comes first.
        {frame({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x0A}), frame({0x11, 0x90, 0x03})},
        {frame({0x12, 0x10, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x0A}), frame({0x12, 0x90, 0x01})},
        {frame({0x11, 0x03, 0x00, 0x00, 0x00, 0x00}), frame({0x11, 0x83, 0x03})},
        {frame({0x12, 0x03, 0x00, 0x00, 0x00, 0x00}), frame({0x12, 0x83, 0x01})},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request, c.answer.size()), c.answer);
    EXPECT_EQ(device_.connections_accepted(), 0u);
}

TEST_F(SerialEndpoint, AnswersBackToBackRequestsInOrderOneAtATime) {
    serve(pty_.slave_path());
    device_.set_register(5, 1);
    const Bytes damaged = {0x11, 0x03, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00};
    const Bytes read = frame({0x11, 0x03, 0x00, 0x05, 0x00, 0x01});
    const Bytes write = frame({0x11, 0x06, 0x00, 0x05, 0x00, 0x02});
    // The read must be performed and answered before the write that follows it is taken.
    pty_.send(concat(concat(read, write), read));
    EXPECT_EQ(pty_.receive(7), frame({0x11, 0x03, 0x02, 0x00, 0x01}));
    EXPECT_EQ(pty_.receive(8), write);
    EXPECT_EQ(pty_.receive(7), frame({0x11, 0x03, 0x02, 0x00, 0x02}));
    // A damaged frame is not answered; the one behind it is.
    EXPECT_EQ(exchange(concat(damaged, read), 7), frame({0x11, 0x03, 0x02, 0x00, 0x02}));
    EXPECT_EQ(exchange(write, 8), write);
    EXPECT_EQ(device_.unit_ids_seen().size(), 5u);
}

TEST_F(SerialEndpoint, AnswersAFrameThatArrivesInPiecesWithGaps) {
    serve(pty_.slave_path());
    const Bytes write = frame({0x11, 0x10, 0x00, 0x07, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78});
    // Gaps as a USB adapter leaves them: far longer than the inter-frame silence at 9600 baud.
    for (std::size_t at = 0; at < write.size(); at += 5) {
        if (at > 0) std::this_thread::sleep_for(30ms);
        pty_.send(Bytes(write.begin() + at, write.begin() + std::min(at + 5, write.size())));
    }
    EXPECT_EQ(pty_.receive(8), frame({0x11, 0x10, 0x00, 0x07, 0x00, 0x02}));
    EXPECT_EQ(device_.get_register(8), 0x5678);
}

// Records on, so that each end shows its Debug record beside what it writes on standard error.
class SerialEndpointEnd : public SerialEndpoint {
  protected:
    SerialEndpointEnd() { init_logging(LogLevel::Debug); }
    ~SerialEndpointEnd() override { init_logging(LogLevel::Off); }

    std::string end_of_serving() {
        EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(served_.get(), "ser1");
        return ::testing::internal::GetCapturedStderr();
    }
};

// Closed before the first read: a read pending while the master closes may see EIO instead (the
// kernel marks the other side closed before it hangs the line up), which is a receive failure.
TEST_F(SerialEndpointEnd, OtherSideClosingEndsServingWithoutAnErrorLine) {
    SerialLine line = open_line(pty_.slave_path());
    pty_.close_master();
    ::testing::internal::CaptureStderr();
    start(std::move(line), device_.host());
    EXPECT_EQ(end_of_serving(), "[DEBUG tarn_wick] Serial server ser1: end of stream\n");
}

TEST_F(SerialEndpointEnd, FailedWriteEndsServingWithAnErrorLine) {
    std::promise<void> master_gone;
    testing::RawTcpServer upstream(
        [gone = master_gone.get_future().share()](testing::RawConnection& peer) {
            const Bytes request = peer.read_frame();
            gone.wait();
            peer.send(testing::mbap_reply(request, Bytes(request.begin() + 7, request.end())));
        });
    start(open_line(pty_.slave_path()), upstream.host());
    ::testing::internal::CaptureStderr();
    pty_.send(frame({0x11, 0x06, 0x00, 0x01, 0x00, 0x03}));
    ASSERT_TRUE(testing::eventually([&] { return upstream.frames_received().size() == 1; }));
    pty_.close_master();
    master_gone.set_value();
    const std::string line = "Serial server ser1: write failed: Input/output error\n";
    EXPECT_EQ(end_of_serving(), "[DEBUG tarn_wick] " + line + line);
}

TEST(SerialLineSettings, MapsTheRecordExactly) {
    const struct {
        std::uint32_t bytesize;
        std::string parity;
        std::uint32_t stopbits;
        unsigned data_bits;
        Parity expected_parity;
        unsigned stop_bits;
    } cases[] = {
        {8, "None", 1, 8, Parity::None, 1}, {7, "Even", 2, 7, Parity::Even, 2},
        {5, "Odd", 0, 5, Parity::Odd, 1},   {6, "even", 3, 6, Parity::None, 1},
        {9, "odd", 2, 8, Parity::None, 2},  {0, "", 1, 8, Parity::None, 1},
        {4, "EVEN", 1, 8, Parity::None, 1},
    };
    for (const auto& c : cases) {
        const ModbusRTUServer server{.server = "s",
                                     .server_type = "rtu",
                                     .port = "/dev/ttyUSB0",
                                     .baudrate = 19200,
                                     .id = 3,
                                     .stopbits = c.stopbits,
                                     .bytesize = c.bytesize,
                                     .parity = c.parity};
        const SerialLineSettings expected{.device = "/dev/ttyUSB0",
                                          .baud_rate = 19200,
                                          .data_bits = c.data_bits,
                                          .parity = c.expected_parity,
                                          .stop_bits = c.stop_bits};
        EXPECT_EQ(serial_line_settings(server), expected)
            << c.bytesize << " " << c.parity << " " << c.stopbits;
    }
}

// Whether a claim of the line, the way serial programs make one, is refused: the device opened
// anew through `fd` cannot be locked.
bool exclusive(int fd) {
    const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    const bool refused = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return refused;
}

TEST(OpenSerialLine, AppliesTheSettingsAndHoldsTheLineUntilItCloses) {
    Pty pty;
    asio::io_context io;
    auto line = open_serial_line(io.get_executor(), line_settings(pty.slave_path(), 2));
    ASSERT_TRUE(line) << line.error().message();
    const int fd = line->port().native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    termios mode{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &mode), 0);
    EXPECT_EQ(::cfgetospeed(&mode), B9600);
    EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(mode.c_cflag & CSTOPB);
    EXPECT_FALSE(mode.c_cflag & CRTSCTS);
    EXPECT_FALSE(mode.c_iflag & (IXON | IXOFF));
    EXPECT_TRUE(exclusive(pty.slave()));
    line = std::unexpected(std::error_code{});
    EXPECT_FALSE(exclusive(pty.slave()));
}

TEST(OpenSerialLine, RefusesAMissingDevice) {
    asio::io_context io;
    auto line = open_serial_line(io.get_executor(), line_settings("/dev/tarn-wick-no-such-line"));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), std::errc::no_such_file_or_directory);
}

// Root overrides exclusive use, so the refusal is shown by an unprivileged child process.
TEST(OpenSerialLine, RefusesALineHeldExclusivelyUntilItIsReleased) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the device's thread may be running
    Pty pty;
    constexpr uid_t nobody = 65534;
    EXPECT_EXIT(
        {
            if (::fchown(pty.slave(), nobody, nobody) != 0 || ::setgid(nobody) != 0 ||
                ::setuid(nobody) != 0) {
                std::_Exit(2);
            }
            asio::io_context io;
            auto first = open_serial_line(io.get_executor(), line_settings(pty.slave_path()));
            auto second = open_serial_line(io.get_executor(), line_settings(pty.slave_path()));
            const bool refused =
                first && !second && second.error() == std::errc::device_or_resource_busy;
            first = std::unexpected(std::error_code{});
            auto third = open_serial_line(io.get_executor(), line_settings(pty.slave_path()));
            std::_Exit(refused && third ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SerialEndpoint, ServesLibmodbusRtuMasterThroughSocat) {
    const testing::TempDir folder;
    harness::VirtualSerialPair cable(folder.path(), "ser1");
    serve(cable.gateway_side());

    modbus_t* master = modbus_new_rtu(cable.master_side().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(master, nullptr);
    modbus_set_slave(master, id);
    modbus_set_response_timeout(master, 10, 0);
    ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);

    std::vector<std::uint16_t> written(123);
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint16_t>(0x4000 + i);
    EXPECT_EQ(modbus_write_registers(master, 200, 123, written.data()), 123)
        << modbus_strerror(errno);
    EXPECT_EQ(modbus_write_register(master, 199, 0xBEEF), 1) << modbus_strerror(errno);
    std::vector<std::uint16_t> read(125);
    ASSERT_EQ(modbus_read_registers(master, 199, 125, read.data()), 125) << modbus_strerror(errno);
    EXPECT_EQ(read[0], 0xBEEF);
    EXPECT_EQ(std::vector<std::uint16_t>(read.begin() + 1, read.begin() + 124), written);
    EXPECT_EQ(device_.get_register(322), 0x4000 + 122);

    modbus_set_slave(master, id + 1);
    EXPECT_EQ(modbus_read_registers(master, 0, 1, read.data()), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    modbus_close(master);
    modbus_free(master);
    // Unplugged while served: the loop ends (at the end of the stream or with an I/O error).
    cable.unplug();
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(served_.get(), "ser1");
}

// A master, the gateway as unit 1 (silent for other units) and a second slave as unit 2 on one
// line; unit 1's registers N hold 0x1000 + N.
class SharedBus : public ::testing::Test {
  protected:
    explicit SharedBus(std::uint32_t baud_rate = 9600) : baud_rate_(baud_rate) {
        for (std::uint16_t address = 0; address < 8; ++address)
            device_.set_register(address, static_cast<std::uint16_t>(0x1000 + address));
        SerialLineSettings settings = line_settings(bus_.drop(1));
        settings.baud_rate = baud_rate;
        auto line = open_serial_line(io_.get_executor(), settings);
        if (!line) throw std::runtime_error("cannot open the bus: " + line.error().message());
        served_ = asio::co_spawn(
            io_,
            serve_endpoint(std::move(*line),
                           ForwardingService({1, OtherUnits::silent}, upstream_at(device_.host())),
                           "bus"),
            asio::use_future);
        runner_ = std::thread([this] { io_.run(); });
    }
    ~SharedBus() override {
        if (master_ != nullptr) {
            modbus_close(master_);
            modbus_free(master_);
        }
        io_.stop();
        runner_.join();
    }

    // The master on drop 0, giving up on an answer after `timeout`.
    modbus_t* open_master(std::chrono::microseconds timeout) {
        master_ = modbus_new_rtu(bus_.drop(0).c_str(), static_cast<int>(baud_rate_), 'N', 8, 1);
        if (master_ == nullptr) throw std::runtime_error("cannot make the master");
        modbus_set_response_timeout(master_,
                                    static_cast<std::uint32_t>(timeout.count() / 1'000'000),
                                    static_cast<std::uint32_t>(timeout.count() % 1'000'000));
        if (modbus_connect(master_) != 0)
            throw std::runtime_error(std::string("cannot open the master's drop: ") +
                                     modbus_strerror(errno));
        return master_;
    }

    std::uint32_t baud_rate_;
    sim::TcpDevice device_;
    harness::BusRelay bus_{3};
    asio::io_context io_;
    std::future<std::string> served_;
    std::thread runner_;
    harness::BusSlave second_{bus_.drop(2), 2};
    modbus_t* master_ = nullptr;
};

// Silent for other units, the gateway leaves unit 2's requests (and broadcasts) to others, so
// that every answer the master reads is the right one and none collides with another.
TEST_F(SharedBus, SilentGatewayAndASecondSlaveAnswerTheirOwnRequestsOnly) {
    modbus_t* master = open_master(5s);
    for (int round = 0; round < 20; ++round) {
        for (const int unit : {1, 2}) {
            const int address = round % 6;
            std::uint16_t values[2] = {};
            modbus_set_slave(master, unit);
            ASSERT_EQ(modbus_read_registers(master, address, 2, values), 2)
                << "round " << round << ", unit " << unit << ": " << modbus_strerror(errno);
            const int base = unit == 1 ? 0x1000 : 0x2000;
            EXPECT_EQ(values[0], base + address) << "round " << round << ", unit " << unit;
            EXPECT_EQ(values[1], base + address + 1) << "round " << round << ", unit " << unit;
        }
    }
    // A broadcast write is performed by the gateway and answered by nobody: the next answer the
    // master reads is its own.
    const std::uint8_t broadcast_write[] = {0x00, 0x06, 0x00, 0x07, 0x0B, 0xCD};
    ASSERT_EQ(modbus_send_raw_request(master, broadcast_write, sizeof broadcast_write), 8);
    ASSERT_TRUE(testing::eventually([&] { return device_.get_register(7) == 0x0BCD; }));
    std::uint16_t value = 0;
    modbus_set_slave(master, 2);
    ASSERT_EQ(modbus_read_registers(master, 7, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x2007);
    modbus_set_slave(master, 1);
    ASSERT_EQ(modbus_read_registers(master, 7, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x0BCD);
}

// The same bus at 110 baud, where a piece of a frame is given up after 1.4 s of silence (four
// inter-frame silences of 350 ms) instead of 250 ms: a master that asks again after 1 s keeps the
// line from falling that silent as one that asks again after 200 ms does at 9600 baud, with a
// margin for the slow answers of a loaded machine.
class SlowSharedBus : public SharedBus {
  protected:
    SlowSharedBus() : SharedBus(110) {}
};

// Unit 2's answer to a 0x10 write, 02 10 14 50 00 03 85 da, begins like a 0x10 request whose
// byte count (0x85, the CRC's low byte) promises 142 bytes. It is a whole frame: the gateway
// leaves it at that and answers unit 1's next read at once, not after the silence that gives up
// a piece of a frame. The master asks again on the same port when no answer came, so an answer
// held back would also come as the answer to a later request. (A loaded machine can be that slow
// too: each round reads another count than the round before, so that the master itself refuses
// an answer to the last round's read.)
TEST_F(SlowSharedBus, AnotherSlavesWriteAnswerNeverDeafensTheLine) {
    modbus_t* master = open_master(1s);
    constexpr int rounds = 12, tries = 5;
    // Each try, after a failed one: what a stale answer left behind is dropped.
    auto tried = [&](auto exchange) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (attempt > 0) modbus_flush(master);
            if (exchange()) return attempt;
        }
        return tries;
    };
    int answered_at_once = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::uint16_t written[3] = {1, 2, 3};
        modbus_set_slave(master, 2);
        ASSERT_LT(tried([&] { return modbus_write_registers(master, 0x1450, 3, written) == 3; }),
                  tries)
            << "round " << round << ": " << modbus_strerror(errno);
        const int address = round % 5, count = 1 + round % 3;
        std::uint16_t values[3] = {};
        modbus_set_slave(master, 1);
        const int failed =
            tried([&] { return modbus_read_registers(master, address, count, values) == count; });
        ASSERT_LT(failed, tries) << "round " << round << ": " << modbus_strerror(errno);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(values[i], 0x1000 + address + i) << "round " << round << ", register " << i;
        if (failed == 0) ++answered_at_once;
    }
    // Within the master's 1 s on the first try, bar a few stalls of a loaded machine.
    EXPECT_GE(answered_at_once, rounds / 2);
}

}  // namespace
}  // namespace tarn_wick
