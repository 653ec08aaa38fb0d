#pragma once
// Turns a parsed TOML document into the configuration records, refusing the first value that
// breaks the file's rules.

#include <toml++/toml.h>

#include <expected>

#include "config/config_error.hpp"
#include "config/records.hpp"
#include "config/unknown_key.hpp"

namespace tarn_wick {

std::expected<ConfigSet, ConfigError> decode_config(const toml::table& root);

// The keys of `root` that no record of their table knows, in file order; `read` is what
// decode_config made of it.
std::vector<UnknownKey> unknown_keys(const toml::table& root, const ConfigSet& read);

}  // namespace tarn_wick
