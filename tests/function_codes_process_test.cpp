// Every public function code through the built binary: an RTU master on a virtual serial line,
// the gateway, and a pymodbus device on loopback that serves coils, discrete inputs, input
// registers, the combined and mask writes and device identification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "modbus/crc16.hpp"
#include "support/gateway_process.hpp"
#include "support/hex_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::testing::db_settings;
using tarn_wick::testing::rtu_server;
using tarn_wick::testing::tcp_client;
using Bytes = std::vector<std::uint8_t>;

using tarn_wick::testing::hex;

Bytes rtu_frame(std::uint8_t unit, const Bytes& pdu) {
    Bytes frame(1 + pdu.size());
    frame[0] = unit;
    std::copy(pdu.begin(), pdu.end(), frame.begin() + 1);
    tarn_wick::modbus::append_crc(frame);
    return frame;
}

// The pymodbus device of tools/pymodbus_device, on a port it chose itself.
class PymodbusDevice {
  public:
    PymodbusDevice()
        : process_("/usr/bin/python3",
                   {TARN_WICK_SOURCE_DIR "/tools/pymodbus_device/modbus_tcp_device.py"}) {
        // Importing pymodbus takes seconds on a loaded machine.
        if (!process_.wait_for_out("\n", 120s))
            throw std::runtime_error("the pymodbus device did not start: " + process_.err());
        std::istringstream ready(process_.out());
        std::string word;
        ready >> word >> port_;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    ChildProcess process_;
    int port_ = 0;
};

// A master that sends raw frames of any function code and reads back as many bytes as the
// answer it expects has, within a time bound.
class RawRtuMaster {
  public:
    explicit RawRtuMaster(const std::filesystem::path& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + device.string());
        termios raw{};
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ~RawRtuMaster() { ::close(fd_); }

    Bytes ask(const Bytes& frame, std::size_t answer_size) {
        if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return {};
        Bytes answer;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (answer.size() < answer_size && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            std::uint8_t buffer[300];
            const ssize_t got = ::read(fd_, buffer, answer_size - answer.size());
            if (got > 0) answer.insert(answer.end(), buffer, buffer + got);
        }
        return answer;
    }

  private:
    int fd_;
};

class FunctionCodesProcess : public ::testing::Test {
  protected:
    std::filesystem::path write_config(const std::string& text) {
        const auto path = dir_.path() / "config.toml";
        std::ofstream(path) << text;
        return path;
    }

    tarn_wick::harness::TempDir dir_;
    PymodbusDevice device_;
};

TEST_F(FunctionCodesProcess, EachCodeIsAnsweredAsTheDeviceAnsweredItAndTheDefaultLineRefusesThem) {
    VirtualSerialPair every_code(dir_.path(), "all");
    VirtualSerialPair by_default(dir_.path(), "default");
    ChildProcess gateway(
        TARN_WICK_BINARY,
        {"-c",
         write_config(tcp_client(device_.host()) + "gateway_exceptions = true\n" +
                      rtu_server("all", every_code.gateway_side(), 1) + "functions = \"all\"\n" +
                      rtu_server("default", by_default.gateway_side(), 1) +
                      db_settings(dir_.path() / "registers.db", "[]"))
             .string()});
    ASSERT_TRUE(gateway.wait_for_out("Starting up server...\n", 30s, 2))
        << gateway.out() << gateway.err();

    // The device's data: coil N on when N % 3 == 0, input N when N is odd, holding register N
    // 0x1000 + N, input register N 0x2000 + N.
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"01 00 00 00 0A", "01 02 49 02"},
        {"02 00 00 00 0A", "02 02 AA 02"},
        {"04 00 08 00 02", "04 04 20 08 20 09"},
        {"05 00 03 FF 00", "05 00 03 FF 00"},
        {"0F 00 00 00 03 01 01", "0F 00 00 00 03"},
        {"16 00 05 FF FF 00 00", "16 00 05 FF FF 00 00"},
        {"17 00 03 00 02 00 0A 00 01 02 10 0A", "17 04 10 03 10 04"},
        {"2B 0E 01 00",
         "2B 0E 01 83 00 00 03 00 0F 74 61 72 6E 2D 77 69 63 6B 20 74 65 73 74 73 01 02 54 57 "
         "02 03 31 2E 30"},
        // A code the device does not know: its exception comes back as it sent it.
        {"41 01", "C1 01"},
        {"03 00 04 00 01", "03 02 10 04"},
    };
    RawRtuMaster master(every_code.master_side());
    for (const auto& c : cases) {
        const Bytes expected = rtu_frame(1, hex(c.answer));
        EXPECT_EQ(master.ask(rtu_frame(1, hex(c.request)), expected.size()), expected) << c.request;
    }

    // Without the key a line answers as it always has: 0x04 is refused, 0x03 performed.
    RawRtuMaster old_master(by_default.master_side());
    const Bytes refused = rtu_frame(1, hex("84 01"));
    EXPECT_EQ(old_master.ask(rtu_frame(1, hex("04 00 08 00 02")), refused.size()), refused);
    const Bytes read = rtu_frame(1, hex("03 02 10 04"));
    EXPECT_EQ(old_master.ask(rtu_frame(1, hex("03 00 04 00 01")), read.size()), read);
}

// On a shared bus a broadcast write is performed upstream and never answered, and any other
// broadcast is dropped. The answer read after each is exactly its own request's: a stray answer
// to the broadcast would come first.
TEST_F(FunctionCodesProcess, ASilentLinePerformsBroadcastWritesUnansweredAndDropsOtherBroadcasts) {
    VirtualSerialPair bus(dir_.path(), "bus");
    ChildProcess gateway(
        TARN_WICK_BINARY,
        {"-c", write_config(tcp_client(device_.host()) + rtu_server("bus", bus.gateway_side(), 1) +
                            "functions = \"all\"\nother_units = \"silent\"\n" +
                            db_settings(dir_.path() / "registers.db", "[]"))
                   .string()});
    ASSERT_TRUE(gateway.wait_for_out("Starting up server...\n", 30s))
        << gateway.out() << gateway.err();

    const struct {
        const char* broadcast;
        const char* request;
        const char* answer;  // of `request`, after the broadcast
    } cases[] = {
        {"05 00 04 FF 00", "01 00 04 00 01", "01 01 01"},        // coil 4 was off
        {"06 00 08 12 34", "03 00 08 00 01", "03 02 12 34"},     // register 8 held 0x1008
        {"0F 00 0A 00 02 01 03", "01 00 0A 00 02", "01 01 03"},  // coils 10 and 11 were off
        {"10 00 0C 00 01 02 AB CD", "03 00 0C 00 01", "03 02 AB CD"},
        {"16 00 07 00 00 00 FF", "03 00 07 00 01", "03 02 00 FF"},  // register 7 held 0x1007
        {"01 00 14 00 08", "01 00 14 00 08", "01 01 92"},           // reads are dropped
        {"04 00 08 00 02", "04 00 08 00 02", "04 04 20 08 20 09"},
        {"2B 0E 01 00", "03 00 04 00 01", "03 02 10 04"},
    };
    RawRtuMaster master(bus.master_side());
    for (const auto& c : cases) {
        const Bytes expected = rtu_frame(1, hex(c.answer));
        const Bytes broadcast = rtu_frame(0, hex(c.broadcast));
        EXPECT_EQ(master.ask(broadcast, 0), Bytes{}) << c.broadcast;
        EXPECT_EQ(master.ask(rtu_frame(1, hex(c.request)), expected.size()), expected)
            << c.broadcast;
    }
}

}  // namespace
