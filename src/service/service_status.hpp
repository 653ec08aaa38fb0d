#pragma once
// The one-line status an operator reads in `systemctl status`: per serial line the counts since
// start, then what the register logger has stored or why it stopped.

#include <string>

#include "registers/logger_status.hpp"
#include "service/line_counters.hpp"

namespace tarn_wick {

std::string service_status(const LineCounters& lines, const LoggerStatus& logger);

}  // namespace tarn_wick
