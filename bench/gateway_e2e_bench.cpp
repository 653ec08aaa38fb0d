// End-to-end figures of the forwarding path. N 0x03 reads of 10 registers go, one after another,
// through a gateway to a simulated Modbus TCP device on loopback:
// - tarn-wick (the built binary, -q) and reference_gateway (the same design, as small as it can
//   be: bench/reference_gateway.c) side by side, each on a pseudo-terminal of its own made with
//   openpty (as a real line, no hops between) and on a socat pair, in alternating chunks, so that
//   both meet the same machine at the same moments;
// - straight to the device over TCP with a new connection each: the upstream part of the path;
// - the kept-connection floor: an in-memory RTU slave on an openpty line (the line's own round
//   trip) and an exchange on a TCP connection to the device kept open for the whole run; a
//   gateway that keeps its upstream connection can come no closer than their sum;
// - tarn-wick with connection = "per-line" and with connection = "shared", each on an openpty
//   line of its own, in the same chunks, compared with that floor, with the default and with
//   reference_gateway kept (the smallest gateway that keeps its connection: a blocking loop in C,
//   which shows how close to the floor any gateway can come);
// - four lines of one tarn-wick served at once, a master on each: every request must be answered,
//   and each line about as fast as the others.
// CPU per request is utime + stime of the gateway process over the run (/proc/PID/stat); context
// switches per request are voluntary + nonvoluntary of the threads that live through the run
// (/proc/PID/task/*/status; the threads made per request end inside it, in both gateways).
//   gateway_e2e_bench [N [TARN_WICK]]     (default 2000 and the tarn-wick of this build; another
//                                          binary compares an earlier build in the same conditions)

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/gateway_run.hpp"
#include "support/memory_slave.hpp"
#include "support/process_figures.hpp"
#include "support/pty_master.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_wick::bench::Memory;
using tarn_wick::bench::memory_of;
using tarn_wick::bench::PtyMaster;
using tarn_wick::bench::Spent;
using tarn_wick::bench::spent_by;
using tarn_wick::harness::ChildProcess;
constexpr int kRegisters = 10;
constexpr int kChunk = 10;
constexpr auto kStartLimit = std::chrono::seconds(20);
std::string tarn_wick_binary = TARN_WICK_BINARY;

// A libmodbus RTU master on the far side of a socat pair.
class SocatMaster {
  public:
    explicit SocatMaster(const std::filesystem::path& side)
        : rtu_(modbus_new_rtu(side.c_str(), 115200, 'N', 8, 1)) {
        if (rtu_ == nullptr || modbus_connect(rtu_) != 0)
            throw std::runtime_error("cannot open the master side");
        modbus_set_slave(rtu_, 1);
        modbus_set_response_timeout(rtu_, 5, 0);
    }
    ~SocatMaster() {
        modbus_close(rtu_);
        modbus_free(rtu_);
    }
    SocatMaster(const SocatMaster&) = delete;
    SocatMaster& operator=(const SocatMaster&) = delete;

    bool read_registers() const {
        std::uint16_t values[kRegisters];
        return modbus_read_registers(rtu_, 0, kRegisters, values) == kRegisters;
    }

  private:
    modbus_t* rtu_;
};

// A Modbus TCP connection to the device, opened once and used for every exchange.
class KeptConnection {
  public:
    explicit KeptConnection(const tarn_wick::sim::TcpDevice& device)
        : tcp_(modbus_new_tcp("127.0.0.1", device.port())) {
        if (tcp_ == nullptr || modbus_connect(tcp_) != 0)
            throw std::runtime_error("cannot connect to the device");
        modbus_set_slave(tcp_, 255);
    }
    ~KeptConnection() {
        modbus_close(tcp_);
        modbus_free(tcp_);
    }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    bool read_registers() const {
        std::uint16_t values[kRegisters];
        return modbus_read_registers(tcp_, 0, kRegisters, values) == kRegisters;
    }

  private:
    modbus_t* tcp_;
};

std::vector<std::uint16_t> device_values() {
    std::vector<std::uint16_t> values;
    for (std::uint16_t r = 0; r < kRegisters; ++r)
        values.push_back(static_cast<std::uint16_t>(1000 + r));
    return values;
}

std::unique_ptr<ChildProcess> start_reference(const tarn_wick::sim::TcpDevice& device,
                                              const std::string& line,
                                              std::vector<std::string> mode = {}) {
    std::vector<std::string> arguments{line, std::to_string(device.port())};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    auto gateway = std::make_unique<ChildProcess>(TARN_WICK_REFERENCE_GATEWAY, arguments);
    if (!gateway->wait_for_out("ready\n", kStartLimit))
        throw std::runtime_error("reference_gateway did not start: " + gateway->err());
    return gateway;
}

// One road to the device, measured in chunks that alternate with the other roads.
struct Path {
    std::string name;
    std::function<bool()> request;
    pid_t gateway = 0;  // 0: no gateway process on this road
    std::vector<double> latencies_us{};
    double busy_s = 0;
    Spent before{}, after{};

    void run_chunk(int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto before_request = Clock::now();
            if (!request())
                throw std::runtime_error(name + ": request failed: " + modbus_strerror(errno));
            latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - before_request).count());
        }
        busy_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
};

struct Figures {
    double median_us = 0, p99_us = 0, per_second = 0, cpu_us = 0, switches = 0, faults = 0;
};

Figures figures_of(Path& path) {
    auto& l = path.latencies_us;
    std::sort(l.begin(), l.end());
    const auto n = static_cast<double>(l.size());
    const std::size_t p99 = std::min(l.size() - 1, static_cast<std::size_t>(0.99 * n));
    return {l[l.size() / 2],
            l[p99],
            n / path.busy_s,
            (path.after.cpu_us - path.before.cpu_us) / n,
            static_cast<double>(path.after.switches - path.before.switches) / n,
            static_cast<double>(path.after.faults - path.before.faults) / n};
}

// Warms every road up, then runs `count` requests on each, in alternating chunks.
std::vector<Figures> measure_side_by_side(std::vector<Path>& paths, int count) {
    for (auto& path : paths) path.run_chunk(std::max(1, count / 20));
    for (auto& path : paths) {
        path.latencies_us.clear();
        path.busy_s = 0;
        if (path.gateway != 0) path.before = spent_by(path.gateway);
    }
    for (int done = 0; done < count; done += kChunk)
        for (auto& path : paths) path.run_chunk(std::min(kChunk, count - done));
    std::vector<Figures> figures;
    for (auto& path : paths) {
        if (path.gateway != 0) path.after = spent_by(path.gateway);
        figures.push_back(figures_of(path));
    }
    return figures;
}

void print_row(const std::string& name, const Figures& f, bool has_gateway) {
    std::printf("%-34s %7.0f us %7.0f us %8.0f", name.c_str(), f.median_us, f.p99_us, f.per_second);
    if (has_gateway) std::printf(" %8.0f us %7.2f %8.1f", f.cpu_us, f.switches, f.faults);
    std::printf("\n");
}

void print_ratios(const char* line, const Figures& ours, const Figures& reference) {
    std::printf(
        "tarn-wick/reference on %s: median x%.2f, p99 x%.2f, CPU x%.2f, context switches x%.2f\n",
        line, ours.median_us / reference.median_us, ours.p99_us / reference.p99_us,
        ours.cpu_us / reference.cpu_us, ours.switches / reference.switches);
}

void print_memory(const char* name, pid_t pid) {
    const Memory m = memory_of(pid);
    std::printf("%s peak RSS (VmHWM): %.1f MB, of it resident shared-library pages: %.1f MB\n",
                name, static_cast<double>(m.peak_kb) / 1024,
                static_cast<double>(m.libraries_kb) / 1024);
}

// tarn-wick and the reference on one kind of line each, side by side, the direct roads and the
// parts of the kept-connection floor.
void compare(const tarn_wick::harness::TempDir& dir, tarn_wick::sim::TcpDevice& device, int count) {
    PtyMaster ours_pty, reference_pty, memory_pty, per_line_pty, shared_pty, reference_kept_pty;
    tarn_wick::harness::VirtualSerialPair ours_socat(dir.path(), "ours"),
        reference_socat(dir.path(), "reference");
    const auto ours = tarn_wick::bench::start_tarn_wick(
        tarn_wick_binary, dir, device, {ours_pty.path(), ours_socat.gateway_side()});
    const auto per_line = tarn_wick::bench::start_tarn_wick(
        tarn_wick_binary, dir, device, {per_line_pty.path()}, {"connection = \"per-line\""});
    const auto shared = tarn_wick::bench::start_tarn_wick(
        tarn_wick_binary, dir, device, {shared_pty.path()}, {"connection = \"shared\""});
    const auto reference_on_pty = start_reference(device, reference_pty.path());
    const auto reference_kept = start_reference(device, reference_kept_pty.path(), {"kept"});
    const auto reference_on_socat = start_reference(device, reference_socat.gateway_side());
    const SocatMaster ours_master(ours_socat.master_side()),
        reference_master(reference_socat.master_side());
    const auto direct = [&] {
        std::uint16_t values[kRegisters];
        modbus_t* tcp = modbus_new_tcp("127.0.0.1", device.port());
        modbus_set_slave(tcp, 255);
        const bool ok = modbus_connect(tcp) == 0 &&
                        modbus_read_registers(tcp, 0, kRegisters, values) == kRegisters;
        modbus_close(tcp);
        modbus_free(tcp);
        return ok;
    };
    const tarn_wick::bench::MemorySlave memory_slave(memory_pty.path(), device_values());
    const KeptConnection kept(device);
    // tarn-wick serves both of its lines in one process: its two roads run in turn, never at
    // once, so the process's spending over one road's chunks is that road's. The figures of the
    // socat road are taken in a run of their own for that reason.
    std::vector<Path> pty_paths{
        {"openpty master -> tarn-wick", [&] { return ours_pty.read_registers(kRegisters); },
         ours->pid()},
        {"openpty master -> reference", [&] { return reference_pty.read_registers(kRegisters); },
         reference_on_pty->pid()},
        {"direct TCP, new connection", direct},
        {"openpty master -> in-memory slave",
         [&] { return memory_pty.read_registers(kRegisters); }},
        {"direct TCP, kept connection", [&] { return kept.read_registers(); }},
        {"openpty master -> tarn-wick per-line",
         [&] { return per_line_pty.read_registers(kRegisters); }, per_line->pid()},
        {"openpty master -> tarn-wick shared",
         [&] { return shared_pty.read_registers(kRegisters); }, shared->pid()},
        {"openpty master -> reference kept",
         [&] { return reference_kept_pty.read_registers(kRegisters); }, reference_kept->pid()}};
    std::vector<Path> socat_paths{
        {"socat pair -> tarn-wick", [&] { return ours_master.read_registers(); }, ours->pid()},
        {"socat pair -> reference", [&] { return reference_master.read_registers(); },
         reference_on_socat->pid()}};
    const auto on_pty = measure_side_by_side(pty_paths, count);
    const auto on_socat = measure_side_by_side(socat_paths, count);

    std::printf("%-34s %10s %10s %8s %11s %7s %8s\n", "path", "median", "p99", "req/s", "CPU/req",
                "ctx/req", "faults/req");
    for (std::size_t i = 0; i < pty_paths.size(); ++i)
        print_row(pty_paths[i].name, on_pty[i], pty_paths[i].gateway != 0);
    for (std::size_t i = 0; i < socat_paths.size(); ++i)
        print_row(socat_paths[i].name, on_socat[i], true);
    const double floor_us = on_pty[3].median_us + on_pty[4].median_us;
    std::printf("%-34s %7.0f us  (median of the line's round trip + median of the kept exchange)\n",
                "kept-connection floor", floor_us);
    for (const auto& [mode, figures] : {std::pair{"per-line", on_pty[5]}, {"shared", on_pty[6]}})
        std::printf(
            "tarn-wick %s: median x%.2f of the floor, x%.2f of reference kept; CPU x%.2f of "
            "per-request\n",
            mode, figures.median_us / floor_us, figures.median_us / on_pty[7].median_us,
            figures.cpu_us / on_pty[0].cpu_us);
    std::printf("reference kept: median x%.2f of the floor\n", on_pty[7].median_us / floor_us);
    print_ratios("openpty", on_pty[0], on_pty[1]);
    print_ratios("socat", on_socat[0], on_socat[1]);
    std::printf(
        "targets on openpty: median <= x1.10, CPU <= x1.20, <= 4 context switches/request; "
        "per-line median <= x1.30 of the floor, CPU <= x0.50 of per-request\n");
    print_memory("tarn-wick", ours->pid());
    print_memory("reference", reference_on_pty->pid());
}

// Four masters at once on four lines of one tarn-wick, `count` requests each.
void four_lines(const tarn_wick::harness::TempDir& dir, tarn_wick::sim::TcpDevice& device,
                int count) {
    constexpr int kLines = 4;
    std::vector<std::unique_ptr<PtyMaster>> lines;
    std::vector<std::string> paths;
    for (int i = 0; i < kLines; ++i) {
        lines.push_back(std::make_unique<PtyMaster>());
        paths.push_back(lines.back()->path());
    }
    const auto gateway = tarn_wick::bench::start_tarn_wick(tarn_wick_binary, dir, device, paths);
    std::vector<int> answered(kLines, 0);
    std::vector<double> seconds(kLines, 0);
    const Spent before = spent_by(gateway->pid());
    {
        std::vector<std::jthread> masters;
        for (int i = 0; i < kLines; ++i)
            masters.emplace_back([&, i] {
                const auto start = Clock::now();
                for (int r = 0; r < count && lines[i]->read_registers(kRegisters); ++r)
                    ++answered[i];
                seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
            });
    }
    const Spent after = spent_by(gateway->pid());
    const int total = std::accumulate(answered.begin(), answered.end(), 0);
    std::printf("four lines at once, %d requests each: answered", count);
    std::vector<double> rates;
    for (int i = 0; i < kLines; ++i) {
        rates.push_back(answered[i] / seconds[i]);
        std::printf(" %d", answered[i]);
    }
    const auto [slowest, fastest] = std::minmax_element(rates.begin(), rates.end());
    std::printf("; req/s per line %.0f-%.0f (slowest/fastest x%.2f), all %.0f; CPU %.0f us/req\n",
                *slowest, *fastest, *slowest / *fastest,
                total / *std::max_element(seconds.begin(), seconds.end()),
                (after.cpu_us - before.cpu_us) / total);
    if (total != kLines * count)
        throw std::runtime_error("a request on four lines went unanswered");
}

int run(int count) {
    const tarn_wick::harness::TempDir dir;
    tarn_wick::sim::TcpDevice device;
    const auto values = device_values();
    for (std::uint16_t r = 0; r < kRegisters; ++r) device.set_register(r, values[r]);
    std::printf(
        "%d reads of %d holding registers (0x03) per road, one after another, roads in "
        "alternating chunks of %d; load average %.2f\n",
        count, kRegisters, kChunk, tarn_wick::bench::load_average());
    compare(dir, device, count);
    four_lines(dir, device, count / 4);
    std::printf("load average at the end %.2f\n", tarn_wick::bench::load_average());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count < 4) {
        std::fprintf(stderr, "usage: gateway_e2e_bench [N [TARN_WICK]]   (N >= 4)\n");
        return 2;
    }
    if (argc > 2) tarn_wick_binary = argv[2];
    try {
        return run(count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway_e2e_bench: %s\n", e.what());
        return 1;
    }
}
