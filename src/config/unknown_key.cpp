#include "config/unknown_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>

namespace tarn_wick {

namespace {
bool is_bare_key(const std::string& key) {
    return !key.empty() && std::ranges::all_of(key, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

// As TOML writes it: bare, or quoted with its control characters escaped, so that a warning is
// one line whatever the key holds.
std::string written_key(const std::string& key) {
    if (is_bare_key(key)) return key;
    std::string quoted = "\"";
    for (const char c : key) {
        if (c == '"' || c == '\\')
            quoted += fmt::format("\\{}", c);
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            quoted += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
            quoted += c;
    }
    return quoted + '"';
}

bool is_list_index(const std::string& part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

std::string dotted(std::span<const std::string> path) {
    std::string text;
    for (const std::string& key : path) text += (text.empty() ? "" : ".") + written_key(key);
    return text;
}

// How `--check` titles the table: "[client]", "[[servers]] entry 2"; the top level has no name.
// Only known keys lead down to a table and none of them is a number, so a number is a list index.
std::string table_name(std::span<const std::string> path) {
    if (path.empty()) return "";
    if (is_list_index(path.back()))
        return fmt::format("[[{}]] entry {}", dotted(path.first(path.size() - 1)),
                           std::stoull(path.back()) + 1);
    return fmt::format("[{}]", dotted(path));
}
}  // namespace

std::string unknown_key_warning(const UnknownKey& unknown) {
    const std::span<const std::string> path = unknown.key_path;
    std::string text = fmt::format("unknown {} `{}`", unknown.is_table ? "table" : "key",
                                   path.empty() ? "" : written_key(path.back()));
    if (path.size() > 1) text += " in " + table_name(path.first(path.size() - 1));
    if (unknown.region)
        text += fmt::format(" (line {}, column {})", unknown.region->begin.line,
                            unknown.region->begin.column);
    text += " is ignored";
    if (!unknown.look_alike.empty()) text += fmt::format(": is `{}` meant?", unknown.look_alike);
    return text;
}

}  // namespace tarn_wick
