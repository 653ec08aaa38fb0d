#include "support/device_network.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/process.hpp"

namespace tarn_wick::testing {

namespace {

using namespace std::chrono_literals;

// Private addresses inside the test's own namespaces; nothing outside them ever sees them.
constexpr const char* gateway_address = "10.213.0.1/24";
constexpr const char* device_address = "10.213.0.2";
constexpr const char* device_port = "502";
// As /proc/<pid>/net/tcp writes 10.213.0.2:502.
constexpr const char* device_socket_in_proc = "0200D50A:01F6";

std::optional<std::string> ip_program() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return std::nullopt;
}

ProcessResult run_ip(const std::vector<std::string>& args) {
    return run_process(ip_program().value_or("ip"), args);
}

void ip(const std::vector<std::string>& args) {
    const ProcessResult result = run_ip(args);
    if (result.status != 0) {
        std::string command = "ip";
        for (const auto& arg : args) command += " " + arg;
        throw std::runtime_error(command + " failed: " + result.err);
    }
}

constexpr std::string_view namespace_mark = "twf";

std::string namespace_prefix() {
    return std::string(namespace_mark) + std::to_string(::getpid());
}

// Namespaces left by an earlier run that was killed before it could remove them.
void remove_abandoned_namespaces() {
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", none)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(namespace_mark)) continue;
        const pid_t owner = std::atoi(name.c_str() + namespace_mark.size());
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) run_ip({"netns", "delete", name});
    }
}

// Until a link is up on both sides, what is sent on it is dropped.
void wait_until_up(const std::string& name_space, const std::string& link) {
    const bool up = eventually([&] {
        return run_ip({"-n", name_space, "-o", "link", "show", link}).out.find("state UP") !=
               std::string::npos;
    });
    if (!up) throw std::runtime_error(link + " did not come up");
}

// True when every thread of `pid` is in the stopped state.
bool stopped(pid_t pid) {
    namespace fs = std::filesystem;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto name_end = text.rfind(')');  // the state follows the name in parentheses
        if (name_end == std::string::npos || name_end + 2 >= text.size() ||
            text[name_end + 2] != 'T')
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> DeviceNetwork::unavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (!ip_program()) return "needs the ip program (iproute2)";
    const std::string probe = namespace_prefix() + "probe";
    const ProcessResult added = run_ip({"netns", "add", probe});
    if (added.status != 0) return "ip netns is not available here: " + added.err;
    run_ip({"netns", "delete", probe});
    return std::nullopt;
}

DeviceNetwork::DeviceNetwork() : gateway_namespace_(namespace_prefix() + "g") {
    remove_abandoned_namespaces();
    ip({"netns", "add", gateway_namespace_});
    ip({"-n", gateway_namespace_, "link", "set", "lo", "up"});
}

DeviceNetwork::~DeviceNetwork() {
    try {
        device_.reset();
        remove_device_namespace();
        run_ip({"netns", "delete", gateway_namespace_});
    } catch (const std::exception&) {
        // Nothing more can be removed.
    }
}

std::unique_ptr<harness::ChildProcess> DeviceNetwork::start_in_gateway_namespace(
    const std::string& program, std::vector<std::string> args) const {
    args.insert(args.begin(), {"netns", "exec", gateway_namespace_, program});
    return std::make_unique<harness::ChildProcess>(ip_program().value_or("ip"), args);
}

std::string DeviceNetwork::device_host() {
    return std::string(device_address) + ":" + device_port;
}

void DeviceNetwork::power_on() {
    if (!device_namespace_.empty()) throw std::runtime_error("the device is already on");
    device_namespace_ = namespace_prefix() + "d" + std::to_string(++power_cycles_);
    ip({"netns", "add", device_namespace_});
    ip({"-n", device_namespace_, "link", "set", "lo", "up"});
    ip({"-n", gateway_namespace_, "link", "add", "gw0", "type", "veth", "peer", "name", "dev0",
        "netns", device_namespace_});
    ip({"-n", gateway_namespace_, "address", "add", gateway_address, "dev", "gw0"});
    ip({"-n", device_namespace_, "address", "add", std::string(device_address) + "/24", "dev",
        "dev0"});
    ip({"-n", gateway_namespace_, "link", "set", "gw0", "up"});
    ip({"-n", device_namespace_, "link", "set", "dev0", "up"});
    wait_until_up(gateway_namespace_, "gw0");
    wait_until_up(device_namespace_, "dev0");
    start_device();
    wait_until_reachable();
}

void DeviceNetwork::start_device() {
    device_ = std::make_unique<harness::ChildProcess>(
        ip_program().value_or("ip"),
        std::vector<std::string>{"netns", "exec", device_namespace_, TARN_WICK_SIM_DEVICE,
                                 "--address", device_address, "--port", device_port});
    if (!device_->wait_for_out("listening on", 10s))
        throw std::runtime_error("the device did not start: " + device_->err());
}

// The first connection over a link made anew can take most of a second (seen with socat too):
// a connection made here first keeps that out of what the tests see of the gateway.
void DeviceNetwork::wait_until_reachable() const {
    const ProcessResult probe = run_ip(
        {"netns", "exec", gateway_namespace_, "socat", "-u", "/dev/null", "TCP:" + device_host()});
    if (probe.status != 0) throw std::runtime_error("the device is not reachable: " + probe.err);
}

// A thread takes the stop only when it next runs: on a busy machine the device's serving thread,
// woken by a request, may answer it before the thread that took the signal has stopped the others.
void DeviceNetwork::freeze() {
    device_->signal(SIGSTOP);
    if (!eventually([this] { return stopped(device_->pid()); }))
        throw std::runtime_error("the device did not stop");
}

DeviceNetwork::Connections DeviceNetwork::connections() const {
    std::ifstream table("/proc/" + std::to_string(device_->pid()) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    Connections found;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local != device_socket_in_proc || state != "01") continue;  // 01: established
        ++found.open;
        if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0) ++found.unread;
    }
    return found;
}

void DeviceNetwork::power_off() {
    if (device_) freeze();
    ip({"-n", gateway_namespace_, "link", "delete", "gw0"});
    device_.reset();  // killed; its resets have no link to go out on
    remove_device_namespace();
}

void DeviceNetwork::crash_and_restart() {
    device_->signal(SIGKILL);
    device_->wait_exit(10s);
    start_device();
}

void DeviceNetwork::remove_device_namespace() {
    if (device_namespace_.empty()) return;
    run_ip({"netns", "delete", device_namespace_});
    device_namespace_.clear();
}

ProcessResources process_resources(pid_t pid) {
    namespace fs = std::filesystem;
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessResources counted;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        ++counted.descriptors;
        std::error_code gone;  // closed since it was listed
        if (fs::read_symlink(entry.path(), gone).string().starts_with("socket:")) ++counted.sockets;
    }
    for ([[maybe_unused]] const auto& task : fs::directory_iterator(proc / "task"))
        ++counted.threads;
    return counted;
}

}  // namespace tarn_wick::testing
