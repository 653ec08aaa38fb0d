/*
 * Builds each log record as one finished string and hands it to write_all in a single call.
 * Whether to colour is settled once, at construction, and holds for all later records. base_sink
 * calls sink_it_ with its mutex held, so records sent through one sink cannot interleave.
 */
#include "base/record_sink.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/output.hpp"

namespace tarn_wick {

namespace {

struct LevelStyle {
    std::string_view name;  // padded to five characters
    std::string_view colour;
};

LevelStyle style_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return {"TRACE", "\x1b[36m"};
        case spdlog::level::debug:
            return {"DEBUG", "\x1b[34m"};
        case spdlog::level::info:
            return {"INFO ", "\x1b[32m"};
        case spdlog::level::warn:
            return {"WARN ", "\x1b[33m"};
        // Every level not listed above, err and critical among them, prints as ERROR.
        default:
            return {"ERROR", "\x1b[31m"};
    }
}

constexpr std::string_view subdued = "\x1b[90m";
constexpr std::string_view reset = "\x1b[0m";

std::string record_line(const spdlog::details::log_msg& record, bool colour) {
    const LevelStyle style = style_of(record.level);
    std::string line;
    // Each tinted piece carries its own reset, so the target name and the payload stay in the
    // terminal's default colour.
    const auto paint = [&](std::string_view text, std::string_view tint) {
        if (colour) line += tint;
        line += text;
        if (colour) line += reset;
    };
    paint("[", subdued);
    paint(style.name, style.colour);
    // The default logger has an empty name and gives "[WARN ] text"; a named one gives "[WARN
    // tarn_wick] text".
    if (record.logger_name.size() != 0) {
        line += ' ';
        line.append(record.logger_name.data(), record.logger_name.size());
    }
    paint("]", subdued);
    line += ' ';
    // Continuation lines are indented so that a record stays recognisable as one.
    for (const char c : record.payload) {
        line += c;
        if (c == '\n') line += "    ";
    }
    line += '\n';
    return line;
}

}  // namespace

RecordSink::RecordSink(int fd) : fd_(fd), colour_(::isatty(fd) == 1) {}

void RecordSink::sink_it_(const spdlog::details::log_msg& record) {
    write_all(fd_, record_line(record, colour_));
}

}  // namespace tarn_wick
