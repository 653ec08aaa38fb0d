#pragma once
// Looks at the register database without changing it: the file is opened read-only, never
// created, and no journal or write-ahead-log file is left behind.

#include <expected>
#include <string>
#include <string_view>

namespace tarn_wick {

// The absolute path of the file that SQLite opens for `filename` (a plain name, or a "file:" or
// "sqlite://" URI, whose query is not part of the path).
std::string database_path(std::string_view filename);

// Whether the logger could append its rows there: the file exists, this user may write it and
// its folder, and it holds register_data with the three columns, every other column able to fill
// itself. The error names the file and what is missing.
std::expected<void, std::string> check_register_table(std::string_view filename);

}  // namespace tarn_wick
