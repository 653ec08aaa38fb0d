#include "base/worker_thread.hpp"

#include <unistd.h>

#include <string>

namespace tarn_wick {

void report_abnormal_end(std::string_view what) {
    std::string line = "thread ended abnormally: ";
    line += what;
    line += '\n';
    // One write, so that the line does not mix with records of other threads.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tarn_wick
