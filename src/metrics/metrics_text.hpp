#pragma once
// The metrics of the process in the Prometheus text format (0.0.4): base units, `_total` on
// counters, every labelled series there from the start, and each label bounded by the
// configuration (lines, upstream devices, forwarded function codes) or by a fixed list.

#include <string>

#include "metrics/observed.hpp"

namespace tarn_wick {

std::string metrics_text(const Observed& observed);

// The exception codes the Modbus application protocol defines; any other is counted as "other".
inline constexpr std::uint8_t standard_exception_codes[] = {1, 2, 3, 4, 5, 6, 8, 10, 11};

}  // namespace tarn_wick
