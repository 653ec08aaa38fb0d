// A kept upstream connection against a real Modbus TCP device on loopback, and against raw peers
// that close, drop or sit on it as devices in the field do.
#include "upstream/kept_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "sim_device/tcp_device.hpp"
#include "support/raw_tcp_server.hpp"

namespace tarn_wick {
namespace {

using sim::TcpDevice;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;
using tarn_wick::testing::right_answer;
using tarn_wick::testing::serve_rightly;

const UpstreamRequest read_two = modbus::ReadHoldingRequest{0, 2};
const UpstreamValues right_values{0x1234, 0x1234};
constexpr UpstreamDeadline no_limit = std::nullopt;

TEST(KeptConnection, CarriesEveryExchangeOnOneConnectionEachWithItsOwnUnit) {
    TcpDevice device;
    device.set_register(7, 42);
    KeptConnection kept;
    EXPECT_EQ(kept.exchange({device.host(), 1}, modbus::ReadHoldingRequest{7, 1}, no_limit),
              UpstreamValues{42});
    EXPECT_TRUE(kept.exchange({device.host(), 2}, modbus::WriteSingleRequest{8, 5}, no_limit));
    EXPECT_TRUE(
        kept.exchange({device.host(), 255}, modbus::WriteMultipleRequest{9, {6, 7}}, no_limit));
    EXPECT_EQ(device.get_register(8), 5);
    EXPECT_EQ(device.get_register(10), 7);
    EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{1, 2, 255}));
    EXPECT_EQ(device.connections_accepted(), 1u);
    EXPECT_EQ(device.connections_open(), 1u);
}

// The first connection answers one request and then goes dead in one of the ways of the field;
// every later connection is served rightly. The second request must still be answered, on a
// second connection, and go out on it once.
TEST(KeptConnection, FoundDeadIsReplacedAndTheRequestSentOnceMoreOnAFreshOne) {
    const struct {
        const char* what;
        void (*first_connection)(RawConnection&);
        std::size_t frames_sent;  // on both connections
    } cases[] = {
        // Many devices close a client that has been idle for a while. Whether the close comes
        // before the next request or as it comes in, the request is answered.
        {"closed while idle", [](RawConnection& c) { c.send(right_answer(c.read_frame())); }, 2},
        // The device closes it just as the request comes in.
        {"closed on the next request",
         [](RawConnection& c) {
             c.send(right_answer(c.read_frame()));
             c.read_frame();
         },
         3},
    };
    for (const auto& c : cases) {
        std::atomic<int> connections{0};
        RawTcpServer device([&](RawConnection& connection) {
            if (connections++ == 0) return c.first_connection(connection);
            serve_rightly(connection);
        });
        KeptConnection kept;
        ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(device.connections_accepted(), 2u) << c.what;
        EXPECT_EQ(device.frames_received().size(), c.frames_sent + 1) << c.what;
    }
}

TEST(KeptConnection, AnswersAfterTheDeviceWasRestartedAtTheSameAddress) {
    auto device = std::make_unique<TcpDevice>();
    const std::uint16_t port = device->port();
    KeptConnection kept;
    const UpstreamTarget target{device->host()};
    ASSERT_TRUE(kept.exchange(target, read_two, no_limit));
    device.reset();
    device = std::make_unique<TcpDevice>("127.0.0.1", port);
    EXPECT_TRUE(kept.exchange(target, read_two, no_limit));
    EXPECT_TRUE(kept.exchange(target, read_two, no_limit));
    EXPECT_EQ(device->connections_accepted(), 1u);
}

TEST(KeptConnection, FailsWhenTheFreshConnectionFailsToo) {
    std::atomic<int> connections{0};
    RawTcpServer device([&](RawConnection& connection) {
        if (connections++ == 0) connection.send(right_answer(connection.read_frame()));
        connection.read_frame();  // and closes unanswered
    });
    KeptConnection kept;
    ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    const auto failed = kept.exchange({device.host()}, read_two, no_limit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, UpstreamStep::exchange);
    EXPECT_EQ(failed.error().error, ECONNRESET);
    EXPECT_EQ(device.connections_accepted(), 2u);
    EXPECT_EQ(device.frames_received().size(), 3u);
}

// A device that sits on the first request past the time limit: that request fails at once, is
// not sent again, and its connection is closed before the late answer comes; the next requests
// share one fresh connection.
TEST(KeptConnection, TimeLimitClosesTheConnectionAndTheNextExchangeOpensAFreshOne) {
    std::atomic<int> connections{0};
    std::atomic<bool> closed_before_the_late_answer{false};
    RawTcpServer device([&](RawConnection& connection) {
        if (connections++ == 0) {
            const Bytes request = connection.read_frame();
            closed_before_the_late_answer = connection.wait_for_close();
            connection.send(right_answer(request));
            return;
        }
        serve_rightly(connection);
    });
    KeptConnection kept;
    const UpstreamTarget target{device.host()};
    const auto within_limit = [] { return deadline_after(250, std::chrono::steady_clock::now()); };
    const auto failed = kept.exchange(target, read_two, within_limit());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error, ETIMEDOUT);
    EXPECT_EQ(device.frames_received().size(), 1u);
    EXPECT_EQ(kept.exchange(target, read_two, within_limit()), right_values);
    EXPECT_EQ(kept.exchange(target, read_two, within_limit()), right_values);
    EXPECT_TRUE(closed_before_the_late_answer);
    EXPECT_EQ(device.connections_accepted(), 2u);
}

// A request whose deadline passed while it waited for its turn is sent nowhere: neither on a
// connection kept open nor on a fresh one, which is not even opened. It fails as the time limit
// does, and the connection stays for the next request.
TEST(KeptConnection, SendsNothingOnceTheDeadlineHasPassed) {
    RawTcpServer device(serve_rightly);
    const UpstreamDeadline passed = std::chrono::steady_clock::now();
    KeptConnection fresh;
    const auto unopened = fresh.exchange({device.host()}, read_two, passed);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(device.connections_accepted(), 0u);
    KeptConnection kept;
    ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    for (const auto& failed : {unopened, kept.exchange({device.host()}, read_two, passed)}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().step, UpstreamStep::exchange);
        EXPECT_EQ(failed.error().error, ETIMEDOUT);
    }
    EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    EXPECT_EQ(device.frames_received().size(), 2u);
    EXPECT_EQ(device.connections_accepted(), 1u);
}

}  // namespace
}  // namespace tarn_wick
