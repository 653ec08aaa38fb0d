#pragma once
// Runs an upstream task to its end on the calling thread.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace tarn_wick {

// Runs `task` on `context` (which holds nothing else that runs) until it ends, and gives what it
// gave, or throws what it threw. The context runs on the calling thread alone, so it runs one
// handler at a time, as the upstream exchanges want.
template <class T>
T run_to_end(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr thrown, T value) {
        failure = thrown;
        if (!thrown) result.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace tarn_wick
