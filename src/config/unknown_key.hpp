#pragma once
// A key of the file that no record of its table knows. The file is accepted all the same and the
// key ignored; since it is most often a typo, it is said as a warning.

#include <optional>
#include <string>
#include <vector>

#include "config/config_error.hpp"

namespace tarn_wick {

struct UnknownKey {
    std::vector<std::string> key_path;  // the tables (and list indices) down to the key itself
    std::optional<TextRegion> region;   // the key as written
    bool is_table = false;              // a table, inline or not, or a list of tables
    std::string look_alike = {};        // the known key of its table it was likely meant to be
};

// "unknown key `other_unit` in [[servers]] entry 1 (line 10, column 1) is ignored: is
// `other_units` meant?"
std::string unknown_key_warning(const UnknownKey& unknown);

}  // namespace tarn_wick
