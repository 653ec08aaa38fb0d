// RS-485 lines: the keys that describe them, the kernel's RS-485 mode, a line that hears its own
// answers, and answers held back for a master that turns the line around slowly. The built
// binary serves pseudo-terminals; a relay makes the line that hears itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <variant>

#include "config/reader.hpp"
#include "config/report.hpp"
#include "harness/child_process.hpp"
#include "harness/echo_relay.hpp"
#include "harness/http_client.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "modbus/crc16.hpp"
#include "serial/serial_line.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/gateway_process.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;
using harness::ChildProcess;
using harness::EchoRelay;
using harness::VirtualSerialPair;
using testing::db_settings;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::rtu_server;
using testing::RtuMaster;
using testing::tcp_client;
using Bytes = std::vector<std::uint8_t>;

// A whole file whose one serial entry also holds `keys`.
std::string file_with(const std::string& keys) {
    return tcp_client("127.0.0.1:502") + rtu_server("line", "/dev/ttyS0") + keys +
           db_settings("registers.db", "[]");
}

struct AcceptedCase {
    std::string keys;
    bool rs485, rts_active_low;
    std::uint32_t before_send, after_send;
    bool echo;
    std::uint32_t reply_delay;
};

TEST(LineKeys, AreOptionalAndTakeTheirWholeRange) {
    const AcceptedCase cases[] = {
        {"", false, false, 0, 0, false, 0},
        {"rs485 = true\n", true, false, 0, 0, false, 0},
        {"rs485 = false\nrs485_rts_active_low = true\n", false, true, 0, 0, false, 0},
        {"rs485_delay_before_send_ms = 0\nrs485_delay_after_send_ms = 1000\n", false, false, 0,
         1000, false, 0},
        {"rs485_delay_before_send_ms = 1000\n", false, false, 1000, 0, false, 0},
        {"echo = true\nreply_delay_ms = 1000\n", false, false, 0, 0, true, 1000},
        {"echo = false\nreply_delay_ms = 0\n", false, false, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        const auto set = read_config(file_with(c.keys), "test.toml");
        ASSERT_TRUE(set) << c.keys << set.error().reason;
        const auto& server = std::get<ModbusRTUServer>(set->servers.at(0));
        EXPECT_EQ(server.rs485, c.rs485) << c.keys;
        EXPECT_EQ(server.rs485_rts_active_low, c.rts_active_low) << c.keys;
        EXPECT_EQ(server.rs485_delay_before_send_ms, c.before_send) << c.keys;
        EXPECT_EQ(server.rs485_delay_after_send_ms, c.after_send) << c.keys;
        EXPECT_EQ(server.echo, c.echo) << c.keys;
        EXPECT_EQ(server.reply_delay_ms, c.reply_delay) << c.keys;
        EXPECT_EQ(server.server, "line");
        EXPECT_EQ(server.baudrate, 19200u);
    }
}

// A table that the required keys make a ModbusRTUServer is one: a wrong value of a line key is
// reported as itself, where it stands, and not as a choice that fits no alternative.
TEST(LineKeys, WrongValuesAreRefusedNamingTheKey) {
    const struct {
        std::string keys;
        std::string reason;
        std::string key;
    } cases[] = {
        {"rs485 = 1\n", "invalid type: integer `1`, expected a boolean for `rs485`", "rs485"},
        {"rs485_rts_active_low = \"true\"\n",
         "invalid type: string \"true\", expected a boolean for `rs485_rts_active_low`",
         "rs485_rts_active_low"},
        {"echo = 0\n", "invalid type: integer `0`, expected a boolean for `echo`", "echo"},
        {"rs485_delay_before_send_ms = -1\n",
         "invalid value: integer `-1`, expected milliseconds from 0 to 1000 for "
         "`rs485_delay_before_send_ms`",
         "rs485_delay_before_send_ms"},
        {"rs485_delay_after_send_ms = 1001\n",
         "invalid value: integer `1001`, expected milliseconds from 0 to 1000 for "
         "`rs485_delay_after_send_ms`",
         "rs485_delay_after_send_ms"},
        {"reply_delay_ms = 2.0\n",
         "invalid type: floating point `2.0`, expected milliseconds from 0 to 1000 for "
         "`reply_delay_ms`",
         "reply_delay_ms"},
        {"reply_delay_ms = \"50\"\n",
         "invalid type: string \"50\", expected milliseconds from 0 to 1000 for `reply_delay_ms`",
         "reply_delay_ms"},
        // The first wrong line key in file order.
        {"echo = 1\nrs485 = 1\n", "invalid type: integer `1`, expected a boolean for `echo`",
         "echo"},
    };
    for (const auto& c : cases) {
        const std::string text = file_with(c.keys);
        const auto set = read_config(text, "test.toml");
        ASSERT_FALSE(set) << c.keys;
        EXPECT_EQ(set.error().reason, c.reason);
        EXPECT_EQ(set.error().key_path, (std::vector<std::string>{"servers", "0", c.key}));
        const std::string first_line = c.keys.substr(0, c.keys.find('\n'));
        EXPECT_THAT(render_report(set.error(), text), HasSubstr(" | " + first_line + "\n"));
    }
}

TEST(LineKeys, DoNotDecideTheChoiceOfServer) {
    // A wrong required key: the table is no ModbusRTUServer, so its line keys are not looked at.
    std::string text = file_with("echo = 1\n");
    text.replace(text.find("\nid = 1\n"), 8, "\nid = 300\n");
    auto set = read_config(text, "test.toml");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().reason, "data did not match any variant of untagged enum ServerCfg");
    // A ModbusTCPServer does not list them, so they are ignored there.
    set = read_config(tcp_client("127.0.0.1:502") +
                          "[[servers]]\nserver = \"t\"\nserver_type = \"TCP\"\nport = 502\n"
                          "unit_id = 1\necho = \"yes\"\nreply_delay_ms = 5000\n" +
                          db_settings("registers.db", "[]"),
                      "test.toml");
    ASSERT_TRUE(set) << set.error().reason;
    EXPECT_TRUE(std::holds_alternative<ModbusTCPServer>(set->servers.at(0)));
}

// No machine here has an RS-485 UART: what the kernel is given is checked as a value.
TEST(KernelRs485, IsBuiltFromTheRecord) {
    const struct {
        bool active_low;
        std::uint32_t before, after;
        std::uint32_t flags;
    } cases[] = {
        {false, 0, 0, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND},
        {true, 0, 0, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND},
        {false, 5, 1000, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND},
        {true, 1000, 0, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND},
    };
    for (const auto& c : cases) {
        ModbusRTUServer server;
        server.rs485 = true;
        server.rs485_rts_active_low = c.active_low;
        server.rs485_delay_before_send_ms = c.before;
        server.rs485_delay_after_send_ms = c.after;
        const auto mode = serial_line_settings(server).rs485;
        ASSERT_TRUE(mode.has_value());
        const serial_rs485 kernel = kernel_rs485(*mode);
        EXPECT_EQ(kernel.flags, c.flags) << c.active_low;
        EXPECT_EQ(kernel.delay_rts_before_send, c.before);
        EXPECT_EQ(kernel.delay_rts_after_send, c.after);
        EXPECT_EQ(kernel.padding[0] | kernel.padding[1] | kernel.padding[2] | kernel.padding[3] |
                      kernel.padding[4],
                  0u);
    }
    // Without `rs485` the other keys change nothing: the device's mode is left as it is.
    ModbusRTUServer plain;
    plain.rs485_rts_active_low = true;
    plain.rs485_delay_before_send_ms = 10;
    EXPECT_EQ(serial_line_settings(plain).rs485, std::nullopt);
}

// The gateway's side of a line, opened by the test as a master that writes raw bytes.
class RawMaster {
  public:
    explicit RawMaster(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        if (fd_ < 0 || ::tcgetattr(fd_, &raw) != 0) throw std::runtime_error("cannot open " + path);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ~RawMaster() { ::close(fd_); }
    RawMaster(const RawMaster&) = delete;
    RawMaster& operator=(const RawMaster&) = delete;

    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Exactly `count` bytes, or fewer if they do not come within 10 seconds.
    Bytes receive(std::size_t count) const {
        Bytes bytes(count);
        std::size_t have = 0;
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        while (have < count && ::poll(&ready, 1, 10'000) == 1) {
            const ssize_t n = ::read(fd_, bytes.data() + have, count - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        bytes.resize(have);
        return bytes;
    }

  private:
    int fd_;
};

class Rs485Line : public ::testing::Test {
  protected:
    Rs485Line() {
        device_.set_register(3, 0x1234);
        device_.set_register(4, 0xFFFF);
    }

    std::string write_config(const std::string& port, const std::string& keys,
                             const std::string& tables = "", int baud_rate = 19200) {
        const auto path = dir_ / "config.toml";
        std::ofstream(path) << tcp_client(device_.host()) +
                                   rtu_server("line1", port, 1, "ModbusRTU", baud_rate) + keys +
                                   db_settings(dir_ / "registers.db", "[]") + tables;
        return path.string();
    }

    // The gateway at Debug, serving `port` once it is up.
    std::unique_ptr<ChildProcess> serve(const std::string& port, const std::string& keys,
                                        int baud_rate = 19200, const std::string& tables = "") {
        auto gateway = std::make_unique<ChildProcess>(
            TARN_WICK_BINARY,
            std::vector<std::string>{"-vvv", "-c", write_config(port, keys, tables, baud_rate)});
        EXPECT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
            << gateway->out() << gateway->err();
        return gateway;
    }

    static bool err_holds(ChildProcess& gateway, const std::string& text) {
        return gateway.wait_for(
            [&](const std::string&, const std::string& err) { return err.contains(text); }, 10s);
    }

    testing::TempDir temp_;
    const std::filesystem::path dir_ = temp_.path();
    sim::TcpDevice device_;
};

TEST_F(Rs485Line, Rs485ModeOnADeviceWithoutItStopsTheProcessWithTheReason) {
    VirtualSerialPair line(dir_, "line1");
    const auto result = testing::run_process(
        TARN_WICK_BINARY, {"-c", write_config(line.gateway_side(), "rs485 = true\n")}, "", 20);
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.err, HasSubstr("Failed to open serial line " + line.gateway_side().string() +
                                      ": RS-485 mode is not supported by the device ("));
    EXPECT_THAT(result.out, Not(HasSubstr("Starting up server...")));
}

TEST_F(Rs485Line, WrongValueStopsTheProcessWithThePositionedReport) {
    const auto result = testing::run_process(
        TARN_WICK_BINARY, {"-c", write_config("/dev/ttyS0", "reply_delay_ms = 1001\n")}, "", 20);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr(" | reply_delay_ms = 1001\n"));
    EXPECT_THAT(result.out,
                HasSubstr("invalid value: integer `1001`, expected milliseconds from 0 to 1000"));
}

TEST_F(Rs485Line, LineThatHearsItselfDropsTheEchoAndNothingElse) {
    EchoRelay relay;
    const auto gateway = serve(relay.gateway_side(), "echo = true\n");
    RtuMaster master(relay.master_side(), 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(master.read(3, 2), (std::vector<std::uint16_t>{0x1234, 0xFFFF})) << i;
    EXPECT_EQ(master.report_server_id(), EMBXILFUN);
    // The last echo is read back before the next request; this one shows that it was.
    ASSERT_EQ(master.read(4, 1), (std::vector<std::uint16_t>{0xFFFF}));
    const std::string err = gateway->err();
    EXPECT_THAT(err, Not(HasSubstr("discarded")));
    EXPECT_THAT(err, Not(HasSubstr("echo")));
    EXPECT_THAT(gateway->out(),
                HasSubstr("Server up: ModbusRTU - Server-name: line1, stop bits: 1, bytesize: 8, "
                          "parity: None\n"));
}

TEST_F(Rs485Line, CollisionIsReportedCountedAndTheNextRequestIsAnswered) {
    EchoRelay relay({.altered_byte = 3});  // the first answer's fourth byte comes back altered
    const auto gateway = serve(relay.gateway_side(), "echo = true\n", 19200,
                               "[metrics]\nlisten = \"127.0.0.1:0\"\n");
    RtuMaster master(relay.master_side(), 1);
    ASSERT_EQ(master.read(3, 2), (std::vector<std::uint16_t>{0x1234, 0xFFFF}));
    // 01 03 04 12 34 ff ff and the CRC; its fourth byte, 12, comes back as ed.
    ASSERT_TRUE(err_holds(*gateway, "line1 damaged echo dropped: heard 01 03 04 ed 34 ff ff "))
        << gateway->err();
    ASSERT_EQ(master.read(3, 1), (std::vector<std::uint16_t>{0x1234}));
    EXPECT_THAT(gateway->err(), Not(HasSubstr("discarded")));
    // The whole damaged echo, and nothing else, counted as dropped.
    const std::string out = gateway->out();
    const std::string start = "Metrics and status page on http://127.0.0.1:";
    ASSERT_THAT(out, HasSubstr(start));
    const auto port =
        static_cast<std::uint16_t>(std::atoi(out.c_str() + out.find(start) + start.size()));
    const std::string metrics = harness::http_get(port, "/metrics").body;
    EXPECT_THAT(
        metrics,
        HasSubstr("\ntarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"echo\"} 9\n"));
    EXPECT_THAT(
        metrics,
        HasSubstr("\ntarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"noise\"} 0\n"));
    EXPECT_THAT(
        metrics,
        HasSubstr("\ntarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"crc\"} 0\n"));
}

TEST_F(Rs485Line, EchoThatNeverComesIsReportedAndTheLineGoesOn) {
    VirtualSerialPair line(dir_, "line1");
    const auto gateway = serve(line.gateway_side(), "echo = true\n");
    RtuMaster master(line.master_side(), 1);
    ASSERT_EQ(master.read(3, 1), (std::vector<std::uint16_t>{0x1234}));
    ASSERT_TRUE(err_holds(*gateway, "line1 echo missing: heard 0 of 7 bytes in time\n"))
        << gateway->err();
    ASSERT_EQ(master.read(4, 1), (std::vector<std::uint16_t>{0xFFFF}));
}

// Without `echo`, the echo of a 0x06 answer is byte for byte its request. It is complete before
// a master could have sent the same bytes (within the answer's time on the wire plus 3.5
// characters of its last byte going out: 421 ms for 8 bytes at 300 baud, which a loaded machine
// keeps to), so it is dropped instead of performed again: each write once, and one Warn.
TEST_F(Rs485Line, LineThatHearsItselfWithoutEchoPerformsEachWriteOnce) {
    EchoRelay relay;
    const auto gateway = serve(relay.gateway_side(), "", 300);
    RawMaster master(relay.master_side());
    constexpr int writes = 12;
    for (std::uint8_t i = 0; i < writes; ++i) {
        Bytes write{0x01, 0x06, 0x00, 0x05, 0x00, i};
        modbus::append_crc(write);
        master.send(write);
        EXPECT_EQ(master.receive(write.size()), write) << "write " << int{i};
    }
    // Behind the last write's echo in the line: once this is answered, that echo was dealt with.
    Bytes read{0x01, 0x03, 0x00, 0x05, 0x00, 0x01};
    modbus::append_crc(read);
    master.send(read);
    Bytes value{0x01, 0x03, 0x02, 0x00, writes - 1};
    modbus::append_crc(value);
    EXPECT_EQ(master.receive(value.size()), value);
    EXPECT_EQ(device_.requests_served(), writes + 1u);
    const std::string err = gateway->err();
    const std::string warning = "[WARN  tarn_wick] line1 hears its own answers";
    EXPECT_THAT(err, HasSubstr(warning + ", which are dropped as they come back: set `echo = true` "
                                         "for this line\n"));
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
    EXPECT_THAT(err, HasSubstr("[DEBUG tarn_wick] line1 discarded 8 bytes: 01 06 00 05 00 00 99 cb "
                               "(our own answer heard back)\n"));
}

// Only a lower bound: the answer may come later on a busy machine, never sooner.
TEST_F(Rs485Line, AnswerIsHeldBackFromTheRequestsLastByte) {
    VirtualSerialPair line(dir_, "line1");
    const auto gateway = serve(line.gateway_side(), "reply_delay_ms = 300\n");
    RawMaster master(line.master_side().string());
    Bytes request{0x01, 0x03, 0x00, 0x03, 0x00, 0x01};
    modbus::append_crc(request);
    Bytes expected{0x01, 0x03, 0x02, 0x12, 0x34};
    modbus::append_crc(expected);
    for (int i = 0; i < 2; ++i) {
        // Taken before the write: the gateway counts from its read of the last byte, which comes
        // later, whereas after the write returns a busy machine may run the gateway first.
        const auto before_write = std::chrono::steady_clock::now();
        master.send(request);
        Bytes answer = master.receive(1);
        const auto first_byte_back = std::chrono::steady_clock::now();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_GE(first_byte_back - before_write, 300ms);
        const Bytes rest = master.receive(6);
        answer.insert(answer.end(), rest.begin(), rest.end());
        EXPECT_EQ(answer, expected);
    }
}

}  // namespace
}  // namespace tarn_wick
