#pragma once

#include <string_view>

namespace tarn_wick {

// Writes `message` and a line feed to standard error and ends the whole process with status 1,
// without running destructors under threads that may still be live.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tarn_wick
