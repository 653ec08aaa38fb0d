#include "serial/lane_outcome.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace tarn_wick {

namespace {

// A request given to a lane, taken by whichever comes first: its job, when its turn comes, or
// its deadline, while it is still queued. Whoever takes it resumes the endpoint with the
// answer; the other does nothing, so a request answered at its deadline is never sent.
struct LaneTurn {
    enum class State { queued, performing, answered };

    // The run time keeps running until the turn is over.
    explicit LaneTurn(const asio::any_io_executor& executor)
        : executor(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          deadline(executor) {}

    bool take(State by) {
        State queued = State::queued;
        return state.compare_exchange_strong(queued, by);
    }

    // Resumes the endpoint on its executor. The timer is stopped there too, so that a long
    // limit leaves no wait behind each answer.
    static void resume_with(std::shared_ptr<LaneTurn> turn, std::exception_ptr failure,
                            modbus::Outcome outcome) {
        const asio::any_io_executor executor = turn->executor;
        asio::post(executor,
                   [turn = std::move(turn), failure, outcome = std::move(outcome)]() mutable {
                       turn->deadline.cancel();
                       std::move(turn->resume)(failure, std::move(outcome));
                   });
    }

    std::atomic<State> state{State::queued};
    asio::any_io_executor executor;
    asio::steady_timer deadline;
    std::move_only_function<void(std::exception_ptr, modbus::Outcome)> resume;
};

}  // namespace

asio::awaitable<modbus::Outcome> outcome_on(ExchangeLane& lane, UpstreamCall call,
                                            const ForwardingService& service) {
    auto turn = std::make_shared<LaneTurn>(co_await asio::this_coro::executor);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, modbus::Outcome)>(
        [&](auto resume) {
            turn->resume = std::move(resume);
            if (call.deadline) {
                turn->deadline.expires_at(*call.deadline);
                turn->deadline.async_wait(
                    [turn, late = service.answer_at_deadline(call)](std::error_code) {
                        if (turn->take(LaneTurn::State::answered))
                            LaneTurn::resume_with(turn, nullptr, late);
                    });
            }
            lane.submit([turn, call = std::move(call), service](KeptConnection& kept) mutable {
                if (!turn->take(LaneTurn::State::performing)) return;
                std::exception_ptr failure;
                modbus::Outcome outcome;
                try {
                    outcome = service.perform(std::move(call), kept);
                } catch (...) {
                    failure = std::current_exception();
                }
                LaneTurn::resume_with(std::move(turn), failure, std::move(outcome));
            });
        },
        asio::use_awaitable);
}

}  // namespace tarn_wick
