#pragma once
// How a refused value is named in a reason text: "integer `300`", "map", "string \"abc\"" ...

#include <toml++/toml.h>

#include <string>

namespace tarn_wick {

std::string describe_found(const toml::node& value);

}  // namespace tarn_wick
