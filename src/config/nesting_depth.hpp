#pragma once
// Refuses documents whose tables nest deeper than a configuration ever does.

#include <toml++/toml.h>

#include <optional>

#include "config/config_error.hpp"

namespace tarn_wick {

// The first table nested more than `max_table_depth` deep (the root not counted), pointed at;
// nullopt if there is none.
std::optional<ConfigError> nesting_error(const toml::table& root);

}  // namespace tarn_wick
