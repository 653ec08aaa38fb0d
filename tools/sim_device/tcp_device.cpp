#include "sim_device/tcp_device.hpp"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarn_wick::sim {

namespace {
std::uint16_t bound_port(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
}  // namespace

TcpDevice::TcpDevice(std::string address, std::uint16_t port) : address_(std::move(address)) {
    const std::string service = std::to_string(port);
    ctx_ = modbus_new_tcp_pi(address_.c_str(), service.c_str());
    // Input registers too, all zero, so that a forwarded 0x04 costs what a 0x03 does.
    map_ = modbus_mapping_new(0, 0, 65536, 65536);
    if (ctx_ == nullptr || map_ == nullptr)
        throw std::runtime_error("cannot create the simulated device");
    // libmodbus waits this long before some exception replies; keep it short.
    modbus_set_response_timeout(ctx_, 0, 50000);
    listener_ = modbus_tcp_pi_listen(ctx_, 64);
    if (listener_ < 0 || ::pipe(wake_) != 0) {
        std::string reason = std::strerror(errno);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
        throw std::runtime_error("cannot listen on " + address_ + ":" + service + ": " + reason);
    }
    port_ = bound_port(listener_);
    thread_ = std::thread([this] { serve(); });
}

TcpDevice::~TcpDevice() {
    stopping_ = true;
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
}

std::string TcpDevice::host() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void TcpDevice::set_register(std::uint16_t address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    map_->tab_registers[address] = value;
}

std::uint16_t TcpDevice::get_register(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return map_->tab_registers[address];
}

void TcpDevice::answer_with_exception(std::optional<std::uint8_t> code) {
    std::lock_guard lock(mutex_);
    exception_ = code;
}

void TcpDevice::answer_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<std::uint8_t> TcpDevice::unit_ids_seen() const {
    std::lock_guard lock(mutex_);
    return units_;
}

void TcpDevice::serve() {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    while (!stopping_) {
        timespec wait{};
        if (::ppoll(fds.data(), fds.size(), until_next_answer(wait), nullptr) < 0) continue;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && !serve_one(fds[i].fd)) fds[i].fd = -1;
        }
        std::erase_if(fds, [](const pollfd& p) { return p.fd == -1; });
        if (fds[1].revents & POLLIN) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                ++accepted_;
                ++open_;
                fds.push_back({client, POLLIN, 0});
            }
        }
        for (auto& p : fds) p.revents = 0;
        answer_due();
    }
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

bool TcpDevice::serve_one(int client) {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    std::lock_guard lock(mutex_);
    modbus_set_socket(ctx_, client);
    const int length = modbus_receive(ctx_, query);
    if (length > 0) {
        units_.push_back(query[6]);
        if (delay_.count() == 0)
            answer(client, query, length);
        else
            pending_.push_back({client, Clock::now() + delay_, {query, query + length}});
        return true;
    }
    if (length == 0) return true;  // a request for another unit: libmodbus ignores it
    // The descriptor's number may come back with the next connection: nothing may be sent on it.
    std::erase_if(pending_, [client](const PendingAnswer& p) { return p.client == client; });
    ::close(client);
    --open_;
    return false;
}

// Called with mutex_ held.
void TcpDevice::answer(int client, const std::uint8_t* query, int length) {
    // Counted before the answer goes out, so that a client holding its answer sees it counted.
    ++served_;
    modbus_set_socket(ctx_, client);
    if (exception_)
        modbus_reply_exception(ctx_, query, *exception_);
    else
        modbus_reply(ctx_, query, length, map_);
}

void TcpDevice::answer_due() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(pending_, [&](const PendingAnswer& p) {
        if (p.due > now) return false;
        answer(p.client, p.query.data(), static_cast<int>(p.query.size()));
        return true;
    });
}

const timespec* TcpDevice::until_next_answer(timespec& storage) const {
    if (pending_.empty()) return nullptr;
    const auto next = std::ranges::min(pending_, {}, &PendingAnswer::due).due;
    const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    storage.tv_sec = seconds.count();
    storage.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count();
    return &storage;
}

}  // namespace tarn_wick::sim
