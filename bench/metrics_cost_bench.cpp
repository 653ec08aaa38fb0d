// What the metrics cost, through the built binary, with 0x03 reads of 10 registers on openpty
// lines against a simulated Modbus TCP device on loopback:
// - the counting: this build against another binary (an earlier build, without the counters) in
//   alternating chunks, so that both meet the same machine at the same moments;
// - being scraped: this build with [metrics], in alternating phases with and without a scraper
//   that asks for /metrics every second, as Prometheus at its most eager would;
// - one scrape: the gateway's CPU time and the wall time of a /metrics and of a /, with one line
//   and with eight.
//   metrics_cost_bench [N [OTHER_TARN_WICK]]   (default 4000 reads per road; without another
//                                               binary the counting is not compared)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/http_client.hpp"
#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/gateway_run.hpp"
#include "support/process_figures.hpp"
#include "support/pty_master.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_wick::bench::PtyMaster;
using tarn_wick::bench::spent_by;
using tarn_wick::harness::ChildProcess;
constexpr int kRegisters = 10;
// The unit of alternation between two roads, also the length of their warm-up and the smallest N
// that main accepts.
constexpr int kChunk = 20;
// Port 0 lets the system pick a free port, so a run cannot collide with another listener;
// metrics_port() then reads the chosen one from the gateway's output.
const std::string metrics_table = "[metrics]\nlisten = \"127.0.0.1:0\"\n";

// Finds the port by the text the gateway prints before it. atoi stops at the first character that
// is not a digit, so whatever follows the port does no harm. The wording must match the gateway's
// own message exactly, otherwise this throws with the output seen so far.
std::uint16_t metrics_port(const ChildProcess& gateway) {
    const std::string start = "Metrics and status page on http://127.0.0.1:";
    const std::string out = gateway.out();
    const auto at = out.find(start);
    if (at == std::string::npos) throw std::runtime_error("no metrics line: " + out);
    return static_cast<std::uint16_t>(std::atoi(out.c_str() + at + start.size()));
}

// One side of a comparison: a line, the gateway process behind it, and what its reads have cost so
// far. The line is borrowed and must outlive the road. Latencies and CPU time add up over chunks
// until figures_of() reduces them.
struct Road {
    std::string name;
    PtyMaster* line;
    pid_t gateway;
    std::vector<double> latencies_us{};
    double cpu_us = 0;

    // CPU time is taken as a difference around this chunk alone, so what the process spends while
    // the other road has its turn is not charged here. One unanswered read ends the benchmark,
    // since a timeout among the latencies would distort them.
    void run_chunk(int count) {
        const double cpu_before = spent_by(gateway).cpu_us;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            if (!line->read_registers(kRegisters)) throw std::runtime_error(name + ": no answer");
            latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        cpu_us += spent_by(gateway).cpu_us - cpu_before;
    }
};

struct Figures {
    double median_us, p99_us, cpu_us;
};

// Sorts the road's latencies in place, so their order of arrival is lost, and needs at least one
// of them. With 4000 reads the median is element 2000 and the p99 element 3960; with only 20 reads
// the p99 is element 19, the slowest. CPU is a mean per read, not a median.
Figures figures_of(Road& road) {
    auto& l = road.latencies_us;
    std::sort(l.begin(), l.end());
    const std::size_t p99 = std::min(l.size() - 1, l.size() * 99 / 100);
    return {l[l.size() / 2], l[p99], road.cpu_us / static_cast<double>(l.size())};
}

void print_row(const Road& road, const Figures& f) {
    std::printf("  %-44s median %6.0f us  p99 %6.0f us  CPU %5.0f us/req\n", road.name.c_str(),
                f.median_us, f.p99_us, f.cpu_us);
}

// Both roads warmed up, then `count` reads on each in alternating chunks.
void side_by_side(Road& a, Road& b, int count) {
    a.run_chunk(kChunk);
    b.run_chunk(kChunk);
    // Drops the warm-up from both roads, so that first-use costs in the gateways stay out of the
    // figures.
    for (Road* road : {&a, &b}) {
        road->latencies_us.clear();
        road->cpu_us = 0;
    }
    // Whole chunks only, so a count that is not a multiple of 20 is rounded up: 50 gives three
    // chunks, 60 reads on each road. figures_of() divides by the reads really made, so the
    // averages stay right.
    for (int done = 0; done < count; done += kChunk) {
        a.run_chunk(kChunk);
        b.run_chunk(kChunk);
    }
    const Figures fa = figures_of(a), fb = figures_of(b);
    print_row(a, fa);
    print_row(b, fb);
    // Ratios are a over b: above 1 means that the first road is the more expensive one.
    std::printf("  %s / %s: median x%.3f, p99 x%.3f, CPU x%.3f\n", a.name.c_str(), b.name.c_str(),
                fa.median_us / fb.median_us, fa.p99_us / fb.p99_us, fa.cpu_us / fb.cpu_us);
}

void counting(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device,
              const std::string& other, int count) {
    std::printf("the counting: this build against %s, without [metrics]\n", other.c_str());
    PtyMaster ours_line, other_line;
    // Both gateways stay up for the whole comparison, each with its own line but the same device,
    // so the binary is what differs between the roads. Their CPU times are kept apart by process
    // id.
    const auto ours =
        tarn_wick::bench::start_tarn_wick(TARN_WICK_BINARY, dir, device, {ours_line.path()});
    const auto theirs = tarn_wick::bench::start_tarn_wick(other, dir, device, {other_line.path()});
    Road a{"this build", &ours_line, ours->pid()};
    Road b{"the other build", &other_line, theirs->pid()};
    side_by_side(a, b, count);
}

// Reads on one line for `seconds`, with a scraper at work or not; a read's latency as it came.
void phase(Road& road, std::uint16_t port, bool scraped, std::chrono::seconds length,
           double& gateway_cpu_us, int& scrapes) {
    // Shared with the scraper thread, hence atomic. `scrapes` is a plain int: the scraper alone
    // writes it while it runs, and the caller reads it after the join.
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::jthread scraper;
    if (scraped)
        scraper = std::jthread([&] {
            auto next = Clock::now();
            while (!done) {
                try {
                    if (tarn_wick::harness::http_get(port, "/metrics").status != 200) ++failed;
                } catch (const std::exception&) {
                    ++failed;
                }
                ++scrapes;
                // The next scrape is due a second after the last one was due, not after it
                // finished: if a scrape takes 300 ms, the wait is 700 ms. A phase of 5 s thus
                // holds about five scrapes.
                next += std::chrono::seconds(1);
                // Waits in steps of 10 ms so that the end of the phase is noticed quickly instead
                // of after up to a second.
                while (!done && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    const double cpu_before = spent_by(road.gateway).cpu_us;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (!road.line->read_registers(kRegisters)) throw std::runtime_error("no answer");
        road.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The whole process is measured, so in a scraped phase this includes the work of answering the
    // scrapes. It is read before the join, which keeps the wait for the scraper out of it.
    gateway_cpu_us += spent_by(road.gateway).cpu_us - cpu_before;
    // Must come before the join: the scraper loops until it sees this flag. Failures are looked at
    // only after the join, so that the last scrape counts too.
    done = true;
    if (scraper.joinable()) scraper.join();
    if (failed > 0) throw std::runtime_error("a scrape failed");
}

void being_scraped(const tarn_wick::harness::TempDir& dir,
                   const tarn_wick::sim::TcpDevice& device) {
    constexpr auto kPhase = std::chrono::seconds(5);
    constexpr int kPhases = 3;
    std::printf("being scraped: one line, phases of %lld s with and without a scrape a second\n",
                static_cast<long long>(kPhase.count()));
    PtyMaster line;
    const auto gateway = tarn_wick::bench::start_tarn_wick(TARN_WICK_BINARY, dir, device,
                                                           {line.path()}, {}, "[]", metrics_table);
    const std::uint16_t port = metrics_port(*gateway);
    // Both roads use the same line and the same process; what differs between them is whether a
    // scraper runs during their phases. Alternating the phases spreads slow changes of the
    // machine's load over both.
    Road quiet{"not scraped", &line, gateway->pid()},
        scraped{"scraped every second", &line, gateway->pid()};
    double quiet_cpu = 0, scraped_cpu = 0;
    int scrapes = 0;
    for (int i = 0; i < kPhases; ++i) {
        phase(quiet, port, false, kPhase, quiet_cpu, scrapes);
        phase(scraped, port, true, kPhase, scraped_cpu, scrapes);
    }
    // phase() sums CPU time outside the road, so it has to be handed over before figures_of()
    // divides it by the reads. The scraped row therefore shows the cost of the scrapes spread over
    // the reads.
    quiet.cpu_us = quiet_cpu;
    scraped.cpu_us = scraped_cpu;
    const Figures fq = figures_of(quiet), fs = figures_of(scraped);
    print_row(quiet, fq);
    print_row(scraped, fs);
    std::printf("  scraped / not scraped: median x%.3f, p99 x%.3f (%d scrapes)\n",
                fs.median_us / fq.median_us, fs.p99_us / fq.p99_us, scrapes);
}

struct PageCost {
    double cpu_us, median_us, bytes;
};

// Requests the page `count` times in sequence. CPU is the mean over all requests, wall time the
// median, and bytes the body size of the last reply. The clock stops before the status is checked,
// and any status but 200 ends the benchmark.
PageCost page_cost(pid_t gateway, std::uint16_t port, const std::string& path, int count) {
    std::vector<double> wall;
    std::size_t bytes = 0;
    const double cpu_before = spent_by(gateway).cpu_us;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const auto reply = tarn_wick::harness::http_get(port, path);
        wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) throw std::runtime_error(path + " failed");
        bytes = reply.body.size();
    }
    const double cpu = spent_by(gateway).cpu_us - cpu_before;
    std::sort(wall.begin(), wall.end());
    return {cpu / count, wall[wall.size() / 2], static_cast<double>(bytes)};
}

void one_scrape(const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device) {
    constexpr int kScrapes = 300;
    std::printf("one scrape (%d of each, one after another; CPU of the gateway process)\n",
                kScrapes);
    // A fresh gateway for each number of lines; comparing the two shows how the cost of a page
    // grows with the lines it reports on. No registers are read meanwhile, so the CPU time is that
    // of the pages and of an otherwise idle gateway.
    for (const int lines : {1, 8}) {
        std::vector<std::unique_ptr<PtyMaster>> masters;
        std::vector<std::string> paths;
        for (int i = 0; i < lines; ++i) {
            masters.push_back(std::make_unique<PtyMaster>());
            paths.push_back(masters.back()->path());
        }
        const auto gateway = tarn_wick::bench::start_tarn_wick(TARN_WICK_BINARY, dir, device, paths,
                                                               {}, "[]", metrics_table);
        const std::uint16_t port = metrics_port(*gateway);
        for (const char* path : {"/metrics", "/"}) {
            // The result is dropped: these 20 requests only keep first-use costs out of the 300
            // that are measured.
            page_cost(gateway->pid(), port, path, 20);  // warm up
            const PageCost cost = page_cost(gateway->pid(), port, path, kScrapes);
            std::printf("  %d line%s, %-8s CPU %5.0f us, wall median %5.0f us, %6.0f bytes\n",
                        lines, lines == 1 ? " " : "s", path, cost.cpu_us, cost.median_us,
                        cost.bytes);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
    // atoi turns text that is not a number into 0, so that ends up at the usage message as well.
    if (count < kChunk) {
        std::fprintf(stderr, "usage: metrics_cost_bench [N [OTHER_TARN_WICK]]   (N >= %d)\n",
                     kChunk);
        return 2;
    }
    try {
        const tarn_wick::harness::TempDir dir;
        tarn_wick::sim::TcpDevice device;
        std::printf("load average %.2f\n", tarn_wick::bench::load_average());
        // N applies to this comparison alone; the other two parts have fixed lengths. All three
        // share one simulated device.
        if (argc > 2) counting(dir, device, argv[2], count);
        being_scraped(dir, device);
        one_scrape(dir, device);
        std::printf("load average at the end %.2f\n", tarn_wick::bench::load_average());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "metrics_cost_bench: %s\n", e.what());
        return 1;
    }
}
