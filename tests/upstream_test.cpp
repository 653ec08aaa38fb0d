// The upstream operations against a real Modbus TCP server on loopback, and against a raw peer
// where a real server cannot misbehave on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "sim_device/tcp_device.hpp"
#include "support/free_port.hpp"
#include "support/raw_tcp_server.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {
namespace {

using sim::TcpDevice;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::mbap_reply;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;
using tarn_wick::testing::unreachable_host;
using ::testing::HasSubstr;

// Each operation with fixed arguments, so that every failure is shown for all three.
struct Operation {
    const char* name;
    std::function<void(std::string)> run;
};
const Operation operations[] = {
    {"read", [](std::string host) { upstream_read_holding(std::move(host), 0, 2); }},
    {"write single", [](std::string host) { upstream_write_single(std::move(host), 0, 1); }},
    {"write multiple",
     [](std::string host) {
         upstream_write_multiple(std::move(host), 0, {1, 2});
     }},
};

// The message of the UpstreamError that `run` throws, or a note that it did not throw.
std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const UpstreamError& error) {
        return error.what();
    }
    return "(no failure)";
}

void expect_every_operation_fails(const std::string& host, const std::string& message_part) {
    for (const auto& operation : operations)
        EXPECT_THAT(failure_of([&] { operation.run(host); }), HasSubstr(message_part))
            << operation.name << " on " << host;
}

// The device learns of a closed connection a moment after the client closed it.
bool device_sees_all_closed(const TcpDevice& device) {
    for (int i = 0; i < 1000 && device.connections_open() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return device.connections_open() == 0;
}

class UpstreamOnDevice : public ::testing::TestWithParam<const char*> {
  protected:
    TcpDevice device{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothFamilies, UpstreamOnDevice, ::testing::Values("127.0.0.1", "::1"));

TEST_P(UpstreamOnDevice, ReadReturnsTheDeviceValuesInOrder) {
    device.set_register(10, 0x1111);
    device.set_register(11, 0xBEEF);
    device.set_register(65535, 7);
    EXPECT_EQ(upstream_read_holding(device.host(), 10, 3),
              (std::vector<std::uint16_t>{0x1111, 0xBEEF, 0}));
    EXPECT_EQ(upstream_read_holding(device.host(), 65535, 1), std::vector<std::uint16_t>{7});
    EXPECT_EQ(upstream_read_holding(device.host(), 0, 125).size(), 125u);
}

TEST_P(UpstreamOnDevice, WritesChangeTheDevice) {
    upstream_write_single(device.host(), 20, 0xABCD);
    EXPECT_EQ(device.get_register(20), 0xABCD);

    std::vector<std::uint16_t> values(123);
    std::iota(values.begin(), values.end(), 1000);
    upstream_write_multiple(device.host(), 300, values);
    for (std::uint16_t i = 0; i < 123; ++i) EXPECT_EQ(device.get_register(300 + i), 1000 + i);
}

TEST_P(UpstreamOnDevice, EachCallUsesUnit255OnAConnectionOfItsOwnClosedWhenItReturns) {
    for (const auto& operation : operations) {
        operation.run(device.host());
        EXPECT_TRUE(device_sees_all_closed(device)) << operation.name;
    }
    EXPECT_EQ(device.connections_accepted(), 3u);
    EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255, 255}));
}

TEST(Upstream, ExceptionReplyOfAnyCodeFails) {
    TcpDevice device;
    for (std::uint8_t code = 0x01; code <= 0x0B; ++code) {
        device.answer_with_exception(code);
        expect_every_operation_fails(device.host(), "on " + device.host() + " failed: ");
    }
    device.answer_with_exception(0x02);
    EXPECT_EQ(
        failure_of([&] { upstream_read_holding(device.host(), 4, 2); }),
        "reading 2 holding registers at 4 on " + device.host() + " failed: Illegal data address");

    // Codes that no standard defines, which libmodbus's server will not send.
    for (const std::uint8_t code : {0x00, 0x0C, 0x55, 0xFF}) {
        RawTcpServer server([code](RawConnection& connection) {
            const Bytes request = connection.read_frame();
            const auto function = static_cast<std::uint8_t>(request.at(7) | 0x80);
            connection.send(mbap_reply(request, {function, code}));
        });
        expect_every_operation_fails(server.host(), "on " + server.host() + " failed: ");
    }
}

TEST(Upstream, UnreachableDeviceFailsAtConnectingWithTheSystemsReason) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        const auto unreachable = unreachable_host(loopback);
        const std::string& host = unreachable.host();
        expect_every_operation_fails(host, "connecting on " + host + " failed: Connection refused");
    }
}

TEST(Upstream, ConnectionClosedWithoutAnAnswerFails) {
    RawTcpServer server([](RawConnection& connection) { connection.read_frame(); });
    expect_every_operation_fails(server.host(), "failed: Connection reset by peer");
    EXPECT_EQ(server.frames_received().size(), 3u);
}

TEST(Upstream, WaitsForASlowAnswerWithoutATimeLimit) {
    // Longer than libmodbus's default 0.5 s before the first byte and between two bytes.
    RawTcpServer server([](RawConnection& connection) {
        const Bytes reply = mbap_reply(connection.read_frame(), {0x03, 0x02, 0x12, 0x34});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        connection.send(Bytes(reply.begin(), reply.begin() + 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        connection.send(Bytes(reply.begin() + 9, reply.end()));
    });
    EXPECT_EQ(upstream_read_holding(server.host(), 0, 1), std::vector<std::uint16_t>{0x1234});
}

TEST(Upstream, WaitsForALiveDeviceLongerThanAVanishedOneIsGiven) {
    // 40 s of silence from a device whose TCP stack acknowledges the request and the keepalive
    // probes: past the 30 s after which a device that has gone is given up.
    RawTcpServer server([](RawConnection& connection) {
        const Bytes request = connection.read_frame();
        std::this_thread::sleep_for(std::chrono::seconds(40));
        connection.send(mbap_reply(request, {0x03, 0x02, 0x12, 0x34}));
    });
    EXPECT_EQ(upstream_read_holding(server.host(), 0, 1), std::vector<std::uint16_t>{0x1234});
}

TEST(Upstream, ReadAnsweredWithAnotherCountOfValuesFails) {
    RawTcpServer server([](RawConnection& connection) {
        connection.send(mbap_reply(connection.read_frame(), {0x03, 0x04, 0, 1, 0, 2}));
    });
    EXPECT_THAT(failure_of([&] { upstream_read_holding(server.host(), 0, 3); }),
                HasSubstr("reading 3 holding registers at 0 on " + server.host() + " failed: "));
}

TEST(Upstream, QuantitiesAboveTheProtocolLimitsFailBeforeARequestIsSent) {
    TcpDevice device;
    EXPECT_THAT(failure_of([&] { upstream_read_holding(device.host(), 0, 126); }),
                HasSubstr("failed: Too many data"));
    EXPECT_THAT(failure_of([&] {
                    upstream_write_multiple(device.host(), 0, std::vector<std::uint16_t>(124, 1));
                }),
                HasSubstr("failed: Too many data"));
    EXPECT_EQ(device.requests_served(), 0u);
}

TEST(Upstream, HostTextsThatAreNotSocketAddressesFailBeforeAnyConnection) {
    TcpDevice v4("127.0.0.1");
    TcpDevice v6("::1");
    const std::string p4 = std::to_string(v4.port());
    const std::string p6 = std::to_string(v6.port());
    const std::string texts[] = {
        "127.0.0.1",                                       // no port
        "127.0.0.1:",                                      // empty port
        "localhost:" + p4,                                 // a host name
        "127.1:" + p4,                                     // a short form that name look-up accepts
        " 127.0.0.1:" + p4,                                // stray blanks
        "127.0.0.1:" + p4 + " ",                           //
        "127.0.0.1 :" + p4,                                //
        "127.0.0.1: " + p4,                                //
        "127.0.0.1:+" + p4,                                // a sign
        "127.0.0.1:" + p4 + "x",                           // trailing text
        "tcp://127.0.0.1:" + p4,                           // leading text
        "127.0.0.1:" + std::to_string(65536 + v4.port()),  // above 65535, wrapping to the port
        "[127.0.0.1]:" + p4,                               // IPv4 in brackets
        "::1:" + p6,                                       // unbracketed IPv6
        "::1",                                             //
        "[::1]",                                           // no port
        "[::1]:" + p6 + ":1",                              //
        "[::1:" + p6,                                      // no closing bracket
        "",                                                // empty
    };
    for (const auto& text : texts) expect_every_operation_fails(text, "is not a socket address");

    // A connection begun by any of them would have been accepted before this one.
    upstream_read_holding(v4.host(), 0, 1);
    upstream_read_holding(v6.host(), 0, 1);
    EXPECT_EQ(v4.connections_accepted(), 1u);
    EXPECT_EQ(v6.connections_accepted(), 1u);
}

}  // namespace
}  // namespace tarn_wick
