#include "base/output.hpp"

#include <cstdio>
#include <string>

namespace tarn_wick {

void print_line(std::string_view line) {
    // One call, so that a line printed by another thread never lands inside this one.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarn_wick
