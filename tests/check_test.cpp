// `tarn-wick --check` on the built binary: a table of configurations, each with its exit status
// and the line that names the cause, against a real device on loopback, a real virtual serial
// line and real SQLite files. No check may leave anything behind.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/gateway_process.hpp"
#include "support/process.hpp"
#include "support/raw_tcp_server.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::testing::db_settings;
using tarn_wick::testing::exec_sql;
using tarn_wick::testing::rtu_server;
using tarn_wick::testing::run_process;
using tarn_wick::testing::tcp_client;
using ::testing::HasSubstr;

std::set<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        files.insert(entry.path());
    return files;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from + " in the configuration");
    return text.replace(at, from.size(), to);
}

std::ptrdiff_t occurrences(const std::string& text, const std::string& part) {
    std::ptrdiff_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class Check : public ::testing::Test {
  protected:
    Check() {
        device_.set_register(0, 4660);
        // Write-ahead-log mode, as operators are told to set it: with no connection open there
        // is no -wal file, and a careless read-only look would leave one behind.
        exec_sql(database_,
                 "PRAGMA journal_mode=WAL; CREATE TABLE register_data (id INTEGER "
                 "PRIMARY KEY, register INTEGER NOT NULL, date_created TEXT NOT NULL, "
                 "value INTEGER NOT NULL)");
        exec_sql(no_table_, "CREATE TABLE other (x INTEGER)");
    }

    std::string good_config() const {
        return tcp_client(device_.host()) + rtu_server("line1", line_.gateway_side()) +
               db_settings(database_, "[0, 1]", 10);
    }

    // The gateway run on `config`, once it serves its line.
    std::unique_ptr<ChildProcess> start_gateway(const std::string& config) const {
        auto gateway = std::make_unique<ChildProcess>(TARN_WICK_BINARY,
                                                      std::vector<std::string>{"-c", config});
        EXPECT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
            << gateway->out() << gateway->err();
        return gateway;
    }

    tarn_wick::testing::TempDir dir_;
    tarn_wick::sim::TcpDevice device_;
    tarn_wick::harness::VirtualSerialPair line_{dir_.path(), "line"};
    const std::string database_ = dir_.file("registers.db");
    const std::string no_table_ = dir_.file("no-table.db");
};

struct Case {
    const char* what;
    std::function<std::string(const std::string& good)> config;
    int status;
    std::string line;  // the line that names the cause, or its start
};

TEST_F(Check, ExplainsEachConfigurationAndNamesTheCause) {
    const auto refusing = tarn_wick::testing::unreachable_host();
    const tarn_wick::testing::FullListener taken;
    const std::string missing_db = dir_.file("missing.db");
    const std::string missing_tty = dir_.file("no-such-tty");
    const Case cases[] = {
        {"good", [](const std::string& good) { return good; }, 0,
         "Result: the gateway would start and serve"},
        {"parity \"even\"",
         [](const std::string& good) {
             return replaced(good, "parity = \"None\"", "parity = \"even\"");
         },
         0,
         "  warning: parity = \"even\" is none of \"Odd\", \"Even\", \"None\" (case counts): the "
         "line runs with no parity"},
        {"a non-numeric host",
         [this](const std::string& good) {
             return replaced(good, device_.host(), "localhost:502");
         },
         1,
         "  problem: host: \"localhost:502\" is not a socket address (a.b.c.d:port or "
         "[ipv6]:port)"},
        {"a missing serial device",
         [&](const std::string& good) {
             return replaced(good, line_.gateway_side().string(), missing_tty);
         },
         1, "  problem: the serial device " + missing_tty + " cannot be found"},
        {"a missing table",
         [this](const std::string& good) { return replaced(good, database_, no_table_); }, 1,
         "  problem: " + no_table_ + " has no table register_data"},
        {"a missing database file",
         [&](const std::string& good) { return replaced(good, database_, missing_db); }, 1,
         "  problem: the database " + missing_db + " does not exist"},
        {"a device that refuses",
         [&](const std::string& good) { return replaced(good, device_.host(), refusing.host()); },
         1,
         "  problem: the device at " + refusing.host() +
             " did not answer a read of register 0 (address 0): connecting on " + refusing.host() +
             " failed: Connection refused"},
        {"two lines on one device",
         [this](const std::string& good) {
             return good + rtu_server("line2", line_.gateway_side());
         },
         1,
         "  problem: " + line_.gateway_side().string() +
             " is also the device of entry 1 (\"line1\"), which holds it for exclusive use"},
        {"duplicate names",
         [this](const std::string& good) {
             return good + rtu_server("line1", dir_.file("other-tty"));
         },
         0,
         "  warning: entry 1 has the name \"line1\" already: only the first entry of a name is "
         "served; " +
             dir_.file("other-tty") + " is never opened"},
        {"metrics on loopback",
         [](const std::string& good) { return good + "[metrics]\nlisten = \"[::1]:0\"\n"; }, 0,
         "  ok: nothing else listens on [::1]:0: a run can take it"},
        {"metrics on every address",
         [](const std::string& good) { return good + "[metrics]\nlisten = \"0.0.0.0:0\"\n"; }, 0,
         "  warning: 0.0.0.0:0 is not a loopback address: other hosts can reach the metrics and "
         "the status page, which ask nobody for a password"},
        {"metrics on a port in use",
         [&](const std::string& good) {
             return good + "[metrics]\nlisten = \"" + taken.host() + "\"\n";
         },
         1,
         "  problem: " + taken.host() +
             " cannot be listened on (Address already in use), perhaps by a gateway that runs "
             "already: a run would stop with \"Failed to serve the metrics on " +
             taken.host() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string config = dir_.write("check.toml", c.config(good_config()));
        const auto before = files_in(dir_.path());
        const auto run = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_THAT(run.out, HasSubstr("\n" + c.line)) << run.out;
        EXPECT_TRUE(run.out.starts_with("Parsed!\n")) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(files_in(dir_.path()), before) << "the check left files behind";
    }
    EXPECT_FALSE(std::filesystem::exists(missing_db));
}

// The good configuration in words: every setting a run would use, with what it maps.
TEST_F(Check, SaysTheEffectiveSettings) {
    const std::string config = dir_.write(
        "check.toml", replaced(good_config(), "[0, 1]", "[0, 65537]") +
                          "[[servers]]\nserver = \"tcp\"\nserver_type = \"t\"\nport = 502\n"
                          "unit_id = 1\n");
    const auto run = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
    EXPECT_EQ(run.status, 0) << run.out;
    for (const std::string& line : std::vector<std::string>{
             "Serial line \"line1\" ([[servers]] entry 1)",
             "  device " + line_.gateway_side().string() + ", 19200 baud, 8N1, unit id 1",
             "  ok: the serial device " + line_.gateway_side().string() +
                 " exists and this user may read and write it",
             "TCP server \"tcp\" ([[servers]] entry 2)",
             "  warning: a Modbus TCP server is not implemented: nothing is served for this "
             "entry, and the log shows \"TCP server not implemented yet!\" every 5 s",
             "Upstream device ([client])",
             "  address " + device_.host() + " (from host), unit id sent 255",
             "  a new connection per request and per sample, closed after its answer",
             "  warning: unit_id = 1 is not used: every request and sample goes out with unit id "
             "255",
             "  ok: the device at " + device_.host() +
                 " answered a read of register 0 (address 0): 4660",
             "Register logger ([db_settings])",
             "  database " + database_,
             "  registers: 0 (address 0), 65537 (address 1)",
             "  a pause of 10 s after each pass",
             "  warning: register 65537 is outside 0-65535: it is read at address 1 (its low 16 "
             "bits) and stored as 65537",
             "  ok: the database " + database_ + " holds register_data with usable columns",
         })
        EXPECT_THAT(run.out, HasSubstr("\n" + line + "\n")) << line;
    EXPECT_EQ(device_.requests_served(), 1u) << "one read, and no write";
}

// Each line's routes to the devices, and each device with one connection opened to it and
// nothing asked: a device that cannot be reached is a problem, one that no line routes to a
// warning.
TEST_F(Check, SaysTheRoutesOfEachLineAndConnectsToEachDevice) {
    tarn_wick::sim::TcpDevice meter;
    const auto gone = tarn_wick::testing::unreachable_host();
    const std::string devices =
        "[[devices]]\nname = \"meter\"\nhost = \"" + meter.host() + "\"\nunits = [9, 5]\n" +
        "[[devices]]\nname = \"gone\"\nhost = \"" + gone.host() +
        "\"\nunits = [7]\nlines = [\"line1\"]\nupstream_unit = 3\nconnection = \"shared\"\n"
        "response_timeout_ms = 700\ngateway_exceptions = true\n" +
        "[[devices]]\nname = \"spare\"\nhost = \"" + meter.host() + "\"\nunits = [8]\nlines = []\n";
    const auto run = run_process(
        TARN_WICK_BINARY, {"--check", "-c", dir_.write("check.toml", devices + good_config())});
    EXPECT_EQ(run.status, 1) << run.out;
    for (
        const std::string& line : std::vector<std::string>{
            "Serial line \"line1\" ([[servers]] entry 1)\n"
            "  device " +
                line_.gateway_side().string() +
                ", 19200 baud, 8N1, unit id 1\n"
                "  unit 5 -> device \"meter\" at " +
                meter.host() +
                ", unit id sent 5 (the request's own), per-request, no time limit\n"
                "  unit 7 -> device \"gone\" at " +
                gone.host() +
                ", unit id sent 3, shared, time limit 700 ms\n"
                "  unit 9 -> device \"meter\" at " +
                meter.host() + ", unit id sent 9 (the request's own), per-request, no time limit\n",
            "Routed device \"meter\" ([[devices]] entry 1)\n"
            "  address " +
                meter.host() +
                ", units 9, 5 on line line1\n"
                "  unit id sent: each request's own unit address\n"
                "  a new connection per request, closed after its answer\n",
            "  ok: a connection to the device at " + meter.host() + " was opened in ",
            "Routed device \"gone\" ([[devices]] entry 2)\n"
            "  address " +
                gone.host() +
                ", units 7 on line line1\n"
                "  unit id sent 3\n"
                "  one connection kept for all serial lines that route to it, whose exchanges take "
                "turns in arrival order\n"
                "  time limit: 700 ms from each request's arrival, connect and any wait for other "
                "exchanges included; then the request fails\n",
            "  problem: no connection to the device at " + gone.host() + " within 5 s: ",
            "; a request routed to it would be answered with exception 0x0A\n",
            "Routed device \"spare\" ([[devices]] entry 3)\n"
            "  address " +
                meter.host() + ", units 8 on no line\n",
            "  warning: no serial line routes a unit to this device: it is never asked anything\n",
        })
        EXPECT_THAT(run.out, HasSubstr(line)) << line;
    EXPECT_TRUE(tarn_wick::testing::eventually([&] { return meter.connections_accepted() == 2; }));
    EXPECT_EQ(meter.requests_served(), 0u);
}

// The optional keys in words; a replication server that cannot be reached is a warning on one
// line, its password masked: a run keeps the rows and sends them later.
TEST_F(Check, SaysTheOptionalSettingsAndChecksTheReplicationServer) {
    const auto refusing = tarn_wick::testing::unreachable_host();
    const std::string port = refusing.host().substr(refusing.host().rfind(':') + 1);
    const std::string config = dir_.write(
        "check.toml",
        tcp_client(device_.host()) +
            "connection = \"per-line\"\nresponse_timeout_ms = 500\ngateway_exceptions = true\n"
            "upstream_unit = \"request\"\n" +
            rtu_server("line1", line_.gateway_side()) +
            "other_units = \"silent\"\nrs485 = true\nrs485_delay_after_send_ms = 2\n"
            "echo = true\nreply_delay_ms = 5\n" +
            db_settings(database_, "[0]", 10) +
            "replicate_to = \"postgresql://tarn:s3cret@127.0.0.1:" + port +
            "/plant\"\nreplicate_as = \"box7\"\n");
    const auto run = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string server = "postgresql://tarn:****@127.0.0.1:" + port + "/plant";
    for (const std::string& line : std::vector<std::string>{
             "  silent for other unit addresses and broadcasts; a broadcast 0x06 or 0x10 is "
             "still performed upstream",
             "  RS-485 mode: RTS high while sending, 0 ms before and 2 ms after each transmission",
             "  hears its own transmissions: each answer is read back and dropped",
             "  each answer held back 5 ms after the request's last byte",
             "  address " + device_.host() +
                 " (from host), unit id sent: each request's own unit address; the logger's "
                 "samples carry unit_id 1",
             "  one connection kept for each serial line and one for the logger, opened by its "
             "first exchange and reopened after a failure",
             "  time limit: 500 ms from each request's arrival and each sample's start, connect "
             "and any wait for other exchanges included; then the request fails (an exchange "
             "under way closes its connection)",
             "  ok: the device at " + device_.host() +
                 " answered a read of register 0 (address 0): 4660",
             "  rows replicated to " + server + " as \"box7\"",
         })
        EXPECT_THAT(run.out, HasSubstr("\n" + line + "\n")) << line;
    const std::string warning = "\n  warning: the replication server " + server +
                                " did not answer (connection to server at ";
    ASSERT_THAT(run.out, HasSubstr(warning));
    const std::string line = run.out.substr(run.out.find(warning) + 1);
    EXPECT_THAT(
        line.substr(0, line.find('\n')),
        ::testing::AllOf(HasSubstr("Connection refused Is the server running"),
                         ::testing::EndsWith("): a run keeps the rows in the local database "
                                             "and sends them once it can"),
                         ::testing::Not(HasSubstr("\t"))));
    EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("unit_id = 1 is not used")));
}

// A line's function codes by name, and the warning for each device behind the line (the client
// and the devices its units are routed to) whose exceptions would all read as 0x02.
TEST_F(Check, NamesTheForwardedFunctionsAndWarnsWithoutGatewayExceptions) {
    const auto device = [this](const std::string& name, const std::string& keys) {
        return "[[devices]]\nname = \"" + name + "\"\nhost = \"" + device_.host() + "\"\n" + keys;
    };
    const struct {
        const char* functions;
        bool gateway_exceptions;
        std::vector<std::string> lines;
        std::string devices = "";
    } cases[] = {
        {"[4, 3, 0x41]",
         false,
         {"  forwards 0x03 Read Holding Registers, 0x04 Read Input Registers, 0x41; any other "
          "code is answered with exception 0x01",
          "  warning: functions forwards codes beyond 0x03, 0x06 and 0x10 without "
          "gateway_exceptions = true in [client]: every exception of the device, a function it "
          "does not know included, reaches the master as 0x02",
          "  silent for other unit addresses and broadcasts; no broadcast is performed upstream"}},
        {"\"all\"",
         true,
         {"  forwards every function code, 0x01 to 0x7F",
          "  silent for other unit addresses and broadcasts; a broadcast 0x05, 0x06, 0x0F, 0x10, "
          "0x15 or 0x16 is still performed upstream"}},
        {"[3]",
         false,
         {"  forwards 0x03 Read Holding Registers; any other code is answered with exception "
          "0x01"}},
        // Only the routed device that turns the codes off for itself: not one that takes the
        // client's, nor one routed on no line.
        {"[4, 3]",
         true,
         {"  warning: functions forwards codes beyond 0x03, 0x06 and 0x10 to device \"meter\" "
          "without gateway_exceptions = true for it: every exception of that device, a function "
          "it does not know included, reaches the master as 0x02"},
         device("meter", "units = [5]\ngateway_exceptions = false\n") +
             device("pump", "units = [6]\n") +
             device("spare", "units = [7]\nlines = []\ngateway_exceptions = false\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.functions);
        const std::string config = dir_.write(
            "check.toml", c.devices + tcp_client(device_.host()) +
                              (c.gateway_exceptions ? "gateway_exceptions = true\n" : "") +
                              rtu_server("line1", line_.gateway_side()) +
                              "functions = " + c.functions + "\nother_units = \"silent\"\n" +
                              db_settings(database_, "[0]", 10));
        const auto run = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
        EXPECT_EQ(run.status, 0) << run.out;
        std::ptrdiff_t warnings = 0;
        for (const std::string& line : c.lines) {
            EXPECT_THAT(run.out, HasSubstr("\n" + line + "\n")) << run.out;
            warnings += occurrences(line, "warning: functions");
        }
        EXPECT_EQ(occurrences(run.out, "warning: functions"), warnings) << run.out;
    }
}

// Each process begins its transaction identifiers where it likes, not at 1: a converter or
// device that kept an answer from an earlier run cannot have it taken for a new run's request.
TEST_F(Check, EachRunBeginsItsTransactionIdentifiersAtAValueOfItsOwn) {
    tarn_wick::testing::RawTcpServer device(tarn_wick::testing::serve_rightly);
    const std::string config =
        dir_.write("check.toml", replaced(good_config(), device_.host(), device.host()));
    for (int run = 0; run < 3; ++run)
        ASSERT_EQ(run_process(TARN_WICK_BINARY, {"--check", "-c", config}).status, 0);
    std::set<int> first_identifiers;
    for (const auto& frame : device.frames_received())
        first_identifiers.insert((frame.at(0) << 8) | frame.at(1));
    EXPECT_EQ(device.frames_received().size(), 3u);
    EXPECT_GT(first_identifiers.size(), 1u);
}

// A refused file gives the same report and status as a start, and nothing is checked.
TEST_F(Check, RefusedFileEndsAsAStartWould) {
    const std::string config = dir_.write("check.toml", "");
    const auto start = run_process(TARN_WICK_BINARY, {"-c", config});
    const auto check = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, start.out);
    EXPECT_EQ(check.err, start.err);
    EXPECT_EQ(run_process(TARN_WICK_BINARY, {"--check=yes", "-c", config}).status, 2);
}

// Typos: every key and table that no record of its place knows, a warning each, with the known
// key it looks like; the check logs none of them as a record, it says them.
TEST_F(Check, SaysEachUnknownKeyAsAWarning) {
    const std::string config =
        dir_.write("check.toml", "titel = \"plant\"\n" +
                                     replaced(replaced(good_config(), "unit_id = 1\n",
                                                       "unit_id = 1\nresponce_timeout_ms = 500\n"),
                                              "parity = \"None\"\n",
                                              "parity = \"None\"\nother_unit = \"silent\"\n") +
                                     "intervall = 5\n\n[db_setting]\ninterval = 1\n");
    const auto run = run_process(TARN_WICK_BINARY, {"-v", "--check", "-c", config});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(
        run.out,
        HasSubstr("Parsed!\nUnknown keys\n"
                  "  warning: unknown key `titel` (line 1, column 1) is ignored\n"
                  "  warning: unknown key `responce_timeout_ms` in [client] (line 7, column 1) "
                  "is ignored: is `response_timeout_ms` meant?\n"
                  "  warning: unknown key `other_unit` in [[servers]] entry 1 (line 17, column 1) "
                  "is ignored: is `other_units` meant?\n"
                  "  warning: unknown key `intervall` in [db_settings] (line 23, column 1) is "
                  "ignored: is `interval` meant?\n"
                  "  warning: unknown table `db_setting` (line 25, column 2) is ignored: is "
                  "`db_settings` meant?\n"
                  "Serial line \"line1\""))
        << run.out;
    EXPECT_THAT(run.out, HasSubstr("\nResult: the gateway would start and serve; 7 warning(s) "
                                   "above\n"));
    EXPECT_EQ(run.err, "");
}

// The exception that --check says a failure would get is the one a master does get.
TEST_F(Check, StatesTheExceptionThatTheMasterGetsForAFailure) {
    const auto refusing = tarn_wick::testing::unreachable_host();
    tarn_wick::sim::TcpDevice failing;
    failing.answer_with_exception(0x04);
    const std::string gateway_exceptions = "gateway_exceptions = true\n";
    const struct {
        const char* what;
        std::string host;
        std::string client_lines;
        int code;
    } cases[] = {
        {"a host name", "localhost:502", "", 0x02},
        {"a host name, with gateway_exceptions", "localhost:502", gateway_exceptions, 0x0A},
        {"a device that refuses", refusing.host(), "", 0x02},
        {"a device that refuses, with gateway_exceptions", refusing.host(), gateway_exceptions,
         0x0A},
        {"a device's own exception, with gateway_exceptions", failing.host(), gateway_exceptions,
         0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string config =
            dir_.write("check.toml", tcp_client(c.host) + c.client_lines +
                                         rtu_server("line1", line_.gateway_side()) +
                                         db_settings(database_, "[0]", 10));
        const auto gateway = start_gateway(config);
        const auto answer = tarn_wick::testing::RtuMaster(line_.master_side(), 1).read(0, 1);
        EXPECT_EQ(answer, std::unexpected(MODBUS_ENOBASE + c.code));
        const auto check = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
        EXPECT_EQ(check.status, 1);
        EXPECT_THAT(check.out,
                    HasSubstr(fmt::format(" would be answered with exception 0x{:02X}", c.code)))
            << check.out;
    }
}

// A device that takes one client, held by the running gateway's kept connection, resets the
// check's own: the problem says so, and the hint names the likely cause.
TEST_F(Check, HintsThatARunningGatewayMayHoldTheOnlyConnection) {
    tarn_wick::testing::RawTcpServer one_client(tarn_wick::testing::serve_rightly, "127.0.0.1",
                                                tarn_wick::testing::OtherClients::reset);
    const std::string config =
        dir_.write("check.toml", tcp_client(one_client.host()) + "connection = \"shared\"\n" +
                                     rtu_server("line1", line_.gateway_side()) +
                                     db_settings(database_, "[0]", 10));
    const auto gateway = start_gateway(config);
    EXPECT_EQ(tarn_wick::testing::RtuMaster(line_.master_side(), 1).read(0, 1),
              (std::vector<std::uint16_t>{0x1234}));
    ASSERT_EQ(one_client.connections_accepted(), 1u);

    const auto check = run_process(TARN_WICK_BINARY, {"--check", "-c", config});
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.out, HasSubstr("\n  problem: the device at " + one_client.host() +
                                     " did not answer a read of register 0 (address 0): "))
        << check.out;
    EXPECT_THAT(check.out,
                HasSubstr("Connection reset by peer; a forwarded request that fails so would be "
                          "answered with exception 0x02\n"
                          "  hint: a running gateway with a kept connection (connection = "
                          "\"per-line\" or \"shared\") may hold the device's only connection: a "
                          "device that takes one client resets any other\n"))
        << check.out;
    EXPECT_GE(one_client.connections_reset(), 1u);
    EXPECT_EQ(one_client.connections_accepted(), 1u) << "the gateway's connection was kept";
}

}  // namespace
