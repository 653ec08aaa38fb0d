// How soon the gateway answers on a shared bus right after another slave has answered. Three
// drops joined at 19200 baud wire timing (harness/bus_relay): a libmodbus master, the built
// tarn-wick (-q) as unit 1 with `other_units = "silent"` in front of a simulated Modbus TCP device
// on loopback, and a second slave as unit 2 (harness/bus_slave). Each round the master sends unit
// 2 a 0x03 read or a 0x10 write of 3 registers at 0x1450 (its answer: 02 10 14 50 00 03 85 da),
// then reads 2 registers of unit 1; the figure is that read's time from the call to its answer.
//   shared_bus_bench [rounds]     (default 100 of each kind)

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/bus_relay.hpp"
#include "harness/bus_slave.hpp"
#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarn_wick;
constexpr std::uint32_t baud_rate = 19200;

std::string config(const sim::TcpDevice& device, const std::string& line,
                   const harness::TempDir& dir) {
    return "[client]\nclient_type = \"ModbusTCP\"\nhost = \"" + device.host() +
           "\"\nport = 502\nunit_id = 1\n[[servers]]\nserver = \"bus\"\nserver_type = "
           "\"ModbusRTU\"\nport = \"" +
           line + "\"\nbaudrate = " + std::to_string(baud_rate) +
           "\nid = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\nother_units = \"silent\"\n"
           "[db_settings]\ndb_type = \"sqlite\"\nfilename = \"" +
           (dir.path() / "bench.db").string() + "\"\nregisters = []\ninterval = 1\n";
}

class Master {
  public:
    explicit Master(const std::string& path)
        : ctx_(modbus_new_rtu(path.c_str(), static_cast<int>(baud_rate), 'N', 8, 1)) {
        if (ctx_ == nullptr || modbus_connect(ctx_) != 0)
            throw std::runtime_error("cannot open " + path);
        modbus_set_response_timeout(ctx_, 2, 0);
    }
    ~Master() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    void ask_unit_2(bool write) {
        modbus_set_slave(ctx_, 2);
        std::uint16_t values[3] = {1, 2, 3};
        const int done = write ? modbus_write_registers(ctx_, 0x1450, 3, values)
                               : modbus_read_registers(ctx_, 0x1450, 3, values);
        if (done != 3) throw std::runtime_error(std::string("unit 2: ") + modbus_strerror(errno));
    }

    // The time unit 1 took to answer a read of 2 registers.
    double read_unit_1_ms() {
        modbus_set_slave(ctx_, 1);
        std::uint16_t values[2];
        const auto start = Clock::now();
        if (modbus_read_registers(ctx_, 0, 2, values) != 2)
            throw std::runtime_error(std::string("unit 1: ") + modbus_strerror(errno));
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

  private:
    modbus_t* ctx_;
};

void report(const char* after, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s %8.1f %8.1f %8.1f\n", after, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    harness::TempDir dir;
    sim::TcpDevice device;
    harness::BusRelay bus(3, baud_rate);
    harness::ChildProcess gateway(
        TARN_WICK_BINARY, {"-q", "-c", dir.write("bus.toml", config(device, bus.drop(1), dir))});
    if (!gateway.wait_for_out("Starting up server...\n", std::chrono::seconds(20)))
        throw std::runtime_error("tarn-wick did not start: " + gateway.err());
    harness::BusSlave second(bus.drop(2), 2);
    Master master(bus.drop(0));
    master.read_unit_1_ms();
    std::vector<double> after_read, after_write;
    for (int round = 0; round < rounds; ++round) {
        master.ask_unit_2(false);
        after_read.push_back(master.read_unit_1_ms());
        master.ask_unit_2(true);
        after_write.push_back(master.read_unit_1_ms());
    }
    std::printf("%d rounds at %u baud, unit 1's read in ms\n%-34s %8s %8s %8s\n", rounds, baud_rate,
                "after unit 2 answered", "median", "p90", "worst");
    report("a 0x03 read", after_read);
    report("a 0x10 write", after_write);
}
