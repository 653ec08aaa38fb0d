#include "metrics/prometheus_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace tarn_wick {

namespace {

// Label values escape the backslash, the double quote and the line feed; help texts only the
// backslash and the line feed.
void append_escaped(std::string& text, std::string_view value, bool quote) {
    for (const char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '"' && quote)
            text += "\\\"";
        else
            text += c;
    }
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} ", name);
    append_escaped(text_, help, false);
    fmt::format_to(std::back_inserter(text_), "\n# TYPE {} {}\n", name, type);
}

void PrometheusText::begin_sample(std::string_view name, std::initializer_list<Label> labels) {
    text_ += name;
    if (labels.size() == 0) return;
    char separator = '{';
    for (const auto& [label, value] : labels) {
        fmt::format_to(std::back_inserter(text_), "{}{}=\"", separator, label);
        append_escaped(text_, value, true);
        text_ += '"';
        separator = ',';
    }
    text_ += '}';
}

void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            std::uint64_t value) {
    begin_sample(name, labels);
    fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            std::int64_t value) {
    begin_sample(name, labels);
    fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

// The shortest text that reads back as the same double; infinities as the format spells them.
void PrometheusText::sample(std::string_view name, std::initializer_list<Label> labels,
                            double value) {
    begin_sample(name, labels);
    if (std::isinf(value))
        text_ += value > 0 ? " +Inf\n" : " -Inf\n";
    else
        fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

}  // namespace tarn_wick
