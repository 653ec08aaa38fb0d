#pragma once
// The status page for a person at a browser: each line with its settings, counters and last
// error, each upstream device with its state, exchange times and last failure, the logger and the
// replication. Plain HTML that reloads itself every few seconds; it loads nothing else, shows no
// secret (the replication's password is masked) and has no controls.

#include <string>

#include "metrics/observed.hpp"

namespace tarn_wick {

std::string status_page(const Observed& observed);

}  // namespace tarn_wick
