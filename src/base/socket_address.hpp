#pragma once
// A numeric socket address with its port, never a name to look up: the upstream device's `host`,
// and where the metrics endpoint listens.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarn_wick {

struct SocketAddress {
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // the numeric address, without brackets
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// Accepts "a.b.c.d:port" and "[ipv6]:port" with a decimal port, and nothing around them. The
// error names the text and what is wrong with it.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// The address as it is written: "a.b.c.d:port" or "[ipv6]:port".
std::string socket_address_text(const SocketAddress& address);

// True for 127.0.0.0/8 and ::1: only this host can reach the address.
bool is_loopback(const SocketAddress& address);

// The address as the system's socket calls take it.
struct NativeSocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
NativeSocketAddress native_socket_address(const SocketAddress& address);

}  // namespace tarn_wick
