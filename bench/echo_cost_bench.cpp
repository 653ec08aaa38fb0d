// What `echo = true` costs per request. N 0x03 reads of 10 registers go, one after another,
// through the built tarn-wick (-q) to a simulated Modbus TCP device on loopback, on three lines
// made by the same relay (harness/echo_relay), in alternating chunks so that all three meet the
// same machine at the same moments:
// - a line that does not hear itself, `echo` left out: the floor;
// - a line that hears itself, `echo` left out: each echo is framed and discarded as noise;
// - a line that hears itself, `echo = true`: each echo is read back and dropped.
// Latency is from the request's write to the answer's last byte at the master; CPU per request is
// utime + stime of the gateway process over the run (/proc/PID/stat).
//   echo_cost_bench [N]     (default 1000)

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/echo_relay.hpp"
#include "harness/temp_dir.hpp"
#include "modbus/crc16.hpp"
#include "sim_device/tcp_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::EchoRelay;
constexpr int kRegisters = 10;
constexpr int kChunk = 50;

double cpu_us_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    // utime and stime are fields 14 and 15; the command name before them may hold blanks.
    const std::string stat_text = text.str();
    std::istringstream stat(stat_text.substr(stat_text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) stat >> field;
    long utime = 0, stime = 0;
    stat >> utime >> stime;
    return 1e6 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A master writing raw requests on the relay's master side.
class Master {
  public:
    explicit Master(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        if (fd_ < 0 || ::tcgetattr(fd_, &raw) != 0) throw std::runtime_error("cannot open " + path);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B115200);
        ::tcsetattr(fd_, TCSANOW, &raw);
        request_ = {1, 0x03, 0, 0, 0, kRegisters};
        tarn_wick::modbus::append_crc(request_);
    }
    ~Master() { ::close(fd_); }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    bool read_registers() const {
        if (::write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size()))
            return false;
        std::uint8_t response[5 + 2 * kRegisters];
        std::size_t have = 0;
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        while (have < sizeof response && ::poll(&ready, 1, 5000) == 1) {
            const ssize_t n = ::read(fd_, response + have, sizeof response - have);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return have == sizeof response && tarn_wick::modbus::crc_matches(response);
    }

  private:
    int fd_;
    std::vector<std::uint8_t> request_;
};

struct Road {
    std::string name;
    std::unique_ptr<EchoRelay> relay{};
    std::unique_ptr<ChildProcess> gateway{};
    std::unique_ptr<Master> master{};
    std::vector<double> latencies_us{};
    double cpu_before = 0;
};

Road open_road(const std::string& name, bool line_echoes, const std::string& keys,
               const tarn_wick::harness::TempDir& dir, const tarn_wick::sim::TcpDevice& device) {
    Road road{.name = name,
              .relay = std::make_unique<EchoRelay>(EchoRelay::Options{.echo = line_echoes})};
    const std::string config = dir.write(
        name + ".toml",
        "[client]\nclient_type = \"ModbusTCP\"\nhost = \"" + device.host() +
            "\"\nport = 502\nunit_id = 1\n[[servers]]\nserver = \"" + name +
            "\"\nserver_type = \"ModbusRTU\"\nport = \"" + road.relay->gateway_side() +
            "\"\nbaudrate = 115200\nid = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n" +
            keys + "[db_settings]\ndb_type = \"sqlite\"\nfilename = \"" +
            (dir.path() / "bench.db").string() + "\"\nregisters = []\ninterval = 1\n");
    road.gateway = std::make_unique<ChildProcess>(TARN_WICK_BINARY,
                                                  std::vector<std::string>{"-q", "-c", config});
    if (!road.gateway->wait_for_out("Starting up server...\n", std::chrono::seconds(20)))
        throw std::runtime_error(name + ": tarn-wick did not start: " + road.gateway->err());
    road.master = std::make_unique<Master>(road.relay->master_side());
    if (!road.master->read_registers()) throw std::runtime_error(name + ": no first answer");
    road.cpu_before = cpu_us_of(road.gateway->pid());
    return road;
}

void run_chunk(Road& road, int count) {
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!road.master->read_registers()) throw std::runtime_error(road.name + ": no answer");
        road.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

void report(Road& road) {
    auto& l = road.latencies_us;
    std::sort(l.begin(), l.end());
    double sum = 0;
    for (double value : l) sum += value;
    const double cpu = cpu_us_of(road.gateway->pid()) - road.cpu_before;
    std::printf("%-28s %8.0f %8.0f %8.0f %8.0f\n", road.name.c_str(), sum / l.size(),
                l[l.size() / 2], l[l.size() * 99 / 100], cpu / l.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
    tarn_wick::harness::TempDir dir;
    tarn_wick::sim::TcpDevice device;
    std::vector<Road> roads;
    roads.push_back(open_road("quiet-line", false, "", dir, device));
    roads.push_back(open_road("echoing-line", true, "", dir, device));
    roads.push_back(open_road("echoing-line-echo-true", true, "echo = true\n", dir, device));
    for (int done = 0; done < requests; done += kChunk)
        for (Road& road : roads) run_chunk(road, std::min(kChunk, requests - done));
    std::printf("%d requests a line, us per request\n%-28s %8s %8s %8s %8s\n", requests, "line",
                "mean", "median", "p99", "cpu");
    for (Road& road : roads) report(road);
}
