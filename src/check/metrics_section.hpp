#pragma once
// The metrics endpoint of the `metrics` table, as `--check` explains it.

#include "check/check_section.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// Where Prometheus and a browser find it; a warning when other hosts can reach it, since it asks
// nobody for a password; and whether a run could listen there, tried and let go at once.
CheckSection metrics_section(const MetricsSettings& metrics);

}  // namespace tarn_wick
