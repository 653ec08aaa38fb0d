#pragma once
// Turns a parsed TOML document into the configuration records, refusing the first value that
// breaks the file's rules.

#include <toml++/toml.h>

#include <expected>

#include "config/config_error.hpp"
#include "config/records.hpp"

namespace tarn_wick {

std::expected<ConfigSet, ConfigError> decode_config(const toml::table& root);

}  // namespace tarn_wick
