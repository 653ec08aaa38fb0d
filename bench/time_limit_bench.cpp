// How late the answers come when the device takes connections and never answers. One tarn-wick
// with `response_timeout_ms` serves N openpty lines (2 by default) and the logger (two registers,
// every second) in front of a simulated Modbus TCP device that never answers; on each line a
// master sends 0x03 reads, the next as soon as the last is answered, for a bounded time. Each
// answer's time is taken from the master's write to the answer's last byte read, so it can only
// overstate the gateway's own time from the request's last byte. Printed per `connection` mode
// and line: the answers, how many were 0x0B, the median, 99th percentile and slowest time; then
// the slowest of all against the limit.
//   time_limit_bench [--seconds S] [--limit-ms MS] [--lines N]
//                    [--connections shared,per-line,per-request] [--binary TARN_WICK]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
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
using Millis = std::chrono::duration<double, std::milli>;
using tarn_wick::bench::PtyMaster;
constexpr int kRegisters = 2;
constexpr std::uint8_t kGatewayTargetFailed = 0x0B;

struct Options {
    std::chrono::milliseconds run_time{5000};
    int limit_ms = 400;
    int lines = 2;
    std::vector<std::string> connections{"shared", "per-line", "per-request"};
    std::string binary = TARN_WICK_BINARY;
};

struct LineTimes {
    std::vector<Millis> times;  // of every whole answer
    int target_failed = 0;      // answers with exception 0x0B
    int unanswered = 0;
};

// The master's time for each of its reads until `until`.
LineTimes poll_line(const PtyMaster& line, Clock::time_point until) {
    LineTimes run;
    while (Clock::now() < until) {
        const auto sent = Clock::now();
        const auto answer = line.answer_to_read(kRegisters);
        const Millis took = Clock::now() - sent;
        if (answer.size() < 5) {
            ++run.unanswered;
            continue;
        }
        run.times.push_back(took);
        if (answer[1] == (0x80 | 0x03) && answer[2] == kGatewayTargetFailed) ++run.target_failed;
    }
    return run;
}

Millis quantile(std::vector<Millis> times, double q) {
    if (times.empty()) return Millis(0);
    std::ranges::sort(times);
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
}

// One gateway in `connection` mode; returns the slowest answer.
Millis run_mode(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device,
                const std::string& connection, const Options& options) {
    std::vector<std::unique_ptr<PtyMaster>> lines;
    std::vector<std::string> paths;
    for (int i = 0; i < options.lines; ++i) {
        lines.push_back(std::make_unique<PtyMaster>());
        paths.push_back(lines.back()->path());
    }
    const auto gateway = tarn_wick::bench::start_tarn_wick(
        options.binary, dir, device, paths,
        {"connection = \"" + connection + "\"",
         "response_timeout_ms = " + std::to_string(options.limit_ms), "gateway_exceptions = true"},
        "[0, 1]");
    std::vector<LineTimes> runs(lines.size());
    {
        const auto until = Clock::now() + options.run_time;
        std::vector<std::jthread> masters;
        for (std::size_t i = 0; i < lines.size(); ++i)
            masters.emplace_back([&, i] { runs[i] = poll_line(*lines[i], until); });
    }
    std::printf("\nconnection = \"%s\"\n%5s %8s %6s %10s %10s %10s\n", connection.c_str(), "line",
                "answers", "0x0B", "median", "p99", "slowest");
    Millis slowest(0);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const LineTimes& run = runs[i];
        const Millis worst = quantile(run.times, 1.0);
        slowest = std::max(slowest, worst);
        std::printf("%5zu %8zu %6d %7.1f ms %7.1f ms %7.1f ms", i, run.times.size(),
                    run.target_failed, quantile(run.times, 0.5).count(),
                    quantile(run.times, 0.99).count(), worst.count());
        if (run.unanswered > 0) std::printf("  unanswered: %d", run.unanswered);
        std::printf("\n");
    }
    std::printf("slowest answer %.1f ms: %+.1f ms past the limit of %d ms\n", slowest.count(),
                slowest.count() - options.limit_ms, options.limit_ms);
    return slowest;
}

std::vector<std::string> items_of(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--seconds")
            options.run_time =
                std::chrono::milliseconds(std::clamp(std::atoi(value.c_str()), 1, 600) * 1000);
        else if (arg == "--limit-ms")
            options.limit_ms = std::clamp(std::atoi(value.c_str()), 1, 3600000);
        else if (arg == "--lines")
            options.lines = std::clamp(std::atoi(value.c_str()), 1, 64);
        else if (arg == "--connections")
            options.connections = items_of(value);
        else if (arg == "--binary")
            options.binary = value;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    return options;
}

int run(const Options& options) {
    const tarn_wick::harness::TempDir dir;
    tarn_wick::sim::TcpDevice device;
    device.answer_after(std::chrono::hours(1));
    std::printf(
        "time-limit benchmark: %u cores, load average %.2f; %d lines and the logger, a device "
        "that never answers, limit %d ms, %lld s per mode\n",
        std::thread::hardware_concurrency(), tarn_wick::bench::load_average(), options.lines,
        options.limit_ms, static_cast<long long>(options.run_time.count() / 1000));
    Millis slowest(0);
    for (const std::string& connection : options.connections)
        slowest = std::max(slowest, run_mode(dir, device, connection, options));
    std::printf("\nslowest answer of all modes %.1f ms; load average at the end %.2f\n",
                slowest.count(), tarn_wick::bench::load_average());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr,
                     "time_limit_bench: %s\nusage: time_limit_bench [--seconds S] [--limit-ms MS] "
                     "[--lines N] [--connections shared,per-line,per-request] "
                     "[--binary TARN_WICK]\n",
                     e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "time_limit_bench: %s\n", e.what());
        return 1;
    }
}
