/*
 * Renders an Observed as one HTML string. status_page starts from the fixed head, then appends a
 * table of serial lines, one of upstream devices, one for the logger and, when there is one, one
 * for the replication. Each table builder fills its rows from small helpers, some of which return
 * plain text that still has to be escaped and some finished markup that must go in as it is. The
 * counters keep moving while the page is built, so figures read at different points may be a
 * moment apart.
 */
#include "metrics/status_page.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <string_view>

#include "metrics/exchange_percentiles.hpp"

namespace tarn_wick {

namespace {

using Clock = std::chrono::system_clock;

// Appended as it stands and never used as a format string, so the braces of the style rules are
// not doubled. The refresh interval here must agree with the "every 5 s" that status_page prints,
// and the classes count, fault and quiet are the ones the cell helpers name. It leaves the body
// open for status_page to close.
constexpr std::string_view head = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>tarn-wick</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
td.count { text-align: right; font-variant-numeric: tabular-nums; }
.fault { color: #a00; }
.quiet { color: #777; }
</style>
</head>
<body>
)";

// Goes over the input once, character by character, so the ampersand of an entity just written is
// not escaped again. Calling it twice on the same text would do that. The single quote passes
// unchanged, so a result used in an attribute needs double quotes around it, as the row ids have.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Local time, as the logger's rows have it.
std::string local_time(Clock::time_point at) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(Clock::to_time_t(at)));
}

std::string when(Clock::time_point at) {
    // The cast cuts towards zero, so 59.9 s shows as 59. A time later than now, as after the
    // system clock was set back, gives a negative difference, which is shown as 0.
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at);
    return fmt::format("{} ({} s ago)", local_time(at), std::max<long long>(0, ago.count()));
}

// Returns the whole cell, so callers must not wrap it in another. The text and the time come from
// a single call of seen(), which keeps them from being taken from two different faults.
std::string fault_cell(const LastFault& fault) {
    const auto seen = fault.seen();
    if (!seen) return R"(<td class="quiet">none</td>)";
    return fmt::format(R"(<td class="fault">{}<br>{}</td>)", escaped(seen->text), when(seen->at));
}

// Also a whole cell: the logger and replication tables place it straight after a row's heading.
std::string count_cell(std::uint64_t count) {
    return fmt::format(R"(<td class="count">{}</td>)", count);
}

// Returns plain text, which lines_table escapes. Only the options that are set are added: with
// RS-485 and a reply delay of 20 ms the text ends in "; RS-485; replies after 20 ms".
std::string line_settings(const ModbusRTUServer& line) {
    std::string text =
        fmt::format("{} baud, data bits {}, parity {}, stop bits {}; unit {}", line.baudrate,
                    line.bytesize, line.parity, line.stopbits, line.id);
    if (line.other_units == OtherUnits::silent) text += "; silent for other units";
    if (line.rs485) text += "; RS-485";
    if (line.echo) text += "; hears its own echo";
    if (line.reply_delay_ms > 0) text += fmt::format("; replies after {} ms", line.reply_delay_ms);
    return text;
}

// "0x02: 3, 0x0B: 1": the codes seen, each with its count.
std::string exception_breakdown(const CodeCounts& counts) {
    std::string text;
    // The index is the exception code itself. Each count is read once, so the number tested
    // against 0 is the number printed.
    for (std::size_t code = 0; code < counts.size(); ++code)
        if (const auto count = read_count(counts[code]); count > 0)
            text += fmt::format("{}0x{:02X}: {}", text.empty() ? "" : ", ", code, count);
    return text;
}

std::string dropped_breakdown(const EndpointCounters& counts) {
    std::string text;
    // The position in dropped_bytes is also the position in drop_reason_names, so the two must
    // keep the same order.
    for (std::size_t reason = 0; reason < drop_reason_count; ++reason)
        if (const auto count = read_count(counts.dropped_bytes[reason]); count > 0)
            text +=
                fmt::format("{}{}: {}", text.empty() ? "" : ", ", drop_reason_names[reason], count);
    return text;
}

// The breakdown goes in unescaped, so it must already be fit for HTML. With a count of 0 it is
// ignored, which spares the cell an empty second line. Callers read the total and the breakdown
// separately, so under traffic the parts may add up to slightly more than the total above them.
std::string count_with_breakdown(std::uint64_t count, const std::string& breakdown) {
    if (count == 0) return count_cell(0);
    return fmt::format(R"(<td class="count">{}<br><span class="quiet">{}</span></td>)", count,
                       breakdown);
}

std::string lines_table(const std::vector<ObservedLine>& lines) {
    std::string html =
        "<h2>Serial lines</h2>\n<table>\n<tr><th>Line</th><th>Device</th><th>Settings</th>"
        "<th>Requests</th><th>Data answers</th><th>Exceptions</th><th>Not answered</th>"
        "<th>Upstream failures</th><th>Bytes dropped</th><th>Last error</th></tr>\n";
    // Each row must give its cells in the order of the headings above: three of text, six of
    // counts and the last error.
    for (const auto& line : lines) {
        const EndpointCounters& counts = *line.counters;
        const std::uint64_t exceptions = total(counts.exception_answers);
        fmt::format_to(std::back_inserter(html),
                       R"(<tr id="line-{}"><td>{}</td><td>{}</td><td>{}</td>)",
                       escaped(line.settings.server), escaped(line.settings.server),
                       escaped(line.settings.port), escaped(line_settings(line.settings)));
        html += count_cell(total(counts.requests)) + count_cell(read_count(counts.data_answers)) +
                count_with_breakdown(exceptions, exception_breakdown(counts.exception_answers)) +
                count_cell(read_count(counts.no_answers)) +
                count_cell(read_count(counts.upstream_failures)) +
                count_with_breakdown(total(counts.dropped_bytes), dropped_breakdown(counts)) +
                fault_cell(counts.last_fault) + "</tr>\n";
    }
    return html + "</table>\n";
}

// With no default case, a compiler that checks switches over enumerations can point out a mode
// added later without words. The return after the switch serves per_request and still gives a
// result for a value that matches no case.
std::string_view connection_words(UpstreamConnectionMode mode) {
    switch (mode) {
        case UpstreamConnectionMode::per_line:
            return "kept, one per line";
        case UpstreamConnectionMode::shared:
            return "kept, shared";
        case UpstreamConnectionMode::per_request:
            break;
    }
    return "one per request";
}

// Answering, failing or not asked yet, from whichever of the last success and failure is later.
std::string upstream_state(const UpstreamCounters& counts) {
    // The counter holds ticks of the system clock since its epoch; 0, the epoch itself, stands for
    // no success yet.
    const Clock::time_point success{
        Clock::duration(counts.last_success.load(std::memory_order_relaxed))};
    const auto failure = counts.last_failure.seen();
    const auto open = counts.connections.load(std::memory_order_relaxed);
    const std::string connections =
        fmt::format("; {} connection{} open", open, open == 1 ? "" : "s");
    if (!failure && success == Clock::time_point{}) return "no exchange yet" + connections;
    // A tie counts as failing. With a failure at 12:00:03 and a success at 12:00:05 the device is
    // answering; a next failure at 12:00:09 turns it to failing until a later success. The result
    // holds markup, so upstreams_table does not escape it.
    if (failure && failure->at >= success)
        return R"(<span class="fault">failing</span>)" + connections;
    return "answering" + connections;
}

std::string exchange_counts(const UpstreamCounters& counts) {
    std::string text;
    // Unlike the breakdowns of the serial lines, results with a count of 0 are listed too, so the
    // cell has the same entries from the start. The names and the counters share their index.
    for (std::size_t result = 0; result < exchange_result_names.size(); ++result)
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", exchange_result_names[result],
                            read_count(counts.exchanges[result]));
    return text;
}

std::string upstreams_table(const std::vector<ObservedUpstream>& upstreams) {
    std::string html =
        "<h2>Upstream devices</h2>\n<table>\n<tr><th>Upstream</th><th>Address</th>"
        "<th>Connections</th><th>State</th><th>Exchanges</th><th>Exchange time (since start)</th>"
        "<th>Retries</th><th>Last success</th><th>Last failure</th></tr>\n";
    for (const auto& upstream : upstreams) {
        const UpstreamCounters& counts = *upstream.counters;
        // Read again here, apart from the reading in upstream_state, so the state and the time of
        // the last success in one row may differ by an exchange that ended in between.
        const Clock::time_point success{
            Clock::duration(counts.last_success.load(std::memory_order_relaxed))};
        // Six of the nine cells; retries, last success and last failure follow below and close the
        // row.
        fmt::format_to(std::back_inserter(html),
                       R"(<tr id="upstream-{}"><td>{}</td><td>{}</td><td>{}</td><td>{}</td>)"
                       "<td>{}</td><td>{}</td>",
                       escaped(upstream.name), escaped(upstream.name), escaped(upstream.host),
                       connection_words(upstream.connection), upstream_state(counts),
                       exchange_counts(counts),
                       exchange_percentiles(counts.exchange_times.snapshot()));
        html += count_cell(read_count(counts.retries));
        html += success == Clock::time_point{} ? R"(<td class="quiet">none</td>)"
                                               : "<td>" + when(success) + "</td>";
        html += fault_cell(counts.last_failure) + "</tr>\n";
    }
    return html + "</table>\n";
}

std::string logger_table(const ObservedLogger& logger) {
    // Null while the logger runs. It is asked once, so the test and the reason printed below rest
    // on the same answer.
    const char* stopped = logger.status->stopped_why();
    // The interval is printed even when no registers are set: the cell then reads "none, every 10
    // s" for an interval of 10.
    return fmt::format(
        "<h2>Register logger</h2>\n<table>\n"
        "<tr><th>State</th><td>{}</td></tr>\n"
        "<tr><th>Database</th><td>{}</td></tr>\n"
        "<tr><th>Registers</th><td>{}, every {} s</td></tr>\n"
        "<tr><th>Rows stored</th>{}</tr>\n"
        "<tr><th>Failed samples</th>{}</tr>\n</table>\n",
        stopped ? fmt::format(R"(<span class="fault">stopped ({})</span>)", stopped) : "running",
        escaped(logger.settings.filename),
        logger.settings.registers.empty()
            ? std::string("none")
            : fmt::format("{}", fmt::join(logger.settings.registers, ", ")),
        logger.settings.interval, count_cell(logger.status->rows_stored()),
        count_cell(logger.status->samples_failed()));
}

std::string replication_table(const ObservedReplication& replication) {
    const ReplicationStatus& status = *replication.status;
    // Null when nothing holds the rows back; as with the logger, one reading serves both the test
    // and the text.
    const char* held = status.held_why();
    return fmt::format(
        "<h2>Replication</h2>\n<table>\n"
        "<tr><th>Server</th><td>{}</td></tr>\n"
        "<tr><th>State</th><td>{}</td></tr>\n"
        "<tr><th>Rows replicated</th>{}</tr>\n"
        "<tr><th>Rows waiting</th>{}</tr>\n</table>\n",
        escaped(replication.server),
        held ? fmt::format(R"(<span class="fault">held ({})</span>)", held) : "rows flow",
        count_cell(status.rows_replicated()), count_cell(status.rows_waiting()));
}

}  // namespace

std::string status_page(const Observed& observed) {
    std::string html(head);
    fmt::format_to(std::back_inserter(html),
                   "<h1>tarn-wick {}</h1>\n<p>At {}; this page reloads every 5 s. The same "
                   "figures for Prometheus: <a href=\"/metrics\">/metrics</a>.</p>\n",
                   TARN_WICK_VERSION, local_time(Clock::now()));
    html += lines_table(observed.lines);
    html += upstreams_table(observed.upstreams);
    html += logger_table(observed.logger);
    // Without replication the section is left out, heading included.
    if (observed.replication) html += replication_table(*observed.replication);
    return html + "</body>\n</html>\n";
}

}  // namespace tarn_wick
