// What a code passed through as its PDU costs beside one the gateway decodes: 0x04 against 0x03.
// One tarn-wick with `functions = [3, 4]` on an openpty line, in front of a simulated Modbus TCP
// device that serves holding and input registers alike; a master reads 10 registers, 0x03 and
// 0x04 in alternating chunks of 10, so that both meet the machine at the same moments. Each time
// is the master's, from its write to the answer's last byte. Printed per `connection` mode: the
// median and mean of each code, and 0x04's over 0x03's.
//   function_codes_bench [N]     (default 4000 reads per mode, half of each code)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/gateway_run.hpp"
#include "support/process_figures.hpp"
#include "support/pty_master.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using tarn_wick::bench::PtyMaster;
constexpr int kRegisters = 10;
constexpr int kChunk = 10;
constexpr std::uint8_t kCodes[] = {0x03, 0x04};

struct Figures {
    double median_us = 0, mean_us = 0;
};

Figures figures_of(std::vector<Micros> times) {
    std::ranges::sort(times);
    const Micros sum = std::accumulate(times.begin(), times.end(), Micros(0));
    return {times[times.size() / 2].count(), sum.count() / static_cast<double>(times.size())};
}

// `count` reads of each code on `line`, in alternating chunks; the times of each code.
std::vector<std::vector<Micros>> alternate(const PtyMaster& line, int count) {
    std::vector<std::vector<Micros>> times(std::size(kCodes));
    for (int done = 0; done < count; done += kChunk)
        for (std::size_t code = 0; code < std::size(kCodes); ++code)
            for (int i = 0; i < kChunk; ++i) {
                const auto sent = Clock::now();
                const auto answer = line.answer_to_read(kRegisters, 1, kCodes[code]);
                times[code].push_back(Clock::now() - sent);
                if (answer.size() != 5 + 2 * kRegisters || answer[1] != kCodes[code])
                    throw std::runtime_error("a read was not answered with its values");
            }
    return times;
}

void run_mode(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device,
              const std::string& connection, int count) {
    const PtyMaster line;
    const auto gateway = tarn_wick::bench::start_tarn_wick(
        TARN_WICK_BINARY, dir, device, {line.path()}, {"connection = \"" + connection + "\""}, "[]",
        "", {"functions = [3, 4]"});
    alternate(line, 2 * kChunk);  // the first connection, and the first of each code's paths
    const auto times = alternate(line, count / 2);
    const Figures read_holding = figures_of(times[0]);
    const Figures read_input = figures_of(times[1]);
    std::printf("%-12s %9.1f us %9.1f us %9.1f us %9.1f us %9.3f %9.3f\n", connection.c_str(),
                read_holding.median_us, read_input.median_us, read_holding.mean_us,
                read_input.mean_us, read_input.median_us / read_holding.median_us,
                read_input.mean_us / read_holding.mean_us);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int count = argc > 1 ? std::clamp(std::atoi(argv[1]), 2 * kChunk, 1000000) : 4000;
        const tarn_wick::harness::TempDir dir;
        const tarn_wick::sim::TcpDevice device;
        std::printf(
            "function codes benchmark: %u cores, load average %.2f; %d reads of %d registers per "
            "mode, 0x03 and 0x04 alternating in chunks of %d\n",
            std::thread::hardware_concurrency(), tarn_wick::bench::load_average(), count,
            kRegisters, kChunk);
        std::printf("%-12s %12s %12s %12s %12s %9s %9s\n", "connection", "0x03 median",
                    "0x04 median", "0x03 mean", "0x04 mean", "median x", "mean x");
        for (const char* connection : {"per-request", "per-line", "shared"})
            run_mode(dir, device, connection, count);
        std::printf("load average at the end %.2f\n", tarn_wick::bench::load_average());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "function_codes_bench: %s\n", e.what());
        return 1;
    }
}
