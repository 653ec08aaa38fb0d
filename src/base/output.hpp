#pragma once
// Operator lines: standard output, whatever the log level, flushed at once so that they keep
// their order under a pipe or journald.

#include <string_view>

namespace tarn_wick {

void print_line(std::string_view line);

}  // namespace tarn_wick
