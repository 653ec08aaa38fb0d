// The supervision loop's decisions, with fake endpoints and a short or a very long pass period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "service/supervision_loop.hpp"
#include "support/captured_stderr.hpp"

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;

// How a fake task finishes: by returning, by throwing, or not within the life of a test.
enum class Ending { Normal, Abnormal, Never };

// Takes its arguments by value, since the coroutine keeps them in its frame and may run on a
// worker after the launcher has returned. The throw happens inside the coroutine, so it reaches
// whoever awaits the task and not the launcher's caller.
asio::awaitable<std::string> fake_serving(Ending ending, std::string name) {
    if (ending == Ending::Abnormal) throw std::runtime_error("failed to spawn thread: fake");
    if (ending == Ending::Never) {
        // A day is far beyond the 20 seconds that run_until allows.
        asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
        co_await forever.async_wait(asio::use_awaitable);
    }
    co_return name;
}

ServerCfg rtu(std::string name, std::string port) {
    ModbusRTUServer server;
    server.server = std::move(name);
    server.server_type = "fake";
    server.port = std::move(port);
    return server;
}

// Endpoints that end as scripted per port (the last ending repeats); records every start.
class FakeEndpoints {
  public:
    // Each port needs at least one ending, because the launcher takes the front of its queue
    // unchecked.
    explicit FakeEndpoints(std::map<std::string, std::deque<Ending>> script)
        : script_(std::move(script)) {}

    // The returned launcher holds `this`, so this object must outlive every call to it. A port
    // that is not in the script makes at() throw.
    EndpointLauncher launcher(asio::any_io_executor workers) {
        return [this, workers](
                   const ModbusRTUServer& server) -> std::expected<EndpointTask, std::string> {
            std::lock_guard lock(mutex_);
            started_.push_back(server.port);
            auto& endings = script_.at(server.port);
            const Ending ending = endings.front();
            // The last ending stays in the queue. With {Normal, Normal, Never} the first two
            // starts end normally, and the third and any later one get Never.
            if (endings.size() > 1) endings.pop_front();
            return EndpointTask{workers, fake_serving(ending, server.server)};
        };
    }

    // Returns a copy made under the lock, so a test can poll it while the launcher adds starts.
    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Ending>> script_;
    std::vector<std::string> started_;
};

class SupervisionLoop : public ::testing::Test {
  protected:
    // The stop comes before the join because a task that ends with Never still has its timer
    // pending, and a join alone would wait for it.
    ~SupervisionLoop() override {
        workers_.stop();
        workers_.join();
    }

    // Only queues the supervisor on main_; nothing of it runs until run_until drives that context.
    // Each call of the source counts as one pass.
    void supervise(std::chrono::milliseconds period, std::vector<ServerCfg> servers,
                   FakeEndpoints& endpoints) {
        ServerSource source = [this, servers] {
            ++passes_;
            return servers;
        };
        asio::co_spawn(main_,
                       supervise_endpoints({.start_wait = 0s, .pass_period = period}, source,
                                           endpoints.launcher(workers_.get_executor())),
                       asio::detached);
    }

    // Drives the supervisor until `done` holds; false if it does not within a bounded time.
    template <class Condition>
    bool run_until(Condition done) {
        // Runs in slices of 5 ms so that `done` is looked at again even when no handler is due.
        // The last check after the loop still counts a condition met in the final slice.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) main_.run_for(5ms);
        return done();
    }

    // Declared before the pool, so it is destroyed after it.
    asio::io_context main_;
    asio::thread_pool workers_{2};
    std::atomic<int> passes_{0};
};

TEST_F(SupervisionLoop, RestartsAnEndpointAtOnceAfterANormalEnd) {
    FakeEndpoints endpoints({{"/dev/a", {Ending::Normal, Ending::Normal, Ending::Never}}});
    // With a pass period of an hour, only the end of the task can bring the restarts.
    supervise(1h, {rtu("a", "/dev/a")}, endpoints);
    ASSERT_TRUE(run_until([&] { return endpoints.started().size() == 3; }));
    // One pass for the first start and one after each of the two normal ends. The third task does
    // not end, so nothing brings a fourth pass.
    EXPECT_EQ(passes_, 3);
}

TEST_F(SupervisionLoop, PassesEveryPeriodAndLeavesAnAbnormallyEndedEndpointStopped) {
    // The script is keyed by port while two of the servers share the name "steady", so the
    // recorded ports show which of the two was started.
    FakeEndpoints endpoints({{"/dev/broken", {Ending::Abnormal}},
                             {"/dev/steady", {Ending::Never}},
                             {"/dev/other", {Ending::Never}}});
    const tarn_wick::testing::CapturedStderr err;
    supervise(
        5ms,
        {rtu("broken", "/dev/broken"), rtu("steady", "/dev/steady"), rtu("steady", "/dev/other")},
        endpoints);
    // The diagnostic comes from a worker thread, in its own time.
    ASSERT_TRUE(run_until([&] {
        return err.text().find("endpoint broken ended abnormally: failed to spawn thread: fake") !=
               std::string::npos;
    })) << err.text();
    // Counting from here gives the loop 20 more passes in which a wrong restart of the broken
    // endpoint would show up in started().
    const int passes_at_end = passes_;
    ASSERT_TRUE(run_until([&] { return passes_ >= passes_at_end + 20; }));
    // Started once each, in the passes after the abnormal end too; the second "steady" is skipped
    // while the first runs.
    EXPECT_EQ(endpoints.started(), (std::vector<std::string>{"/dev/broken", "/dev/steady"}));
}

TEST_F(SupervisionLoop, OpenFailureStopsTheProcessWithItsMessage) {
    // This style runs the test again in a fresh process instead of going on from a bare fork, in
    // which the pool's threads would not exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the worker pool is running
    // Fails before there is any task, unlike Ending::Abnormal, where the launch succeeds and the
    // task itself throws.
    EndpointLauncher refusing =
        [](const ModbusRTUServer& server) -> std::expected<EndpointTask, std::string> {
        return std::unexpected("Failed to open serial line " + server.port +
                               ": No such file or directory");
    };
    // The statement runs in the child process and has to exit there with status 1; returning from
    // main_.run() would fail the test.
    EXPECT_EXIT(
        {
            asio::co_spawn(
                main_,
                supervise_endpoints(
                    {.start_wait = 0s, .pass_period = 1h},
                    [] { return std::vector<ServerCfg>{rtu("a", "/dev/gone")}; }, refusing),
                asio::detached);
            main_.run();
        },
        ::testing::ExitedWithCode(1),
        "Failed to open serial line /dev/gone: No such file or directory");
}

}  // namespace
}  // namespace tarn_wick
