/*
 * Parses numeric socket addresses, prints them, and converts them to the form the system calls
 * take. parse_socket_address wraps the reason found by parse_parts in a message that quotes the
 * whole text. Parsing accepts only what inet_pton accepts, and native_socket_address relies on
 * that when it converts the stored text again without looking at the result. is_loopback judges
 * the converted bytes, so different spellings of one IPv6 address get the same answer.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace tarn_wick {

namespace {

bool is_numeric_address(int family, const std::string& address) {
    in6_addr parsed{};  // large enough for either family
    return ::inet_pton(family, address.c_str(), &parsed) == 1;
}

// Digits only: from_chars would also stop quietly at a trailing character.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // "65536" fails with a range error, "-1" and "+80" with no digits read, and "80x" because end
    // stops at the x.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::unexpected("the port is not a decimal number from 0 to 65535");
    return port;
}

std::expected<SocketAddress, std::string> parse_parts(std::string_view text) {
    int family = AF_INET;
    std::string_view address;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected("the '[' has no matching ']'");
        family = AF_INET6;
        // For "[::1]:502" the bracket closes at index 4, so the address is the 3 characters "::1"
        // and the rest is ":502".
        address = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon splits the text, so an IPv6 address without brackets, such as "::1:502",
        // leaves an empty address and is refused as IPv4. Without a colon the rest stays empty and
        // the next check refuses it.
        const auto colon = text.find(':');
        address = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (!rest.starts_with(':'))
        return std::unexpected("there is no ':' and port after the address");
    SocketAddress parsed{family, std::string(address), 0};
    if (!is_numeric_address(family, parsed.address))
        return std::unexpected(family == AF_INET ? "the address is not a numeric IPv4 address"
                                                 : "the address is not a numeric IPv6 address");
    auto port = parse_port(rest.substr(1));
    if (!port) return std::unexpected(port.error());
    parsed.port = *port;
    return parsed;
}

// Copies either address structure into storage large enough for both; the length records the size
// of the actual structure, not of the storage.
template <typename Native>
NativeSocketAddress native_form(const Native& native) {
    NativeSocketAddress result;
    static_assert(sizeof native <= sizeof result.storage);
    std::memcpy(&result.storage, &native, sizeof native);
    result.length = sizeof native;
    return result;
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    auto parsed = parse_parts(text);
    if (!parsed)
        return std::unexpected(
            fmt::format("\"{}\" is not a socket address (a.b.c.d:port or [ipv6]:port): {}", text,
                        parsed.error()));
    return parsed;
}

std::string socket_address_text(const SocketAddress& address) {
    if (address.family == AF_INET6) return fmt::format("[{}]:{}", address.address, address.port);
    return fmt::format("{}:{}", address.address, address.port);
}

// An IPv4 address written in its IPv6 form (::ffff:127.0.0.1) counts as what it is.
bool is_loopback(const SocketAddress& address) {
    const NativeSocketAddress native = native_socket_address(address);
    if (address.family == AF_INET) {
        const in_addr_t ipv4 = reinterpret_cast<const sockaddr_in*>(native.get())->sin_addr.s_addr;
        return (ntohl(ipv4) >> 24) == 127;
    }
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6*>(native.get())->sin6_addr;
    // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
    return IN6_IS_ADDR_LOOPBACK(&ipv6) || (IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[12] == 127);
}

// The text was checked when it was parsed, so inet_pton cannot fail here.
NativeSocketAddress native_socket_address(const SocketAddress& address) {
    if (address.family == AF_INET6) {
        sockaddr_in6 native{};
        native.sin6_family = AF_INET6;
        native.sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.address.c_str(), &native.sin6_addr);
        return native_form(native);
    }
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.address.c_str(), &native.sin_addr);
    return native_form(native);
}

}  // namespace tarn_wick
