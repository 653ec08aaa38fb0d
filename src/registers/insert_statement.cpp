/*
 * Builds the insert from quoted names and leaves the three values as placeholders for the caller
 * to bind.
 */
#include "registers/insert_statement.hpp"

#include <fmt/format.h>

namespace tarn_wick {

std::string quote_identifier(std::string_view name) {
    std::string quoted = "`";
    for (char c : name) {
        if (c == '`') quoted += '`';
        quoted += c;
    }
    quoted += '`';
    return quoted;
}

const std::string& insert_statement() {
    // Formatted on the first call only; later calls return the same string.
    static const std::string text = fmt::format(
        "INSERT INTO {} ({}, {}, {}) VALUES (?, ?, ?)", quote_identifier("register_data"),
        quote_identifier("register"), quote_identifier("date_created"), quote_identifier("value"));
    return text;
}

}  // namespace tarn_wick
