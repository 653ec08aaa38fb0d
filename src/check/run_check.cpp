/*
 * Gathers the sections on keys, lines, upstream, devices, logger and metrics, prints them and
 * turns them into an exit status. Sections are collected before the first one is printed, so the
 * output waits for the slowest test, such as a server that does not answer. Printing and counting
 * read the same list, which keeps the result line in step with the lines above it.
 */
#include "check/run_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/output.hpp"
#include "check/device_section.hpp"
#include "check/line_section.hpp"
#include "check/logger_section.hpp"
#include "check/metrics_section.hpp"
#include "check/upstream_section.hpp"

namespace tarn_wick {

namespace {
void print_section(const CheckSection& section) {
    print_line(section.title);
    for (const auto& line : section.settings) print_line("  " + line);
    for (const auto& line : section.warnings) print_line("  warning: " + line);
    for (const auto& check : section.checks) {
        print_line((check.passed ? "  ok: " : "  problem: ") + check.text);
        if (!check.hint.empty()) print_line("  hint: " + check.hint);
    }
}

// Accepted and ignored, but most often a typo; a valid file has no such section.
std::vector<CheckSection> unknown_key_section(const std::vector<UnknownKey>& unknown_keys) {
    if (unknown_keys.empty()) return {};
    CheckSection section{"Unknown keys", {}, {}, {}};
    for (const UnknownKey& key : unknown_keys) section.warnings.push_back(unknown_key_warning(key));
    return {section};
}

// Counts the checks whose passed member is false, across the sections; the projection picks that
// member, so two failures in one section count as two.
std::size_t problems_in(const std::vector<CheckSection>& sections) {
    std::size_t count = 0;
    for (const auto& section : sections)
        count += static_cast<std::size_t>(
            std::ranges::count(section.checks, false, &CheckOutcome::passed));
    return count;
}

std::size_t warnings_in(const std::vector<CheckSection>& sections) {
    std::size_t count = 0;
    for (const auto& section : sections) count += section.warnings.size();
    return count;
}
}  // namespace

int run_check(const ConfigSet& config, const std::vector<UnknownKey>& unknown_keys) {
    // The order of this list is also the print order: unknown keys come first, ahead of the
    // sections whose settings they may explain.
    std::vector<CheckSection> sections = unknown_key_section(unknown_keys);
    std::ranges::move(server_sections(config.servers, config.client, config.devices),
                      std::back_inserter(sections));
    sections.push_back(upstream_section(config.client, config.db_settings));
    std::ranges::move(device_sections(config.devices, config.servers, config.client),
                      std::back_inserter(sections));
    sections.push_back(logger_section(config.db_settings));
    if (config.metrics) sections.push_back(metrics_section(*config.metrics));
    for (const auto& section : sections) print_section(section);

    const std::size_t problems = problems_in(sections);
    const std::size_t warnings = warnings_in(sections);
    // Problems alone decide the status: three warnings with no failed check still return 0, while
    // one failed check returns 1 and leaves the number of warnings out of the result line.
    if (problems > 0) {
        print_line(fmt::format("Result: {} problem(s): a run would fail as each problem line says",
                               problems));
        return 1;
    }
    print_line(warnings > 0
                   ? fmt::format("Result: the gateway would start and serve; {} warning(s) above",
                                 warnings)
                   : std::string("Result: the gateway would start and serve"));
    return 0;
}

}  // namespace tarn_wick
