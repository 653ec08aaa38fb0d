#include "upstream/shared_connection.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarn_wick {

SharedConnection::SharedConnection(const asio::any_io_executor& executor)
    : executor_(asio::make_strand(executor)), turn_(executor, 1) {
    give_turn();
}

asio::awaitable<UpstreamOutcome> SharedConnection::exchange(const UpstreamTarget& target,
                                                            const UpstreamRequest& request,
                                                            UpstreamDeadline deadline) {
    if (!co_await take_turn(deadline))
        co_return std::unexpected(unsent_after_deadline(target.host));
    // The turn is given back however the exchange ends, a throw included.
    struct Holder {
        SharedConnection& shared;
        ~Holder() { shared.give_turn(); }
    } holder{*this};
    co_return co_await kept_.exchange(target, request, deadline);
}

// A free turn is taken at once. Otherwise the wait for it races the deadline: a turn that comes
// in the same instant as the deadline is taken, and the exchange then finds its deadline passed.
asio::awaitable<bool> SharedConnection::take_turn(UpstreamDeadline deadline) {
    if (turn_.try_receive([](std::error_code, bool) {})) co_return true;
    if (!deadline) {
        co_await turn_.async_receive(asio::use_awaitable);
        co_return true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto [order, turn_error, token, timer_error] =
        co_await asio::experimental::make_parallel_group(
            turn_.async_receive(asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return !turn_error;
}

void SharedConnection::give_turn() {
    turn_.try_send(std::error_code{}, true);
}

}  // namespace tarn_wick
