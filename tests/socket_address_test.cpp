/*
 * Checks how text is parsed into an address family, a host and a port, how the result is judged to
 * be loopback or not, and how it is turned back into text. Parsing gives either an address or a
 * message, so the tests compare whole addresses on success and the full wording on failure. The
 * loopback table also sends each address back through the text form.
 */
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
    // The address part is valid here, so the message must blame the port: 70000 is above 65535.
    EXPECT_EQ(parse_socket_address("10.0.0.1:70000").error(),
              "\"10.0.0.1:70000\" is not a socket address (a.b.c.d:port or [ipv6]:port): the port "
              "is not a decimal number from 0 to 65535");
}

// What --check says of a metrics address rests on this: only these are out of the network's reach.
TEST(SocketAddress, LoopbackIsAllOf127AndOnlyColonColon1) {
    for (const auto& [text, loopback] : {std::pair{"127.0.0.1:9602", true},
                                         {"127.255.0.9:1", true},
                                         {"[::1]:9602", true},
                                         {"0.0.0.0:9602", false},
                                         {"128.0.0.1:9602", false},
                                         {"192.168.1.20:9602", false},
                                         {"[::]:9602", false},
                                         {"[::ffff:127.0.0.1]:9602", true},
                                         {"[::ffff:10.0.0.1]:9602", false}}) {
        const auto address = parse_socket_address(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(is_loopback(*address), loopback) << text;
        EXPECT_EQ(socket_address_text(*address), text);
    }
}

}  // namespace
}  // namespace tarn_wick
