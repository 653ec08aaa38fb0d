// How the lines of one tarn-wick share it when every line is busy. For N lines (1, 2, 3, 4, 8 by
// default), one tarn-wick serves N openpty lines in front of one simulated Modbus TCP device that
// answers each request after a fixed delay (20 ms by default); on each line a master sends 0x03
// reads of 10 registers, the next as soon as the last is answered, for a bounded time. Printed
// per N: the answers of each line, each line's ratio to one line alone, the fairness (slowest
// line / fastest line), all answers, and the gateway's CPU and context switches per answer.
//   multi_line_bench [--seconds S] [--delay-ms MS] [--lines 1,2,3,4,8] [--client 'KEY = VALUE']...
//                    [--connections per-request,per-line,shared] [--binary TARN_WICK]
// Each --client line is added to the gateway's [client] table, for settings of the upstream
// client; without any, the gateway runs as configured by default. --connections runs one series
// per value listed, each with that `connection` setting added.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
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
using tarn_wick::bench::PtyMaster;
constexpr int kRegisters = 10;

struct Options {
    std::chrono::milliseconds run_time{5000};
    std::chrono::milliseconds delay{20};
    std::vector<int> line_counts{1, 2, 3, 4, 8};
    std::vector<std::string> client_lines;
    std::vector<std::string> connections;  // none: one series without the setting
    std::string binary = TARN_WICK_BINARY;
};

// The settings one series of runs gives the gateway's [client] table.
struct Mode {
    std::string name;
    std::vector<std::string> client_lines;
};

struct LinesRun {
    std::vector<int> answered;  // per line
    int unanswered = 0;
    double cpu_us_per_answer = 0;
    double switches_per_answer = 0;
    long peak_rss_kb = 0;  // the gateway's VmHWM at the end of the run
};

// Every master polls its line as fast as it is answered until `deadline`.
LinesRun poll_lines(const std::vector<std::unique_ptr<PtyMaster>>& lines,
                    Clock::time_point deadline) {
    LinesRun run{.answered = std::vector<int>(lines.size(), 0)};
    std::atomic<int> unanswered{0};
    {
        std::vector<std::jthread> masters;
        for (std::size_t i = 0; i < lines.size(); ++i)
            masters.emplace_back([&, i] {
                while (Clock::now() < deadline) {
                    if (lines[i]->read_registers(kRegisters))
                        ++run.answered[i];
                    else
                        ++unanswered;
                }
            });
    }
    run.unanswered = unanswered.load();
    return run;
}

LinesRun run_lines(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device,
                   int count, const Mode& mode, const Options& options) {
    std::vector<std::unique_ptr<PtyMaster>> lines;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        lines.push_back(std::make_unique<PtyMaster>());
        paths.push_back(lines.back()->path());
    }
    const auto gateway =
        tarn_wick::bench::start_tarn_wick(options.binary, dir, device, paths, mode.client_lines);
    for (const auto& line : lines)
        if (!line->read_registers(kRegisters))
            throw std::runtime_error("a line is not answered: " + gateway->err());
    const auto before = tarn_wick::bench::spent_by(gateway->pid());
    LinesRun run = poll_lines(lines, Clock::now() + options.run_time);
    const auto after = tarn_wick::bench::spent_by(gateway->pid());
    const int total = std::accumulate(run.answered.begin(), run.answered.end(), 0);
    run.cpu_us_per_answer = (after.cpu_us - before.cpu_us) / std::max(1, total);
    run.switches_per_answer =
        static_cast<double>(after.switches - before.switches) / std::max(1, total);
    run.peak_rss_kb = tarn_wick::bench::memory_of(gateway->pid()).peak_kb;
    return run;
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string all;
    for (const auto& text : texts) all += (all.empty() ? "" : separator) + text;
    return all;
}

void print_run(int count, const LinesRun& run, double alone) {
    std::string answers, ratios;
    for (int a : run.answered) {
        answers += std::to_string(a) + " ";
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.2f ", a / alone);
        ratios += ratio;
    }
    const auto [slowest, fastest] = std::ranges::minmax(run.answered);
    std::printf("%5d  %-40s %-40s %8.2f %6d %8.0f us %7.2f %6.1f MB", count, answers.c_str(),
                ratios.c_str(), static_cast<double>(slowest) / std::max(1, fastest),
                std::accumulate(run.answered.begin(), run.answered.end(), 0), run.cpu_us_per_answer,
                run.switches_per_answer, run.peak_rss_kb / 1024.0);
    if (run.unanswered > 0) std::printf("  unanswered: %d", run.unanswered);
    std::printf("\n");
}

// The runs of one mode; false when a request went unanswered.
bool run_mode(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device,
              const Mode& mode, const Options& options) {
    std::printf("\n%s: %lld s per run, device answers in %lld ms\n", mode.name.c_str(),
                static_cast<long long>(options.run_time.count() / 1000),
                static_cast<long long>(options.delay.count()));
    std::printf("%5s  %-40s %-40s %8s %6s %11s %7s %9s\n", "lines", "answers per line",
                "ratio to one line alone", "slow/fast", "all", "CPU/answer", "ctx/ans", "peak RSS");
    const LinesRun alone = run_lines(dir, device, 1, mode, options);
    bool all_answered = alone.unanswered == 0;
    for (int count : options.line_counts) {
        const LinesRun run = count == 1 ? alone : run_lines(dir, device, count, mode, options);
        print_run(count, run, std::max(1, alone.answered[0]));
        all_answered = all_answered && run.unanswered == 0;
    }
    return all_answered;
}

std::vector<std::string> items_of(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

std::vector<int> counts_of(const std::string& list) {
    std::vector<int> counts;
    for (const std::string& item : items_of(list)) {
        const int count = std::atoi(item.c_str());
        if (count < 1 || count > 64) throw std::invalid_argument("a line count is 1 to 64");
        counts.push_back(count);
    }
    return counts;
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
        else if (arg == "--delay-ms")
            options.delay =
                std::chrono::milliseconds(std::clamp(std::atoi(value.c_str()), 0, 10000));
        else if (arg == "--lines")
            options.line_counts = counts_of(value);
        else if (arg == "--client")
            options.client_lines.push_back(value);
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
    device.answer_after(options.delay);
    std::printf("multi-line benchmark: %u cores, load average %.2f\n",
                std::thread::hardware_concurrency(), tarn_wick::bench::load_average());
    std::vector<Mode> modes;
    for (const std::string& connection : options.connections) {
        auto lines = options.client_lines;
        lines.push_back("connection = \"" + connection + "\"");
        modes.push_back({"[client] with " + joined(lines, ", "), lines});
    }
    if (modes.empty())
        modes.push_back({options.client_lines.empty()
                             ? "[client] as by default"
                             : "[client] with " + joined(options.client_lines, ", "),
                         options.client_lines});
    bool all_answered = true;
    for (const Mode& mode : modes)
        all_answered = run_mode(dir, device, mode, options) && all_answered;
    std::printf("load average at the end %.2f\n", tarn_wick::bench::load_average());
    return all_answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr,
                     "multi_line_bench: %s\nusage: multi_line_bench [--seconds S] [--delay-ms MS] "
                     "[--lines 1,2,3,4,8] [--client 'KEY = VALUE']... "
                     "[--connections per-request,per-line,shared] [--binary TARN_WICK]\n",
                     e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "multi_line_bench: %s\n", e.what());
        return 1;
    }
}
