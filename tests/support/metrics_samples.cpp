/*
 * Reads metric samples in two ways: by running a Python parser over a temporary file and splitting
 * its output lines, or by searching the exposition text directly. The search starts no process,
 * which suits repeated polling.
 */
#include "support/metrics_samples.hpp"

#include <cstdlib>
#include <sstream>

#include "harness/temp_dir.hpp"
#include "support/process.hpp"

namespace tarn_wick::testing {

std::expected<ParsedMetrics, std::string> parse_metrics(const std::string& exposition) {
    harness::TempDir dir;
    const std::string text = dir.write("metrics.txt", exposition);
    // The system's interpreter, which the Debian package serves.
    const ProcessResult parsed = run_process(
        "/usr/bin/python3", {TARN_WICK_SOURCE_DIR "/tests/support/metrics_samples.py", text});
    if (parsed.status != 0) return std::unexpected(parsed.err);
    ParsedMetrics metrics;
    // Label values may hold blanks: the type is the first word and the value the last.
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
        // For `gauge x{a="b c"} 3` the first blank ends `gauge`, the last precedes `3`, and the
        // series between them keeps its inner blank.
        const auto type_end = line.find(' ');
        const auto value_start = line.rfind(' ');
        const std::string series = line.substr(type_end + 1, value_start - type_end - 1);
        metrics.samples[series] = std::strtod(line.c_str() + value_start + 1, nullptr);
        metrics.types[series] = line.substr(0, type_end);
    }
    return metrics;
}

std::optional<double> sample_in(const std::string& exposition, const std::string& series) {
    // The newline ties the match to a line start, and the blank stops `a` from matching `ab`.
    const std::string line_start = "\n" + series + " ";
    const auto at = ("\n" + exposition).find(line_start);
    if (at == std::string::npos) return std::nullopt;
    // The newline put in front shifts positions by one, so `at` is where the series starts in
    // `exposition`. In "a 1\nb 2", `b` is found at 4 and its value is read from 4 + 1 + 1 = 6.
    return std::strtod(exposition.c_str() + at + series.size() + 1, nullptr);
}

}  // namespace tarn_wick::testing
