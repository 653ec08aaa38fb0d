#include "base/socket_address.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace tarn_wick {
namespace {

TEST(SocketAddress, TakesBothNumericFormsWithTheirPort) {
    EXPECT_EQ(parse_socket_address("192.168.1.20:502"),
              (SocketAddress{AF_INET, "192.168.1.20", 502}));
    EXPECT_EQ(parse_socket_address("0.0.0.0:0"), (SocketAddress{AF_INET, "0.0.0.0", 0}));
    EXPECT_EQ(parse_socket_address("[::1]:65535"), (SocketAddress{AF_INET6, "::1", 65535}));
    EXPECT_EQ(parse_socket_address("[2001:db8::ffff:1.2.3.4]:1502"),
              (SocketAddress{AF_INET6, "2001:db8::ffff:1.2.3.4", 1502}));
}

TEST(SocketAddress, ErrorNamesTheTextAndTheFault) {
    const auto parsed = parse_socket_address("plc.local:502");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(),
              "\"plc.local:502\" is not a socket address (a.b.c.d:port or [ipv6]:port): the "
              "address is not a numeric IPv4 address");
    EXPECT_EQ(parse_socket_address("10.0.0.1:70000").error(),
              "\"10.0.0.1:70000\" is not a socket address (a.b.c.d:port or [ipv6]:port): the port "
              "is not a decimal number from 0 to 65535");
}

}  // namespace
}  // namespace tarn_wick
