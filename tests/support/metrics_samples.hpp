#pragma once
// The samples of a Prometheus text exposition: read by the reference parser (Debian's
// python3-prometheus-client) for what a scraper would see, or looked up in the text itself
// for a test that polls until a count arrives.

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace tarn_wick::testing {

struct ParsedMetrics {
    // `name{label="value",...}` with labels in name order -> value
    std::map<std::string, double> samples;
    // `name{...}` -> the type of its family: counter, gauge, histogram
    std::map<std::string, std::string> types;
};

// The error is the parser's own complaint.
std::expected<ParsedMetrics, std::string> parse_metrics(const std::string& exposition);

// The value of the sample written exactly as `series` (`name{labels}` as the text has it).
std::optional<double> sample_in(const std::string& exposition, const std::string& series);

}  // namespace tarn_wick::testing
