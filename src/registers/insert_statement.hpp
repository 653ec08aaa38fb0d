#pragma once
// The SQL text that appends one sample.

#include <string>
#include <string_view>

namespace tarn_wick {

// `name` as an SQL identifier in backticks, inner backticks doubled.
std::string quote_identifier(std::string_view name);

// The insert of (register, date_created, value) into register_data, three positional parameters.
const std::string& insert_statement();

}  // namespace tarn_wick
