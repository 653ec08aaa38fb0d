// How endpoints share the workers: work waits only while every worker is busy, as a line whose
// request is being forwarded keeps its worker busy, and waiting work is taken in the order it came.
#include "service/endpoint_workers.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 20s;  // only so that a fault fails instead of hanging

// Work that keeps a worker busy until released, as a forwarded request does. The work shares the
// promises: it may still be between them when the test is done with the object.
class BusyWorker {
  public:
    explicit BusyWorker(EndpointWorkers& workers) {
        asio::post(workers.executor(), [promises = promises_] {
            promises->started.set_value();
            promises->release.get_future().wait();
        });
    }
    ~BusyWorker() { release(); }

    bool started() {
        return promises_->started.get_future().wait_for(kLimit) == std::future_status::ready;
    }
    void release() {
        if (!released_) promises_->release.set_value();
        released_ = true;
    }

  private:
    struct Promises {
        std::promise<void> started, release;
    };
    std::shared_ptr<Promises> promises_ = std::make_shared<Promises>();
    bool released_ = false;
};

TEST(EndpointWorkers, WorkWaitsOnlyWhileEveryWorkerIsBusyThenInTheOrderItCame) {
    EndpointWorkers workers(2);
    BusyWorker first(workers);
    ASSERT_TRUE(first.started());
    // One worker is busy: the other takes the next work, whoever posted what before.
    BusyWorker second(workers);
    ASSERT_TRUE(second.started());

    // Both busy: work waits, and the first worker freed takes it in the order it came.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 1; i <= 3; ++i)
        done.push_back(asio::post(workers.executor(), asio::use_future([&, i] {
                                      std::lock_guard lock(mutex);
                                      order.push_back(i);
                                  })));
    first.release();
    for (auto& d : done) ASSERT_EQ(d.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tarn_wick
