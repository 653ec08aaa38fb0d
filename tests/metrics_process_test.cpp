// The metrics endpoint of the built gateway as Prometheus, a browser and a hostile client meet it:
// virtual serial lines (socat), a simulated Modbus TCP device on loopback, a real RTU master, the
// reference text-format parser and a headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/http_client.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/device_network.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/gateway_process.hpp"
#include "support/metrics_samples.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::http_exchange;
using tarn_wick::harness::http_get;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::testing::eventually;
using tarn_wick::testing::RtuMaster;
using tarn_wick::testing::sample_in;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string metrics_table = "[metrics]\nlisten = \"127.0.0.1:0\"\n";

class MetricsEndpoint : public ::testing::Test {
  protected:
    MetricsEndpoint() {
        tarn_wick::testing::exec_sql(database_, tarn_wick::testing::register_data_table);
    }

    // The gateway with `client_lines` added to its [client] table, a line of unit 17 for each of
    // `lines` (with `line_lines` added to its table) and a logger with nothing to sample; returns
    // once every line is served.
    std::unique_ptr<ChildProcess> start_gateway(const std::vector<std::string>& lines,
                                                const std::string& tables,
                                                const std::string& client_lines = "",
                                                const std::string& line_lines = "") {
        using namespace tarn_wick::testing;
        std::string config = tcp_client(device_->host()) + client_lines;
        for (const std::string& name : lines) {
            lines_.push_back(std::make_unique<VirtualSerialPair>(temp_.path(), name));
            config += rtu_server(name, lines_.back()->gateway_side(), 17) + line_lines;
        }
        config += db_settings(database_, "[]") + tables;
        auto gateway = std::make_unique<ChildProcess>(
            TARN_WICK_BINARY, std::vector<std::string>{"-c", temp_.write("config.toml", config)});
        EXPECT_TRUE(
            gateway->wait_for_out("Starting up server...\n", 20s, static_cast<int>(lines.size())))
            << gateway->out() << gateway->err();
        return gateway;
    }

    // The port that the start line names.
    static std::uint16_t metrics_port(const ChildProcess& gateway) {
        const std::string out = gateway.out();
        const std::string start = "Metrics and status page on http://127.0.0.1:";
        const auto at = out.find(start);
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint16_t>(std::atoi(out.c_str() + at + start.size()));
    }

    std::string scrape() const { return http_get(port_, "/metrics").body; }

    // Polls until the sample holds `value`; the lines count an answer once it is on the wire,
    // which may be just after the master has read it.
    bool reaches(const std::string& series, double value) const {
        return eventually([&] { return sample_in(scrape(), series) == value; });
    }

    tarn_wick::testing::TempDir temp_;
    const std::string database_ = temp_.file("registers.db");
    std::unique_ptr<tarn_wick::sim::TcpDevice> device_ =
        std::make_unique<tarn_wick::sim::TcpDevice>();
    std::vector<std::unique_ptr<VirtualSerialPair>> lines_;
    std::uint16_t port_ = 0;
};

// The series that these requests touch; every other series of these families must read 0.
using Expected = std::map<std::string, double>;

void expect_exactly(const tarn_wick::testing::ParsedMetrics& parsed, const Expected& expected) {
    for (const auto& [series, value] : expected) {
        ASSERT_TRUE(parsed.samples.contains(series)) << series;
        EXPECT_EQ(parsed.samples.at(series), value) << series;
    }
    for (const auto& [series, value] : parsed.samples) {
        const bool counted = series.starts_with("tarn_wick_line_") ||
                             series.starts_with("tarn_wick_upstream_exchanges_total") ||
                             series.starts_with("tarn_wick_upstream_retries_total") ||
                             series.starts_with("tarn_wick_upstream_connections") ||
                             series.starts_with("tarn_wick_logger_");
        if (counted && !expected.contains(series)) {
            EXPECT_EQ(value, 0) << series;
        }
    }
}

TEST_F(MetricsEndpoint, HoldsExactlyTheCountsOfKnownRequestsInTheReferenceParsersReading) {
    device_->set_register(3, 0x1234);
    const auto gateway = start_gateway({"line1"}, metrics_table, "gateway_exceptions = true\n",
                                       "other_units = \"silent\"\n");
    port_ = metrics_port(*gateway);
    ASSERT_NE(port_, 0) << gateway->out();

    // Every series is there before any traffic, at 0.
    const auto before = tarn_wick::testing::parse_metrics(scrape());
    ASSERT_TRUE(before) << before.error();
    expect_exactly(*before, {});
    for (const char* series :
         {"tarn_wick_line_requests_total{function=\"16\",line=\"line1\"}",
          "tarn_wick_line_answers_total{line=\"line1\",outcome=\"none\"}",
          "tarn_wick_line_exceptions_total{code=\"11\",line=\"line1\"}",
          "tarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"echo\"}",
          "tarn_wick_upstream_exchanges_total{result=\"malformed\",upstream=\"client\"}",
          "tarn_wick_upstream_exchange_seconds_bucket{le=\"+Inf\",upstream=\"client\"}",
          "tarn_wick_upstream_last_failure_timestamp_seconds{upstream=\"client\"}"})
        EXPECT_EQ(before->samples.count(series), 1u) << series;

    const double started = static_cast<double>(std::time(nullptr)) - 1;
    RtuMaster master(lines_[0]->master_side(), 17);
    EXPECT_EQ(master.read(3, 1), (std::vector<std::uint16_t>{0x1234}));
    EXPECT_EQ(master.write(3, 7), 0);
    EXPECT_EQ(master.report_server_id(), MODBUS_ENOBASE + MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // A read of unit 17 with a wrong CRC, dropped whole.
    master.send_noise({0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
    ASSERT_TRUE(reaches("tarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"crc\"}", 8));
    device_->answer_with_exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(master.read(3, 1).error(), MODBUS_ENOBASE + MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    device_.reset();  // refused from now on
    EXPECT_EQ(master.read(3, 1).error(), MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_PATH);
    {
        RtuMaster other_unit(lines_[0]->master_side(), 5, 1);
        EXPECT_EQ(other_unit.read(3, 1).error(), ETIMEDOUT);  // another slave's, not ours
    }
    ASSERT_TRUE(reaches("tarn_wick_line_answers_total{line=\"line1\",outcome=\"none\"}", 1));

    const auto after = tarn_wick::testing::parse_metrics(scrape());
    ASSERT_TRUE(after) << after.error();
    expect_exactly(*after,
                   {
                       {"tarn_wick_line_requests_total{function=\"3\",line=\"line1\"}", 4},
                       {"tarn_wick_line_requests_total{function=\"6\",line=\"line1\"}", 1},
                       {"tarn_wick_line_requests_total{function=\"other\",line=\"line1\"}", 1},
                       {"tarn_wick_line_answers_total{line=\"line1\",outcome=\"data\"}", 2},
                       {"tarn_wick_line_answers_total{line=\"line1\",outcome=\"exception\"}", 3},
                       {"tarn_wick_line_answers_total{line=\"line1\",outcome=\"none\"}", 1},
                       {"tarn_wick_line_exceptions_total{code=\"1\",line=\"line1\"}", 1},
                       {"tarn_wick_line_exceptions_total{code=\"3\",line=\"line1\"}", 1},
                       {"tarn_wick_line_exceptions_total{code=\"10\",line=\"line1\"}", 1},
                       {"tarn_wick_line_dropped_bytes_total{line=\"line1\",reason=\"crc\"}", 8},
                       {"tarn_wick_upstream_exchanges_total{result=\"ok\",upstream=\"client\"}", 2},
                       {"tarn_wick_upstream_exchanges_total{result=\"exception\",upstream="
                        "\"client\"}",
                        1},
                       {"tarn_wick_upstream_exchanges_total{result=\"refused\",upstream="
                        "\"client\"}",
                        1},
                   });
    const auto& samples = after->samples;
    EXPECT_EQ(samples.at("tarn_wick_upstream_exchange_seconds_count{upstream=\"client\"}"), 4);
    EXPECT_EQ(
        samples.at("tarn_wick_upstream_exchange_seconds_bucket{le=\"+Inf\",upstream=\"client\"}"),
        4);
    EXPECT_GT(samples.at("tarn_wick_upstream_exchange_seconds_sum{upstream=\"client\"}"), 0);
    for (const char* when :
         {"tarn_wick_upstream_last_success_timestamp_seconds{upstream=\"client\"}",
          "tarn_wick_upstream_last_failure_timestamp_seconds{upstream=\"client\"}"}) {
        EXPECT_GE(samples.at(when), started) << when;
        EXPECT_LE(samples.at(when), static_cast<double>(std::time(nullptr)) + 1) << when;
    }
    EXPECT_EQ(samples.at("tarn_wick_build_info{version=\"" TARN_WICK_VERSION "\"}"), 1);
    EXPECT_EQ(after->types.at("tarn_wick_upstream_exchange_seconds_count{upstream=\"client\"}"),
              "histogram");
    EXPECT_EQ(after->types.at("tarn_wick_line_requests_total{function=\"3\",line=\"line1\"}"),
              "counter");
    EXPECT_GT(samples.at("process_resident_memory_bytes{}"), 0);
    EXPECT_GT(samples.at("process_open_fds{}"), 0);
    EXPECT_GE(samples.at("process_start_time_seconds{}"), started - 60);
    EXPECT_EQ(samples.count("process_cpu_seconds_total{}"), 1u);
}

// The function labels of a line's request counts, as a scrape shows them.
std::vector<std::string> function_labels(const tarn_wick::testing::ParsedMetrics& parsed,
                                         const std::string& line) {
    const std::string start = "tarn_wick_line_requests_total{function=\"";
    const std::string end = "\",line=\"" + line + "\"}";
    std::vector<std::string> labels;
    for (const auto& [series, value] : parsed.samples)
        if (series.starts_with(start) && series.ends_with(end))
            labels.push_back(
                series.substr(start.size(), series.size() - start.size() - end.size()));
    std::ranges::sort(labels);
    return labels;
}

// A series for each code the line forwards, there from the start, and one for all the others.
TEST_F(MetricsEndpoint, RequestCountsAreLabelledByTheCodesTheLineForwards) {
    std::vector<std::string> every_code = {"other"};
    for (int code = 1; code <= 127; ++code) every_code.push_back(std::to_string(code));
    std::ranges::sort(every_code);
    const struct {
        const char* functions;
        std::vector<std::string> labels;
        const char* report_server_id_counted_as;
    } cases[] = {
        {"[4, 3]", {"3", "4", "other"}, "other"},
        {"\"all\"", every_code, "17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.functions);
        const std::string line = "line" + std::to_string(lines_.size());
        const auto gateway = start_gateway({line}, metrics_table, "",
                                           std::string("functions = ") + c.functions + "\n");
        port_ = metrics_port(*gateway);
        ASSERT_NE(port_, 0) << gateway->out();
        const auto before = tarn_wick::testing::parse_metrics(scrape());
        ASSERT_TRUE(before) << before.error();
        EXPECT_EQ(function_labels(*before, line), c.labels);
        expect_exactly(*before, {});

        RtuMaster master(lines_.back()->master_side(), 17);
        master.report_server_id();
        const std::string counted = c.report_server_id_counted_as;
        EXPECT_TRUE(reaches(
            "tarn_wick_line_requests_total{line=\"" + line + "\",function=\"" + counted + "\"}",
            1));
    }
}

TEST_F(MetricsEndpoint, RefusesBadRequestsWithTheirStatusAndKeepsServingItsLine) {
    const auto gateway = start_gateway({"line1"}, metrics_table);
    port_ = metrics_port(*gateway);
    ASSERT_NE(port_, 0) << gateway->out();
    // Begun first: the endpoint gives a silent client 10 s.
    tarn_wick::harness::SilentClient silent(port_, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    const std::string big(9 * 1024, 'a');
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    for (const Case& c : {
             Case{"a huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
             Case{"a huge path", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
             Case{"a POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd",
                  405},
             Case{"a PUT", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
             Case{"a path out of the root", "GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
             Case{"an unknown path", "GET /metrics/more HTTP/1.1\r\nHost: x\r\n\r\n", 404},
             Case{"a HEAD", "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
         }) {
        const auto reply = http_exchange(port_, c.request);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
        if (c.status == 405) {
            EXPECT_THAT(reply.head, HasSubstr("\r\nAllow: GET, HEAD")) << c.what;
        }
        if (c.request.starts_with("HEAD")) {
            EXPECT_EQ(reply.body, "") << c.what;
        }
    }
    EXPECT_TRUE(silent.closed_within(30s));

    RtuMaster master(lines_[0]->master_side(), 17);
    device_->set_register(0, 42);
    EXPECT_EQ(master.read(0, 1), (std::vector<std::uint16_t>{42}));
    const auto good = http_get(port_, "/metrics");
    EXPECT_EQ(good.status, 200);
    EXPECT_THAT(good.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    EXPECT_TRUE(gateway->running());
}

// Headless Chromium takes a few seconds to start: one page load covers what a person sees.
TEST_F(MetricsEndpoint, StatusPageInAHeadlessBrowserShowsEachLineAndUpstreamWithItsCounts) {
    device_->set_register(0, 5);
    const auto gateway = start_gateway({"north", "south"}, metrics_table);
    port_ = metrics_port(*gateway);
    ASSERT_NE(port_, 0) << gateway->out();
    RtuMaster north(lines_[0]->master_side(), 17);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(north.read(0, 1), (std::vector<std::uint16_t>{5}));
    RtuMaster south(lines_[1]->master_side(), 17);
    EXPECT_NE(south.report_server_id(), 0);
    ASSERT_TRUE(reaches("tarn_wick_line_answers_total{line=\"south\",outcome=\"exception\"}", 1));

    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + temp_.file("chromium")};
    if (::geteuid() == 0) flags.push_back("--no-sandbox");
    flags.push_back("--dump-dom");
    flags.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
    const auto browser = tarn_wick::testing::run_process("/usr/bin/chromium", flags, "", 90);
    ASSERT_EQ(browser.status, 0) << browser.err;
    const std::string& dom = browser.out;

    const auto row = [&dom](const std::string& id) {
        const auto start = dom.find("<tr id=\"" + id + "\">");
        return start == std::string::npos ? std::string()
                                          : dom.substr(start, dom.find("</tr>", start) - start);
    };
    const std::string north_row = row("line-north");
    EXPECT_THAT(north_row, HasSubstr(lines_[0]->gateway_side().string()));
    EXPECT_THAT(north_row, HasSubstr("19200 baud"));
    EXPECT_THAT(north_row, HasSubstr("<td class=\"count\">3</td>"));  // requests and data answers
    const std::string south_row = row("line-south");
    EXPECT_THAT(south_row, HasSubstr("0x01: 1"));
    EXPECT_THAT(south_row, HasSubstr("exception 0x01 sent"));
    const std::string upstream_row = row("upstream-client");
    EXPECT_THAT(upstream_row, HasSubstr(device_->host()));
    EXPECT_THAT(upstream_row, HasSubstr("ok 3,"));
    EXPECT_THAT(upstream_row, HasSubstr("answering"));
    EXPECT_THAT(dom, HasSubstr("Register logger"));
    // Nothing on the page asks for anything else.
    EXPECT_THAT(dom, Not(HasSubstr("src=")));
    EXPECT_THAT(dom, Not(HasSubstr("<link")));
    EXPECT_THAT(dom, Not(HasSubstr("<script")));
}

TEST_F(MetricsEndpoint, OpensASocketOnlyWithTheTable) {
    for (const bool with_table : {false, true}) {
        SCOPED_TRACE(with_table ? "with [metrics]" : "without [metrics]");
        const auto gateway =
            start_gateway({"line" + std::to_string(with_table)}, with_table ? metrics_table : "");
        EXPECT_EQ(metrics_port(*gateway) != 0, with_table) << gateway->out();
        EXPECT_EQ(tarn_wick::testing::process_resources(gateway->pid()).sockets,
                  with_table ? 1 : 0);
    }
}

TEST_F(MetricsEndpoint, AnAddressThatCannotBeListenedOnStopsTheStartWithItsReason) {
    const tarn_wick::testing::FullListener taken;
    const std::string config = "servers = []\n" + tarn_wick::testing::tcp_client(device_->host()) +
                               tarn_wick::testing::db_settings(database_, "[]") +
                               "[metrics]\nlisten = \"" + taken.host() + "\"\n";
    const auto run = tarn_wick::testing::run_process(TARN_WICK_BINARY,
                                                     {"-c", temp_.write("config.toml", config)});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Failed to serve the metrics on " + taken.host() +
                                   ": Address already in use\n"));
}

}  // namespace
