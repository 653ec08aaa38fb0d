// End-to-end figures of the forwarding path. The built tarn-wick runs as a process on a virtual
// serial line (socat); an RTU master sends N 0x03 reads through it to a simulated Modbus TCP
// device on loopback. Side by side, the same N reads go straight to the device over TCP with a
// new connection each: the floor for a gateway that connects once per request.
//   gateway_e2e_bench [N]     (default 2000)

#include <modbus/modbus.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRegisters = 10;

struct Figures {
    double median_us = 0, p99_us = 0, per_second = 0;
};

// Runs `request` `count` times; throws at the first failure.
Figures measure(int count, const std::function<bool()>& request) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto before = Clock::now();
        if (!request())
            throw std::runtime_error(std::string("request failed: ") + modbus_strerror(errno));
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const auto p99 = static_cast<std::size_t>(0.99 * static_cast<double>(latencies.size()));
    return {latencies[latencies.size() / 2], latencies[std::min(p99, latencies.size() - 1)],
            count / seconds};
}

std::string config_for(const tarn_wick::sim::TcpDevice& device, const std::filesystem::path& line,
                       const std::filesystem::path& database) {
    return "[client]\nclient_type = \"ModbusTCP\"\nhost = \"" + device.host() +
           "\"\nport = " + std::to_string(device.port()) +
           "\nunit_id = 1\n\n[[servers]]\nserver = \"bench\"\nserver_type = \"ModbusRTU\"\nport = "
           "\"" +
           line.string() +
           "\"\nbaudrate = 115200\nid = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n\n"
           "[db_settings]\ndb_type = \"sqlite\"\nfilename = \"" +
           database.string() + "\"\nregisters = []\ninterval = 1\n";
}

std::string peak_rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return line.substr(line.find_first_not_of(" \t", 6));
    return "unknown";
}

void print(const char* path, const Figures& f) {
    std::printf("%-28s %10.0f us %10.0f us %10.0f\n", path, f.median_us, f.p99_us, f.per_second);
}

// A fresh folder for the run's configuration and database, removed at the end.
struct TempDir {
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarn-wick-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

int run(int count) {
    const TempDir temp;
    const std::filesystem::path& dir = temp.path;
    tarn_wick::sim::TcpDevice device;
    for (std::uint16_t r = 0; r < kRegisters; ++r)
        device.set_register(r, static_cast<std::uint16_t>(1000 + r));

    tarn_wick::harness::VirtualSerialPair line(dir, "bench");
    std::ofstream(dir / "config.toml") << config_for(device, line.gateway_side(), dir / "bench.db");
    tarn_wick::harness::ChildProcess gateway(TARN_WICK_BINARY,
                                             {"-c", (dir / "config.toml").string()});
    if (!gateway.wait_for_out("Starting up server...\n", std::chrono::seconds(20)))
        throw std::runtime_error("the gateway did not start: " + gateway.err());

    modbus_t* rtu = modbus_new_rtu(line.master_side().c_str(), 115200, 'N', 8, 1);
    if (rtu == nullptr || modbus_connect(rtu) != 0)
        throw std::runtime_error("cannot open the master side");
    modbus_set_slave(rtu, 1);
    modbus_set_response_timeout(rtu, 5, 0);
    std::uint16_t values[kRegisters];
    const auto through_gateway = [&] {
        return modbus_read_registers(rtu, 0, kRegisters, values) == kRegisters;
    };
    const auto direct = [&] {
        modbus_t* tcp = modbus_new_tcp("127.0.0.1", device.port());
        modbus_set_slave(tcp, 255);
        const bool ok = modbus_connect(tcp) == 0 &&
                        modbus_read_registers(tcp, 0, kRegisters, values) == kRegisters;
        modbus_close(tcp);
        modbus_free(tcp);
        return ok;
    };

    measure(std::max(1, count / 20), through_gateway);  // warm up both paths
    measure(std::max(1, count / 20), direct);
    const Figures gateway_figures = measure(count, through_gateway);
    const Figures direct_figures = measure(count, direct);
    modbus_close(rtu);
    modbus_free(rtu);

    std::printf("%d reads of %d holding registers (0x03), one after another\n", count, kRegisters);
    std::printf("%-28s %13s %13s %10s\n", "path", "median", "p99", "req/s");
    print("RTU master -> tarn-wick", gateway_figures);
    print("direct TCP, new connection", direct_figures);
    std::printf("ratio gateway/direct: median latency x%.2f, p99 x%.2f, throughput x%.2f\n",
                gateway_figures.median_us / direct_figures.median_us,
                gateway_figures.p99_us / direct_figures.p99_us,
                gateway_figures.per_second / direct_figures.per_second);
    std::printf("tarn-wick peak RSS (VmHWM): %s\n", peak_rss(gateway.pid()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: gateway_e2e_bench [N]\n");
        return 2;
    }
    try {
        return run(count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway_e2e_bench: %s\n", e.what());
        return 1;
    }
}
