#include "upstream/shared_connection.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarn_wick {

SharedConnection::SharedConnection(const asio::any_io_executor& executor)
    : executor_(asio::make_strand(executor)) {}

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
// The grant's cancel is posted to the waiter's executor, so it comes after this handler has set
// the timer and begun the wait.
asio::awaitable<bool> SharedConnection::take_turn(UpstreamDeadline deadline) {
    const auto waiter = take_or_queue(co_await asio::this_coro::executor);
    if (!waiter) co_return true;
    waiter->timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;
    std::erase(waiting_, waiter);
    co_return false;
}

std::shared_ptr<SharedConnection::Waiter> SharedConnection::take_or_queue(
    const asio::any_io_executor& executor) {
    const std::lock_guard lock(mutex_);
    if (!taken_) {
        taken_ = true;
        return nullptr;
    }
    return waiting_.emplace_back(std::make_shared<Waiter>(executor));
}

// The cancel runs on the waiter's executor, which runs one handler at a time: after the handler
// that began its wait.
void SharedConnection::give_turn() {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        taken_ = false;
        return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace tarn_wick
