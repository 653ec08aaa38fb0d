/*
 * Renders the observed counters as one Prometheus text page. `metrics_text` passes a single
 * `PrometheusText` through one function per subject, and each appends its families to it, so the
 * order of the calls is the order of the page. A family is opened once and then takes the samples
 * of all its lines or devices, which is why the same list is walked again for the next family. No
 * lock is held across the page, so figures of different families may stem from slightly different
 * moments.
 */
#include "metrics/metrics_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <string_view>

#include "metrics/process_figures.hpp"
#include "metrics/prometheus_text.hpp"

namespace tarn_wick {

namespace {

using Seconds = std::chrono::duration<double>;

// The count of the codes in `listed` one by one, then of every other code as "other". Each
// code's counter is read once, so that no sum can ever seem to go back.
template <typename Codes>
void code_samples(PrometheusText& text, std::string_view name, std::string_view line,
                  std::string_view label, const CodeCounts& counts, const Codes& listed) {
    // One bit for each value a code byte can take. `listed` must name a code only once, as a
    // repeat would write the same sample twice.
    std::bitset<256> is_listed;
    for (const std::uint8_t code : listed) {
        is_listed.set(code);
        text.sample(name, {{"line", line}, {label, std::to_string(code)}},
                    read_count(counts[code]));
    }
    // With 3 and 6 listed, counts of 5, 2 and 1 under codes 3, 6 and 8 give samples of 5, 2 and
    // "other" 1. "other" is written even at 0, so the series exists from the first scrape.
    std::uint64_t others = 0;
    for (std::size_t code = 0; code < counts.size(); ++code)
        if (!is_listed.test(code)) others += read_count(counts[code]);
    text.sample(name, {{"line", line}, {label, "other"}}, others);
}

// The `settings.server` of a line is its `line` label throughout, and the only label that tells
// one line's samples from another's.
void line_families(PrometheusText& text, const std::vector<ObservedLine>& lines) {
    text.family("tarn_wick_line_requests_total", "counter",
                "Requests received with a right CRC, by function code; codes the line does not "
                "forward count as other.");
    for (const auto& line : lines)
        code_samples(text, "tarn_wick_line_requests_total", line.settings.server, "function",
                     line.counters->requests, line.functions);

    text.family("tarn_wick_line_answers_total", "counter",
                "Requests by what went back on the line: data (or a write's echo), an exception, "
                "or no answer.");
    for (const auto& line : lines) {
        const std::string_view name = line.settings.server;
        const EndpointCounters& counts = *line.counters;
        text.sample("tarn_wick_line_answers_total", {{"line", name}, {"outcome", "data"}},
                    read_count(counts.data_answers));
        // Summed from the same per-code counts that the exceptions family below shows one by one,
        // so no separate counter has to be kept in step with them.
        text.sample("tarn_wick_line_answers_total", {{"line", name}, {"outcome", "exception"}},
                    total(counts.exception_answers));
        text.sample("tarn_wick_line_answers_total", {{"line", name}, {"outcome", "none"}},
                    read_count(counts.no_answers));
    }

    text.family("tarn_wick_line_exceptions_total", "counter",
                "Exception answers sent, by exception code.");
    for (const auto& line : lines)
        code_samples(text, "tarn_wick_line_exceptions_total", line.settings.server, "code",
                     line.counters->exception_answers, standard_exception_codes);

    text.family("tarn_wick_line_dropped_bytes_total", "counter",
                "Bytes received and dropped, by reason: a wrong CRC, bytes that begin no frame, a "
                "piece of a frame given up, another slave's answer, our own answer heard back.");
    // One index picks both the name and the counter, so `drop_reason_names` and `dropped_bytes`
    // must keep the same order; otherwise bytes would be shown under the wrong reason.
    for (const auto& line : lines)
        for (std::size_t reason = 0; reason < drop_reason_count; ++reason)
            text.sample("tarn_wick_line_dropped_bytes_total",
                        {{"line", line.settings.server}, {"reason", drop_reason_names[reason]}},
                        read_count(line.counters->dropped_bytes[reason]));
}

// The `le` label texts, made at the first call and reused by later ones. There is one more than
// there are bounds, for the bucket without an upper end. Prometheus wants seconds, so a bound of 5
// ms would read "0.005".
const std::array<std::string, ExchangeTimes::bounds.size() + 1>& bucket_bounds() {
    static const auto bounds = [] {
        std::array<std::string, ExchangeTimes::bounds.size() + 1> texts;
        for (std::size_t i = 0; i < ExchangeTimes::bounds.size(); ++i)
            texts[i] = fmt::format("{}", Seconds(ExchangeTimes::bounds[i]).count());
        texts.back() = "+Inf";
        return texts;
    }();
    return bounds;
}

void exchange_histogram(PrometheusText& text, const std::vector<ObservedUpstream>& upstreams) {
    text.family("tarn_wick_upstream_exchange_seconds", "histogram",
                "Time of each exchange with the device, connect included, whatever its result.");
    for (const auto& upstream : upstreams) {
        // Buckets, sum and count all come from this one snapshot. Separate readings could let an
        // exchange that ends in between show in the count but not in the buckets.
        const auto times = upstream.counters->exchange_times.snapshot();
        // The counts are cumulative already, as `le` demands: 4 exchanges in the first bucket and
        // 3 in the second are written as 4 and 7. The index also picks the label text, so the last
        // entry must be the "+Inf" one.
        for (std::size_t i = 0; i < times.cumulative.size(); ++i)
            text.sample("tarn_wick_upstream_exchange_seconds_bucket",
                        {{"upstream", upstream.name}, {"le", bucket_bounds()[i]}},
                        times.cumulative[i]);
        text.sample("tarn_wick_upstream_exchange_seconds_sum", {{"upstream", upstream.name}},
                    Seconds(times.sum).count());
        text.sample("tarn_wick_upstream_exchange_seconds_count", {{"upstream", upstream.name}},
                    times.count());
    }
}

// 0 until the first.
double seconds_since_epoch(UpstreamCounters::Clock::time_point at) {
    // Right as a Prometheus timestamp only while `Clock` counts from the Unix epoch. The
    // floating-point duration keeps fractions of a second.
    return Seconds(at.time_since_epoch()).count();
}

// As with the drop reasons, `exchange_result_names` and the `exchanges` counters share an index
// and must stay in the same order.
void upstream_families(PrometheusText& text, const std::vector<ObservedUpstream>& upstreams) {
    text.family("tarn_wick_upstream_exchanges_total", "counter",
                "Exchanges with the device by result: ok, the device's exception, connection "
                "refused, no answer in time, connection reset, malformed answer.");
    for (const auto& upstream : upstreams)
        for (std::size_t result = 0; result < exchange_result_names.size(); ++result)
            text.sample("tarn_wick_upstream_exchanges_total",
                        {{"upstream", upstream.name}, {"result", exchange_result_names[result]}},
                        read_count(upstream.counters->exchanges[result]));
    // Opens a family of its own, so it has to stand between two families and not inside a loop
    // that still writes samples of another.
    exchange_histogram(text, upstreams);

    text.family("tarn_wick_upstream_retries_total", "counter",
                "Requests sent once more on a fresh connection after the kept one was found dead.");
    for (const auto& upstream : upstreams)
        text.sample("tarn_wick_upstream_retries_total", {{"upstream", upstream.name}},
                    read_count(upstream.counters->retries));

    text.family("tarn_wick_upstream_connections", "gauge", "Connections to the device open now.");
    // A relaxed load is enough, as the number is only shown and no other data is read on the
    // strength of it.
    for (const auto& upstream : upstreams)
        text.sample("tarn_wick_upstream_connections", {{"upstream", upstream.name}},
                    upstream.counters->connections.load(std::memory_order_relaxed));

    text.family("tarn_wick_upstream_last_success_timestamp_seconds", "gauge",
                "When the last exchange that ended with an answer ended; 0 before the first.");
    for (const auto& upstream : upstreams) {
        // `last_success` holds a bare tick count in the clock's own unit; wrapping it in
        // `Clock::duration` restores the unit before the change to seconds. A stored 0 comes out
        // as 0.
        const UpstreamCounters::Clock::duration since_epoch(
            upstream.counters->last_success.load(std::memory_order_relaxed));
        text.sample("tarn_wick_upstream_last_success_timestamp_seconds",
                    {{"upstream", upstream.name}},
                    seconds_since_epoch(UpstreamCounters::Clock::time_point(since_epoch)));
    }

    text.family("tarn_wick_upstream_last_failure_timestamp_seconds", "gauge",
                "When the last exchange that failed ended; 0 before the first.");
    for (const auto& upstream : upstreams) {
        // Kept in a local so that the test and the time below use the same result of `seen`.
        const auto failure = upstream.counters->last_failure.seen();
        text.sample("tarn_wick_upstream_last_failure_timestamp_seconds",
                    {{"upstream", upstream.name}},
                    failure ? seconds_since_epoch(failure->at) : 0.0);
    }
}

// The logger's samples have no labels: `Observed` holds a single logger, so there is nothing to
// tell apart.
void logger_families(PrometheusText& text, const ObservedLogger& logger) {
    text.family("tarn_wick_logger_rows_total", "counter", "Rows the register logger stored.");
    text.sample("tarn_wick_logger_rows_total", {}, logger.status->rows_stored());
    text.family("tarn_wick_logger_failed_samples_total", "counter",
                "Samples of the register logger that brought no value.");
    text.sample("tarn_wick_logger_failed_samples_total", {}, logger.status->samples_failed());
}

void replication_families(PrometheusText& text, const ObservedReplication& replication) {
    const ReplicationStatus& status = *replication.status;
    text.family("tarn_wick_replication_rows_total", "counter", "Rows copied to the server.");
    text.sample("tarn_wick_replication_rows_total", {}, status.rows_replicated());
    text.family("tarn_wick_replication_waiting_rows", "gauge", "Rows that wait for the server.");
    text.sample("tarn_wick_replication_waiting_rows", {}, status.rows_waiting());
    text.family("tarn_wick_replication_server_up", "gauge",
                "1 while rows can flow to the server, 0 while something holds them back.");
    // `held_why` gives null when nothing holds the rows back, which becomes 1; a reason of
    // whatever kind becomes 0, and its text is not exported.
    text.sample("tarn_wick_replication_server_up", {},
                std::uint64_t{status.held_why() == nullptr ? 1u : 0u});
}

// These names lack the program's prefix on purpose: they are the standard ones of Prometheus
// client libraries, so common dashboards find them. Renaming them would break that.
void process_families(PrometheusText& text) {
    const auto figures = own_process_figures();
    if (!figures) return;  // a /proc that cannot be read leaves only these out
    text.family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    text.sample("process_cpu_seconds_total", {}, figures->cpu_seconds);
    text.family("process_resident_memory_bytes", "gauge", "Resident memory size.");
    text.sample("process_resident_memory_bytes", {}, figures->resident_bytes);
    text.family("process_open_fds", "gauge", "Open file descriptors.");
    text.sample("process_open_fds", {}, figures->open_descriptors);
    text.family("process_start_time_seconds", "gauge",
                "Start time of the process since the epoch.");
    text.sample("process_start_time_seconds", {}, figures->start_time_seconds);
}

}  // namespace

std::string metrics_text(const Observed& observed) {
    PrometheusText text;
    text.family("tarn_wick_build_info", "gauge", "The version of the running program; always 1.");
    // The usual form of an info metric: the fact sits in the label and the value stays 1, so a
    // query can join the version to other series by multiplying.
    text.sample("tarn_wick_build_info", {{"version", TARN_WICK_VERSION}}, std::uint64_t{1});
    line_families(text, observed.lines);
    upstream_families(text, observed.upstreams);
    logger_families(text, observed.logger);
    // Without replication its families are left out altogether and not written as zeros, so a
    // `tarn_wick_replication_server_up` of 0 always means that rows are held back.
    if (observed.replication) replication_families(text, *observed.replication);
    process_families(text);
    return text.text();
}

}  // namespace tarn_wick
