/*
 * Makes loopback endpoints that refuse or ignore connections, by binding to port 0 and asking the
 * kernel which port it chose. One type stops after the bind; the other also listens and uses up
 * its own queue. Both keep their sockets open until destruction, which is what holds the port and
 * its behaviour in place.
 */
#include "support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/socket_address.hpp"

namespace tarn_wick::testing {

namespace {

std::uint16_t port_of(const sockaddr_storage& bound) {
    return ntohs(bound.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

}  // namespace

UnreachableHost::UnreachableHost(const std::string& loopback) {
    const bool v6 = loopback.find(':') != std::string::npos;
    const std::string bracketed = v6 ? "[" + loopback + "]" : loopback;
    const auto address = parse_socket_address(bracketed + ":0");
    // The result is tested before it is dereferenced below, so text that does not parse ends in an
    // exception naming the cause.
    if (!address) throw std::invalid_argument(address.error());
    NativeSocketAddress native = native_socket_address(*address);
    socket_ = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // There is no listen call here: a bound socket that does not listen makes the kernel refuse
    // connects.
    if (socket_ < 0 || ::bind(socket_, native.get(), native.length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&native.storage), &native.length) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (socket_ >= 0) ::close(socket_);
        throw std::runtime_error("cannot bind a free loopback port on " + loopback);
    }
    host_ = bracketed + ":" + std::to_string(port_of(native.storage));
}

UnreachableHost::~UnreachableHost() {
    ::close(socket_);
}

FullListener::FullListener() {
    const auto address = parse_socket_address("127.0.0.1:0");
    NativeSocketAddress native = native_socket_address(*address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 leaves room for one connection nobody accepts.
    if (listener_ < 0 || ::bind(listener_, native.get(), native.length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&native.storage), &native.length) != 0)
        throw std::runtime_error("cannot listen on a free loopback port");
    queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname has replaced port 0 in `native` with the real one, so this reaches the listener.
    // The kernel completes the handshake without an accept, and the connection stays queued while
    // `queued_` is open.
    if (queued_ < 0 || ::connect(queued_, native.get(), native.length) != 0)
        throw std::runtime_error("cannot fill the listener's queue");
    host_ = "127.0.0.1:" + std::to_string(port_of(native.storage));
}

FullListener::~FullListener() {
    ::close(queued_);
    ::close(listener_);
}

}  // namespace tarn_wick::testing
