// What a route costs: 0x03 reads of 10 registers through one tarn-wick line, alternating in chunks
// between the line's own unit (1, to [client]) and a routed unit (2, to a [[devices]] table), both
// on the same simulated Modbus TCP device with the same unit sent, so that only the way through
// the gateway differs. Each `connection` mode is a gateway of its own, client and device both in
// that mode. Prints the median and the mean of each and their ratios, for RUNS runs.
//   routes_bench [N [RUNS]]     (default 2000 requests of each kind per mode, 3 runs)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/gateway_run.hpp"
#include "support/process_figures.hpp"
#include "support/pty_master.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRegisters = 10;
constexpr int kChunk = 10;

struct Kind {
    std::uint8_t unit;
    std::vector<double> latencies_us{};
};

void run_chunk(const tarn_wick::bench::PtyMaster& master, Kind& kind, int count) {
    for (int i = 0; i < count; ++i) {
        const auto before = Clock::now();
        if (!master.read_registers(kRegisters, kind.unit))
            throw std::runtime_error("a read of unit " + std::to_string(kind.unit) + " failed");
        kind.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void measure(const std::string& mode, int count) {
    tarn_wick::harness::TempDir dir;
    tarn_wick::sim::TcpDevice device;
    const tarn_wick::bench::PtyMaster master;
    const std::string connection = "connection = \"" + mode + "\"";
    const auto gateway = tarn_wick::bench::start_tarn_wick(
        TARN_WICK_BINARY, dir, device, {master.path()}, {connection}, "[]",
        "[[devices]]\nname = \"routed\"\nhost = \"" + device.host() +
            "\"\nunits = [2]\nupstream_unit = 255\n" + connection + "\n");
    Kind client{1}, routed{2};
    for (Kind* kind : {&client, &routed}) {
        run_chunk(master, *kind, std::max(1, count / 20));
        kind->latencies_us.clear();
    }
    for (int done = 0; done < count; done += kChunk)
        for (Kind* kind : {&client, &routed})
            run_chunk(master, *kind, std::min(kChunk, count - done));
    const double client_median = median(client.latencies_us),
                 routed_median = median(routed.latencies_us);
    const double client_mean = mean(client.latencies_us), routed_mean = mean(routed.latencies_us);
    std::printf(
        "%-12s client %7.0f us %7.0f us   routed %7.0f us %7.0f us   routed/client x%.3f x%.3f\n",
        mode.c_str(), client_median, client_mean, routed_median, routed_mean,
        routed_median / client_median, routed_mean / client_mean);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("%d reads of %d registers of each kind per mode, alternating in chunks of %d\n",
                count, kRegisters, kChunk);
    std::printf("%-12s %-6s %10s %10s   %-6s %10s %10s   %s\n", "mode", "", "median", "mean", "",
                "median", "mean", "ratio median, mean");
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d (load average %.1f)\n", run, tarn_wick::bench::load_average());
        for (const char* mode : {"per-request", "per-line", "shared"}) measure(mode, count);
    }
}
