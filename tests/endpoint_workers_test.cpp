// Where endpoints are seated: each on a worker of its own while there are enough, the work of a
// seat runs on that worker's one thread, and a seat given up is free for the next endpoint.
#include "service/endpoint_workers.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <thread>

namespace tarn_wick {
namespace {

std::thread::id thread_of(const EndpointWorkers::Seat& seat) {
    return asio::post(seat.executor(), asio::use_future([] { return std::this_thread::get_id(); }))
        .get();
}

TEST(EndpointWorkers, SeatsEachEndpointOnTheLeastBusyWorkerAndRunsItsWorkOnOneThread) {
    EndpointWorkers workers(2);
    std::optional<EndpointWorkers::Seat> first(workers.seat());
    const EndpointWorkers::Seat second = workers.seat();
    const std::thread::id first_thread = thread_of(*first);
    EXPECT_NE(first_thread, thread_of(second));
    EXPECT_NE(first_thread, std::this_thread::get_id());
    EXPECT_EQ(thread_of(*first), first_thread);

    // Once the first endpoint has gone, its worker is the one with room.
    first.reset();
    EXPECT_EQ(thread_of(workers.seat()), first_thread);
}

}  // namespace
}  // namespace tarn_wick
