/*
 * Words a TOML value for a message according to its node type. Tables and arrays get a bare kind
 * name, while scalars also carry their value, with floats and dates turned into text by the
 * helpers first.
 */
#include "config/found_value.hpp"

#include <fmt/format.h>

#include <sstream>

namespace tarn_wick {

namespace {
// A float always shows that it is one, so that `1.0` is not mistaken for the integer `1`.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // `3.0` formats as `3`, digits only, and gets its `.0` back; `1.5`, `1e+20`, `inf` and `nan`
    // hold another character and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

template <typename T>
std::string toml_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
}  // namespace

std::string describe_found(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::string:
            // The `?` format quotes and escapes, so a line break inside the value cannot split the
            // message.
            return fmt::format("string {:?}", value.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", value.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(value.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", value.as_boolean()->get());
        case toml::node_type::date:
            return fmt::format("date `{}`", toml_text(value.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("time `{}`", toml_text(value.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", toml_text(value.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

}  // namespace tarn_wick
