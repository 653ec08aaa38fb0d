// The metrics text and the status page from counters set by hand: what the reference parser reads
// of a name that needs escaping, codes beyond the listed ones, and the exchange times' ranks.
#include "metrics/metrics_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exchange_percentiles.hpp"
#include "metrics/status_page.hpp"
#include "support/metrics_samples.hpp"

namespace tarn_wick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string tricky = "north \"A\"\\ <b>&";

Observed observed_with(std::shared_ptr<EndpointCounters> line,
                       std::shared_ptr<UpstreamCounters> upstream) {
    ModbusRTUServer settings;
    settings.server = tricky;
    settings.port = "/dev/ttyUSB<0>";
    Observed observed;
    observed.lines.push_back({settings, {3, 6, 16}, std::move(line)});
    observed.upstreams.push_back(
        {"client", "127.0.0.1:502", UpstreamConnectionMode::per_line, std::move(upstream)});
    observed.logger = {DBSettings{}, std::make_shared<LoggerStatus>()};
    return observed;
}

TEST(MetricsText, ReadsBackThroughTheReferenceParserWithEveryOtherCodeAsOther) {
    auto line = std::make_shared<EndpointCounters>();
    add_to(line->requests[0x03], 5);
    add_to(line->requests[0x04], 2);  // not forwarded
    add_to(line->requests[0x11]);
    add_to(line->exception_answers[0x01], 3);
    add_to(line->exception_answers[0x07]);  // not a code of the standard's list
    auto upstream = std::make_shared<UpstreamCounters>();
    count_exchange(*upstream, ExchangeResult::timeout, 1500ms);
    count_exchange(*upstream, ExchangeResult::ok, 300us);

    const auto parsed = testing::parse_metrics(metrics_text(observed_with(line, upstream)));
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& samples = parsed->samples;
    EXPECT_EQ(samples.at("tarn_wick_line_requests_total{function=\"3\",line=\"" + tricky + "\"}"),
              5);
    EXPECT_EQ(
        samples.at("tarn_wick_line_requests_total{function=\"other\",line=\"" + tricky + "\"}"), 3);
    EXPECT_EQ(samples.at("tarn_wick_line_exceptions_total{code=\"1\",line=\"" + tricky + "\"}"), 3);
    EXPECT_EQ(samples.at("tarn_wick_line_exceptions_total{code=\"other\",line=\"" + tricky + "\"}"),
              1);
    EXPECT_EQ(
        samples.at("tarn_wick_line_answers_total{line=\"" + tricky + "\",outcome=\"exception\"}"),
        4);
    EXPECT_EQ(
        samples.at("tarn_wick_upstream_exchange_seconds_bucket{le=\"0.0005\",upstream=\"client\"}"),
        1);
    EXPECT_EQ(
        samples.at("tarn_wick_upstream_exchange_seconds_bucket{le=\"1\",upstream=\"client\"}"), 1);
    EXPECT_EQ(
        samples.at("tarn_wick_upstream_exchange_seconds_bucket{le=\"2\",upstream=\"client\"}"), 2);
    EXPECT_DOUBLE_EQ(samples.at("tarn_wick_upstream_exchange_seconds_sum{upstream=\"client\"}"),
                     1.5003);
    EXPECT_EQ(samples.at("tarn_wick_upstream_exchanges_total{result=\"timeout\",upstream="
                         "\"client\"}"),
              1);
    EXPECT_FALSE(samples.contains("tarn_wick_replication_rows_total{}"));  // not replicated
}

TEST(StatusPage, EscapesWhatTheConfigurationNamesAndMasksNothingItIsNotGiven) {
    auto line = std::make_shared<EndpointCounters>();
    line->last_fault.record("exception 0x{:02X} sent", 2);
    Observed observed = observed_with(line, std::make_shared<UpstreamCounters>());
    observed.replication =
        ObservedReplication{"host=db password=****", std::make_shared<ReplicationStatus>()};
    const std::string page = status_page(observed);
    EXPECT_THAT(page, HasSubstr("<td>north &quot;A&quot;\\ &lt;b&gt;&amp;</td>"));
    EXPECT_THAT(page, HasSubstr("/dev/ttyUSB&lt;0&gt;"));
    EXPECT_THAT(page, Not(HasSubstr("<b>")));
    EXPECT_THAT(page, HasSubstr("exception 0x02 sent"));
    EXPECT_THAT(page, HasSubstr("host=db password=****"));
    EXPECT_THAT(page, HasSubstr("kept, one per line"));
}

// As histogram_quantile: linear within the bucket that holds the rank, the highest bound beyond.
TEST(ExchangePercentiles, EstimatesRanksLinearlyWithinTheirBucket) {
    ExchangeTimes times;
    EXPECT_EQ(estimated_rank(times.snapshot(), 0.5), std::nullopt);
    EXPECT_EQ(exchange_percentiles(times.snapshot()), "none yet");
    for (int i = 0; i < 8; ++i) times.observe(300us);  // (0, 0.5 ms]
    times.observe(1500us);                             // (1 ms, 2 ms]
    times.observe(30s);                                // beyond 10 s
    const auto snapshot = times.snapshot();
    EXPECT_EQ(estimated_rank(snapshot, 0.5), 312500ns);  // the 5th of 8 in its bucket
    EXPECT_EQ(estimated_rank(snapshot, 0.9), 2ms);       // the only one of its bucket
    EXPECT_EQ(estimated_rank(snapshot, 0.99), 10s);
    EXPECT_EQ(exchange_percentiles(snapshot), "p50 312 us, p90 2 ms, p99 10 s");
}

}  // namespace
}  // namespace tarn_wick
