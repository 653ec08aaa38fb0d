// A kept connection that many tasks take in turn, on a pool of threads as the run time's
// workers, against a real Modbus TCP device on loopback.
#include "upstream/shared_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "modbus/mbap.hpp"
#include "sim_device/tcp_device.hpp"

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;

const UpstreamRequest read_one = modbus::request_pdu(modbus::ReadHoldingRequest{0, 1});

// The exchange on `shared`, awaited by a task on a strand of its own; `target` outlives it.
std::future<UpstreamOutcome> exchange_on(asio::thread_pool& pool, SharedConnection& shared,
                                         const UpstreamTarget& target, UpstreamDeadline deadline) {
    return asio::co_spawn(asio::make_strand(pool), shared.exchange(target, read_one, deadline),
                          asio::use_future);
}

// Many tasks queue for the turn while the device sits on every request. Their deadlines come in
// threes, so that as each exchange ends at its deadline, the turn is handed over in the very
// instant that the next ones give up waiting for it. However each wait ends, the turn is never
// lost: once they have all ended and the device answers again, the next exchange is answered.
TEST(SharedConnection, TheTurnOutlivesEveryDeadlineThatPassesInTheQueue) {
    sim::TcpDevice device;
    device.set_register(0, 5);
    asio::thread_pool pool(4);
    SharedConnection shared(pool.get_executor());
    // The workers end before the connection does, even when an assertion gives up early.
    struct Joined {
        asio::thread_pool& pool;
        ~Joined() {
            pool.stop();
            pool.join();
        }
    } joined{pool};
    const UpstreamTarget target{device.host()};
    for (int round = 0; round < 5; ++round) {
        device.answer_after(1h);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::future<UpstreamOutcome>> queued;
        for (int i = 0; i < 30; ++i)
            queued.push_back(exchange_on(pool, shared, target, start + 5ms + (i / 3) * 5ms));
        for (auto& outcome : queued) {
            ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "round " << round;
            const auto values = outcome.get();
            ASSERT_FALSE(values) << "round " << round;
            EXPECT_THAT(values.error().kind,
                        ::testing::AnyOf(UpstreamFailureKind::timed_out,
                                         UpstreamFailureKind::connect_timed_out))
                << values.error().description;
        }
        device.answer_after(0ms);
        auto next = exchange_on(pool, shared, target, std::nullopt);
        ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(next.get(), (UpstreamAnswer{0x03, 0x02, 0x00, 5})) << "round " << round;
    }
}

}  // namespace
}  // namespace tarn_wick
