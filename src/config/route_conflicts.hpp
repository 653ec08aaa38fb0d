#pragma once
// What only the whole file shows about the routes of `[[devices]]`: a device name given twice, a
// `lines` entry that names no serial line, and a unit that cannot go to a device on a line it is
// routed on (the line's own `id`, or a unit routed there already).

#include <toml++/toml.h>

#include <optional>

#include "config/config_error.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// The first such problem in file order, placed at the value that makes it; `read` is what the
// decoder made of `root`.
std::optional<ConfigError> route_conflict(const toml::table& root, const ConfigSet& read);

}  // namespace tarn_wick
