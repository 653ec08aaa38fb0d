#include "base/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarn_wick {

void fatal_error(std::string_view message) {
    std::fflush(nullptr);  // operator lines already printed must not be lost
    std::string line(message);
    line += '\n';
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

}  // namespace tarn_wick
