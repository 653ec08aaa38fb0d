#pragma once
// A kept upstream connection that its users (the lines and the logger under "shared", one line or
// the logger under "per-line") take in turn, in the order they came, each awaiting its turn and
// its exchange without holding a thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "upstream/kept_connection.hpp"

namespace tarn_wick {

class SharedConnection {
  public:
    // No connection is opened until the first exchange needs one. `executor` runs the turns (any
    // executor of the context whose tasks use the connection).
    explicit SharedConnection(const asio::any_io_executor& executor);

    // The exchange on the kept connection once the exchanges that came before it have ended; it
    // ends by `deadline`, its wait for them included. One whose deadline passes while it waits is
    // never sent: it fails then, as by the time limit. The awaiting task's executor runs one
    // handler at a time (a strand).
    asio::awaitable<UpstreamOutcome> exchange(const UpstreamTarget& target,
                                              const UpstreamRequest& request,
                                              UpstreamDeadline deadline);

    // Where a task that has no strand of its own (the logger's samples) runs its exchanges.
    const asio::any_io_executor& executor() const { return executor_; }

  private:
    // One exchange waiting for the turn: woken by its timer at its deadline, or by give_turn,
    // which marks it granted and cancels the timer on the waiter's own executor.
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool granted = false;  // under mutex_
    };

    // Whether the turn came before the deadline.
    asio::awaitable<bool> take_turn(UpstreamDeadline deadline);
    // Takes the free turn (null), or queues a waiter for it whose timer runs on `executor`.
    std::shared_ptr<Waiter> take_or_queue(const asio::any_io_executor& executor);
    void give_turn();

    asio::any_io_executor executor_;
    // The turn, and those waiting for it in the order they came. A waiter whose deadline passed
    // leaves the queue under the same lock that a giver takes it under, so the turn is never
    // handed to nobody (a cancelled wait on a channel may lose what was sent to it).
    std::mutex mutex_;
    bool taken_ = false;
    std::deque<std::shared_ptr<Waiter>> waiting_;
    KeptConnection kept_;
};

}  // namespace tarn_wick
