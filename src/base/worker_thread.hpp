#pragma once
// Runs one piece of blocking work on a thread of its own and joins it at once.

#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

namespace tarn_wick {

// Writes the one diagnostic line of a thread that ended abnormally to standard error.
void report_thread_end(std::string_view what);

template <class Body>
using worker_result_t = std::conditional_t<std::is_void_v<std::invoke_result_t<Body&>>,
                                           std::monostate, std::invoke_result_t<Body&>>;

// Runs `body` on a new thread with default settings and waits for it. Returns its result, or
// nullopt when it ended abnormally (threw); the failure itself stays at the thread's boundary.
// A thread that cannot be created throws std::system_error "failed to spawn thread".
template <class Body>
std::optional<worker_result_t<Body>> run_worker(Body body) {
    std::optional<worker_result_t<Body>> result;
    auto boundary = [&] {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                result.emplace();
            } else {
                result.emplace(body());
            }
        } catch (const std::exception& failure) {
            report_thread_end(failure.what());
        } catch (...) {
            report_thread_end("unknown failure");
        }
    };
    std::thread worker;
    try {
        worker = std::thread(boundary);
    } catch (const std::system_error& failure) {
        throw std::system_error(failure.code(), "failed to spawn thread");
    }
    worker.join();
    return result;
}

}  // namespace tarn_wick
