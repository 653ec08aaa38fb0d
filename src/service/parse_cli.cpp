/*
 * Sets up a CLI11 parser whose callbacks write straight into one Cli value, which is returned once
 * the arguments parse. Validators run before the callbacks, so the callbacks convert their text
 * without reporting errors themselves. Help, version and usage errors arrive as exceptions and end
 * the process.
 */
#include "service/parse_cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "base/output.hpp"

namespace tarn_wick {

namespace {

// The validator of --timestamp and the lookup both read this table, so a name added here is
// accepted and converted alike.
const std::vector<std::pair<std::string, TimestampChoice>> timestamp_names = {
    {"none", TimestampChoice::Off},        {"off", TimestampChoice::Off},
    {"sec", TimestampChoice::Seconds},     {"ms", TimestampChoice::Milliseconds},
    {"us", TimestampChoice::Microseconds}, {"ns", TimestampChoice::Nanoseconds},
};

// The name must be in the table, since the result of the search is dereferenced untested; the
// IsMember check on the option ensures that.
TimestampChoice timestamp_named(const std::string& name) {
    return std::ranges::find(timestamp_names, name, &decltype(timestamp_names)::value_type::first)
        ->second;
}

// CLI11 would read "010" as octal and "0x10" as hex; this option takes plain decimal digits.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
    // Without the digit test from_chars would stop at the first other character and still succeed,
    // reading "12x" as 12. "010" gives 10, and "4294967296" passes this test but fails below.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{})
        return std::nullopt;  // out of range
    return value;
}

const CLI::Validator decimal_u32_check(
    [](const std::string& text) {
        // To CLI11 an empty string from a validator means the value is accepted; other text is the
        // error message.
        return decimal_u32(text) ? std::string{}
                                 : "expected a decimal number from 0 to 4294967295, found " + text;
    },
    "");

// Clamping comes before the narrowing cast: 256 repeats stay at 255 instead of wrapping to 0.
std::uint8_t saturated_count(std::int64_t count) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(count, 0, 255));
}

void add_options(CLI::App& app, Cli& cli) {
    // The callback runs only when the option is given, so otherwise cli.config keeps its initial
    // value; default_str merely shows that value in the help.
    app.add_option_function<std::string>(
           "-c,--config", [&cli](const std::string& path) { cli.config = path; },
           "The path to the file to read")
        ->type_name("CONFIG")
        ->default_str(cli.config.string());
    auto* verbose = app.add_flag_function(
        "-v,--verbose", [&cli](std::int64_t count) { cli.verbose = saturated_count(count); },
        "Increase logging verbosity");
    // Giving both flags is a usage error, so at most one of the two counts is set by the command
    // line.
    app.add_flag_function(
           "-q,--quiet", [&cli](std::int64_t count) { cli.quiet = saturated_count(count); },
           "Decrease logging verbosity")
        ->excludes(verbose);
    app.add_option_function<std::string>(
           "-t,--timestamp", [&cli](const std::string& name) { cli.ts = timestamp_named(name); },
           "Timestamp (sec, ms, ns, none)")
        ->type_name("TS")
        ->check(CLI::IsMember(timestamp_names));
    app.add_flag("--check", cli.check,
                 "Explain the configuration and check it without running or changing anything; "
                 "exit status 0 when the gateway would start and serve, 1 when something would "
                 "fail");
    app.add_flag("-n,--nocapture", cli._nocapture, "Nocapture for testing");
    app.add_flag("-i,--include-ignored", cli._includeignored, "Nocapture for testing");
    // Taken as a string so that CLI11 does not convert the number by its own rules.
    app.add_option_function<std::string>(
           "-b,--test-threads",
           [&cli](const std::string& text) { cli._testthreads = decimal_u32(text); },
           "Nocapture for testing")
        ->type_name("TESTTHREADS")
        ->check(decimal_u32_check);
    app.set_version_flag("-V,--version", "tarn-wick " TARN_WICK_VERSION);
}

std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
    return "error: " + std::string(error.what()) + "\n\n" +
           CLI::Formatter{}.make_usage(app, app->get_name()) +
           "\nFor more information, try --help\n";
}

}  // namespace

Cli parse_cli(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{"", "tarn-wick"};
    // Options copy these defaults when they are created, so this must come before add_options. It
    // makes a flag with a value, such as --verbose=3, a usage error.
    app.option_defaults()->disable_flag_override();
    add_options(app, cli);
    app.failure_message(usage_failure);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit() prints the help, version or failure text and returns CLI11's own code, which
        // differs by kind of error; here every code but success becomes 2.
        const bool help_or_version = app.exit(error) == static_cast<int>(CLI::ExitCodes::Success);
        // The run time's threads are alive already: leave without unwinding.
        exit_now(help_or_version ? 0 : 2);
    }
    return cli;
}

}  // namespace tarn_wick
