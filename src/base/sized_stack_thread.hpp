#pragma once
// Runs work that recurses as deep as its input on a thread whose stack is sized for it.

#include <cstddef>
#include <functional>

namespace tarn_wick {

// Runs `body` on a new thread with a stack of at least `stack_bytes` and waits for it; an
// exception from `body` is thrown again here. Only the pages the work touches become memory.
// A thread that cannot be created throws std::system_error.
void run_with_stack_size(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace tarn_wick
