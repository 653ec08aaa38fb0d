// A kept upstream connection against a real Modbus TCP device on loopback, and against raw peers
// that close, drop or sit on it as devices in the field do.
#include "upstream/kept_connection.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "modbus/mbap.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/raw_tcp_server.hpp"
#include "upstream/run_to_end.hpp"

namespace tarn_wick {
namespace {

using sim::TcpDevice;
using tarn_wick::testing::Bytes;
using tarn_wick::testing::RawConnection;
using tarn_wick::testing::RawTcpServer;
using tarn_wick::testing::right_answer;
using tarn_wick::testing::serve_rightly;

const UpstreamRequest read_two = modbus::request_pdu(modbus::ReadHoldingRequest{0, 2});
const UpstreamRequest write_one = modbus::request_pdu(modbus::WriteSingleRequest{4, 9});
const UpstreamRequest write_two = modbus::request_pdu(modbus::WriteMultipleRequest{4, {9, 10}});
const UpstreamAnswer right_values{0x03, 0x04, 0x12, 0x34, 0x12, 0x34};
constexpr UpstreamDeadline no_limit = std::nullopt;

// A kept connection whose exchanges the test's thread runs to their end, one at a time.
class Kept {
  public:
    UpstreamOutcome exchange(const UpstreamTarget& target, const UpstreamRequest& request,
                             UpstreamDeadline deadline) {
        return run_to_end(context_, connection_.exchange(target, request, deadline));
    }

  private:
    asio::io_context context_{1};
    KeptConnection connection_;
};

std::uint16_t transaction_of(const Bytes& frame) {
    return static_cast<std::uint16_t>((frame.at(0) << 8) | frame.at(1));
}

TEST(KeptConnection, CarriesEveryExchangeOnOneConnectionEachWithItsOwnUnit) {
    TcpDevice device;
    device.set_register(7, 42);
    Kept kept;
    EXPECT_EQ(kept.exchange({device.host(), 1},
                            modbus::request_pdu(modbus::ReadHoldingRequest{7, 1}), no_limit),
              (UpstreamAnswer{0x03, 0x02, 0x00, 42}));
    EXPECT_TRUE(kept.exchange({device.host(), 2},
                              modbus::request_pdu(modbus::WriteSingleRequest{8, 5}), no_limit));
    EXPECT_TRUE(kept.exchange({device.host(), 255},
                              modbus::request_pdu(modbus::WriteMultipleRequest{9, {6, 7}}),
                              no_limit));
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
        Kept kept;
        ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(device.connections_accepted(), 2u) << c.what;
        EXPECT_EQ(device.frames_received().size(), c.frames_sent + 1) << c.what;
    }
}

// The first connection answers one read, then takes the next request and drops the connection
// unanswered, with a close or a reset. The request went out, and the device may have performed
// it: a read is sent once more on a fresh connection and answered, a write fails and is never
// sent again (it may start a motor or count a pulse). The next request opens a fresh connection.
TEST(KeptConnection, AfterItsBytesWentOutAReadIsSentOnceMoreAndAWriteNever) {
    const struct {
        const char* what;
        UpstreamRequest request;
        bool reset;
        bool sent_again;
    } cases[] = {
        {"read, closed", read_two, false, true},
        {"read, reset", read_two, true, true},
        {"single write, closed", write_one, false, false},
        {"single write, reset", write_one, true, false},
        {"multiple write, closed", write_two, false, false},
        {"multiple write, reset", write_two, true, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> connections{0};
        RawTcpServer device([&](RawConnection& connection) {
            if (connections++ > 0) return serve_rightly(connection);
            connection.send(right_answer(connection.read_frame()));
            connection.read_frame();
            if (c.reset) connection.reset_on_return();
        });
        Kept kept;
        ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        const auto outcome = kept.exchange({device.host()}, c.request, no_limit);
        EXPECT_EQ(outcome.has_value(), c.sent_again) << c.what;
        if (!outcome) {
            EXPECT_EQ(outcome.error().kind, UpstreamFailureKind::closed_after_send) << c.what;
        }
        // The first read, then the request once, or twice when it was sent again.
        EXPECT_EQ(device.frames_received().size(), c.sent_again ? 3u : 2u) << c.what;
        EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values) << c.what;
        EXPECT_EQ(device.connections_accepted(), 2u) << c.what;
    }
}

// The first connection sends its first answer a byte at a time, and its second twice in one
// piece (a device or converter that sent it again). Each is framed by its header's length, and
// the copy behind the second is never taken for the next request: that one goes out on a fresh
// connection, while the first, kept open by the device, would never answer it.
TEST(KeptConnection, AnAnswerIsFramedByItsLengthHoweverItsBytesCome) {
    std::atomic<int> connections{0};
    RawTcpServer device([&](RawConnection& connection) {
        if (connections++ > 0) return serve_rightly(connection);
        for (const std::uint8_t byte : right_answer(connection.read_frame())) {
            connection.send({byte});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Bytes twice = right_answer(connection.read_frame());
        twice.insert(twice.end(), twice.begin(), twice.end());
        connection.send(twice);
        connection.wait_for_close();
    });
    Kept kept;
    const auto within_5s = [] { return deadline_after(5000, std::chrono::steady_clock::now()); };
    EXPECT_EQ(kept.exchange({device.host()}, read_two, within_5s()), right_values);
    EXPECT_EQ(kept.exchange({device.host()}, read_two, within_5s()), right_values);
    EXPECT_EQ(kept.exchange({device.host()}, read_two, within_5s()), right_values);
    EXPECT_EQ(device.connections_accepted(), 2u);
    EXPECT_EQ(device.frames_received().size(), 3u);
}

// One sequence of transaction identifiers for every connection, never begun again: an answer
// that a device or converter kept from an earlier connection never carries a later request's.
TEST(KeptConnection, TransactionIdentifiersGoOnFromOneConnectionToTheNext) {
    RawTcpServer device(serve_rightly);
    for (int round = 0; round < 3; ++round) {
        Kept kept;
        ASSERT_TRUE(kept.exchange({device.host()}, read_two, no_limit));
        ASSERT_TRUE(kept.exchange({device.host()}, write_one, no_limit));
    }
    const auto frames = device.frames_received();
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(transaction_of(frames[i]), std::uint16_t(transaction_of(frames[i - 1]) + 1))
            << "frame " << i;
    EXPECT_EQ(device.connections_accepted(), 3u);
}

TEST(KeptConnection, AnswersAfterTheDeviceWasRestartedAtTheSameAddress) {
    auto device = std::make_unique<TcpDevice>();
    const std::uint16_t port = device->port();
    Kept kept;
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
    Kept kept;
    ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    const auto failed = kept.exchange({device.host()}, read_two, no_limit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, UpstreamFailureKind::closed_after_send);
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
    Kept kept;
    const UpstreamTarget target{device.host()};
    const auto within_limit = [] { return deadline_after(250, std::chrono::steady_clock::now()); };
    const auto failed = kept.exchange(target, read_two, within_limit());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, UpstreamFailureKind::timed_out);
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
    Kept fresh;
    const auto unopened = fresh.exchange({device.host()}, read_two, passed);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(device.connections_accepted(), 0u);
    Kept kept;
    ASSERT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    for (const auto& failed : {unopened, kept.exchange({device.host()}, read_two, passed)}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, UpstreamFailureKind::timed_out);
    }
    EXPECT_EQ(kept.exchange({device.host()}, read_two, no_limit), right_values);
    EXPECT_EQ(device.frames_received().size(), 2u);
    EXPECT_EQ(device.connections_accepted(), 1u);
}

}  // namespace
}  // namespace tarn_wick
