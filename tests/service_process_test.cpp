// The whole service as a user meets it: the built binary on virtual serial lines (socat), a
// simulated Modbus TCP device on loopback, a real RTU master and a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "harness/child_process.hpp"
#include "harness/virtual_serial_pair.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace std::chrono_literals;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::count_of;
using tarn_wick::harness::VirtualSerialPair;
using tarn_wick::testing::db_settings;
using tarn_wick::testing::NotifySocket;
using tarn_wick::testing::rtu_server;
using tarn_wick::testing::RtuMaster;
using tarn_wick::testing::tcp_client;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Text that ends in a newline gives no empty last element, so "a\nb\n" becomes {"a", "b"}; a blank
// line in the middle is kept, so a comparison of whole outputs notices it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets a folder and a device of its own and runs the real binary as a child, judged by
// its output, its serial line and what reaches the device or the database. Lines and gateways are
// locals of the test bodies, so they are gone before the members here; a gateway is declared after
// its line and so is destroyed while the line still exists.
class ServiceProcess : public ::testing::Test {
  protected:
    // The values stand out from the zeros in the neighbouring registers, and 0xFFFF shows that a
    // full 16-bit value comes through unsigned.
    ServiceProcess() {
        device_.set_register(3, 0x1234);
        device_.set_register(4, 0xFFFF);
        device_.set_register(5, 77);
    }

    // The temporary stream closes at the end of its statement, so the text is written out before a
    // process gets the path. Each call overwrites the same config.toml, so a process must have
    // read the earlier text before the next call.
    std::filesystem::path write_config(const std::string& text) {
        const auto path = dir_ / "config.toml";
        std::ofstream(path) << text;
        return path;
    }

    std::filesystem::path create_database() {
        database_ = std::make_unique<tarn_wick::testing::WalDatabase>(
            (dir_ / "registers.db").string(),
            "CREATE TABLE register_data (id INTEGER PRIMARY KEY, register INTEGER NOT NULL,"
            " date_created TEXT NOT NULL, value INTEGER NOT NULL)");
        return database_->path();
    }

    std::unique_ptr<ChildProcess> start_gateway(const std::filesystem::path& config,
                                                std::vector<std::string> flags = {}) {
        flags.insert(flags.end(), {"-c", config.string()});
        return std::make_unique<ChildProcess>(TARN_WICK_BINARY, flags);
    }

    tarn_wick::testing::TempDir temp_;
    // Initialised from temp_, so it must stay declared after it.
    const std::filesystem::path dir_ = temp_.path();
    tarn_wick::sim::TcpDevice device_;
    std::unique_ptr<tarn_wick::testing::WalDatabase> database_;
};

// "register|value" of each row stored so far; throws when the database cannot be read, so that
// a failed read never passes for "no rows yet".
std::vector<std::string> stored_rows(const std::filesystem::path& database) {
    // The date differs from run to run and is left out. Ordering by id puts the oldest row first,
    // so a test can check front() however many rows have followed.
    return tarn_wick::testing::query(database,
                                     "SELECT register, value FROM register_data ORDER BY id");
}

TEST_F(ServiceProcess, ServesAndLogsWithOnlyTheOperatorLinesAtTheDefaultFilter) {
    VirtualSerialPair line(dir_, "line1");
    const auto database = create_database();
    const auto gateway = start_gateway(write_config(tcp_client(device_.host()) +
                                                    rtu_server("line1", line.gateway_side(), 17) +
                                                    db_settings(database, "[5]")));
    // This text is printed only once the line is open; a master that asked earlier could go
    // unanswered.
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
        << gateway->out() << gateway->err();

    RtuMaster master(line.master_side(), 17);
    EXPECT_EQ(master.read(3, 2), (std::vector<std::uint16_t>{0x1234, 0xFFFF}));
    std::vector<std::string> rows;
    ASSERT_TRUE(tarn_wick::testing::eventually([&] {
        rows = stored_rows(database);
        return !rows.empty();
    })) << gateway->err();
    EXPECT_EQ(rows.front(), "5|77");

    EXPECT_EQ(
        lines_of(gateway->out()),
        (std::vector<std::string>{
            "Parsed!", "Type: ModbusTCP, host: " + device_.host() + ", port: 502, id: 1",
            "Starting logger!",
            "Server up: ModbusRTU - Server-name: line1, stop bits: 1, bytesize: 8, parity: None",
            "Starting up server..."}));
    EXPECT_EQ(gateway->err(), "");
}

TEST_F(ServiceProcess, VerboseRunShowsStartupRecordsAndSkipsDuplicateAndTcpEntriesAtEveryPass) {
    VirtualSerialPair line(dir_, "line");
    const std::string tcp_server =
        "[[servers]]\nserver = \"tcp\"\nserver_type = \"ModbusTCP\"\nport = 1502\nunit_id = 1\n";
    // Were the duplicate ever started, its missing device would stop the process.
    const auto gateway = start_gateway(
        write_config(tcp_client(device_.host()) + rtu_server("line", line.gateway_side()) +
                     rtu_server("line", dir_ / "no-such-tty", 1, "Duplicate") + tcp_server +
                     db_settings(dir_ / "registers.db", "[]")),
        {"-vv"});
    // A pass over the servers writes this record once, so a second one proves that the process
    // lived through a whole pass with the duplicate entry in its configuration and came round
    // again.
    const std::string tcp_record = "[ERROR tarn_wick] TCP server not implemented yet!\n";
    ASSERT_TRUE(gateway->wait_for(
        [&](const std::string&, const std::string& err) { return count_of(err, tcp_record) >= 2; },
        30s))
        << gateway->out() << gateway->err();
    EXPECT_TRUE(gateway->running());

    // One copy serves all the searches: the process is still writing, and positions compare only
    // within the same text.
    const std::string err = gateway->err();
    const auto checking = err.find("[INFO  tarn_wick] Checking client info!\n");
    const auto logger = err.find("[INFO  tarn_wick] Starting logger!\n");
    const auto servers = err.find("[INFO  tarn_wick] Settings up servers!\n");
    ASSERT_NE(checking, std::string::npos) << err;
    ASSERT_NE(logger, std::string::npos) << err;
    ASSERT_NE(servers, std::string::npos) << err;
    EXPECT_LT(checking, logger);
    EXPECT_LT(logger, servers);
    EXPECT_LT(servers, err.find(tcp_record));
    // Two passes over two entries named "line" printed this once: the duplicate was passed over
    // and the running server was not started again.
    EXPECT_EQ(count_of(gateway->out(), "Server up: "), 1);
    EXPECT_THAT(gateway->out(), HasSubstr("Server up: ModbusRTU - Server-name: line,"));
}

TEST_F(ServiceProcess, FieldSettingsReachTheLineAndTheUpstreamRequests) {
    VirtualSerialPair line(dir_, "line1");
    // In TOML a key belongs to the last table header above it, so the order of these pieces
    // matters: the two client keys must follow the client's table directly, and other_units the
    // server's.
    const auto gateway = start_gateway(write_config(
        tcp_client(device_.host()) + "gateway_exceptions = true\nupstream_unit = \"request\"\n" +
        rtu_server("line1", line.gateway_side(), 17) + "other_units = \"silent\"\n" +
        db_settings(dir_ / "registers.db", "[]")));
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
        << gateway->out() << gateway->err();
    {
        // Unit 18 is not the gateway's 17, and a silent gateway lets the master's wait run out
        // where it would otherwise answer with an exception. The block ends this master before the
        // next one opens the same side of the line.
        RtuMaster other_unit(line.master_side(), 18, 1);
        EXPECT_EQ(other_unit.read(3, 2), std::unexpected(ETIMEDOUT));
    }
    RtuMaster master(line.master_side(), 17);
    EXPECT_EQ(master.read(3, 2), (std::vector<std::uint16_t>{0x1234, 0xFFFF}));
    device_.answer_with_exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    EXPECT_EQ(master.read(3, 2), std::unexpected(EMBXSBUSY));
    // Two entries for the two reads of unit 17: the request's own unit went upstream, and the read
    // for unit 18 did not reach the device at all.
    EXPECT_EQ(device_.unit_ids_seen(), (std::vector<std::uint8_t>{17, 17}));
    EXPECT_TRUE(gateway->running());
}

TEST_F(ServiceProcess, RtuClientUpstreamIsReportedAndAnsweredWithDeviceFailure) {
    VirtualSerialPair line(dir_, "line");
    const std::string rtu_client =
        "[client]\nclient_type = \"ModbusRTU\"\nport = \"/dev/ttyS9\"\nbaudrate = 9600\nid = 3\n"
        "stopbits = 2\nbytesize = 7\nparity = \"Odd\"\n";
    const auto gateway =
        start_gateway(write_config(rtu_client + rtu_server("line", line.gateway_side()) +
                                   db_settings(dir_ / "registers.db", "[]")));
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
        << gateway->out() << gateway->err();

    EXPECT_THAT(gateway->out(),
                HasSubstr("\nType: ModbusRTU, Port: /dev/ttyS9, id: 3, baudrate: 9600, "
                          "stopbits: 2, bytesize: 7, parity: Odd - RTU-Client-mode not "
                          "implemented yet\n"));
    RtuMaster master(line.master_side(), 1);
    // The line is served all the same: the read gets exception 4, slave device failure, so the
    // master need not wait for a timeout.
    EXPECT_EQ(master.read(0, 1), std::unexpected(EMBXSFAIL));
}

TEST_F(ServiceProcess, LineThatCannotBeOpenedStopsTheProcess) {
    const auto missing = dir_ / "no-such-tty";
    // The call returns after the process has ended, so the output is complete and a text missing
    // from it was not printed.
    const auto result = tarn_wick::testing::run_process(
        TARN_WICK_BINARY,
        {"-c", write_config(tcp_client(device_.host()) + rtu_server("line", missing) +
                            db_settings(dir_ / "registers.db", "[]"))
                   .string()});
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.err, HasSubstr("Failed to open serial line " + missing.string() + ": "));
    // This text comes before the device is opened and "Starting up server..." only after that has
    // worked, so the pair shows how far the start got.
    EXPECT_THAT(result.out, HasSubstr("Server up: "));
    EXPECT_THAT(result.out, Not(HasSubstr("Starting up server...")));
}

TEST_F(ServiceProcess, LineWhoseOtherSideGoesAwayIsReopenedAtOnceAndStopsTheProcessWhenItIsGone) {
    // The configured path is a link, as udev makes for a serial adapter, moved to a new line
    // before the old one goes away.
    VirtualSerialPair first(dir_, "first"), second(dir_, "second");
    const auto port = dir_ / "line";
    std::filesystem::create_symlink(first.gateway_side(), port);
    const auto gateway =
        start_gateway(write_config(tcp_client(device_.host()) + rtu_server("line", port) +
                                   db_settings(dir_ / "registers.db", "[]")));
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
        << gateway->out() << gateway->err();
    // The temporary master is destroyed at the end of the statement, so it no longer uses the line
    // when that is unplugged.
    EXPECT_EQ(RtuMaster(first.master_side(), 1).read(5, 1), std::vector<std::uint16_t>{77});

    // create_symlink fails on a name that exists, so the new link gets another name and is renamed
    // over the old one. The rename is atomic: `port` is not missing for a moment, which a gateway
    // reopening just then would take for a lost line and stop.
    std::filesystem::create_symlink(second.gateway_side(), dir_ / "line.next");
    std::filesystem::rename(dir_ / "line.next", port);
    first.unplug();
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s, 2))
        << gateway->out() << gateway->err();
    EXPECT_EQ(count_of(gateway->out(), "Server up: "), 2);
    EXPECT_EQ(RtuMaster(second.master_side(), 1).read(5, 1), std::vector<std::uint16_t>{77});

    // The link still names the second line, whose device is now gone, so reopening fails and ends
    // the process; the message holds the configured path, not the link's target.
    second.unplug();
    EXPECT_NE(gateway->wait_exit(20s), 0);
    EXPECT_THAT(gateway->err(), HasSubstr("Failed to open serial line " + port.string() + ": "));
}

// A service manager restarts the gateway after SIGTERM or SIGKILL: the next process must open the
// line at once, also a pseudo-terminal whose other side (socat) stays open, while a second
// process is refused as long as the first runs. Each runs without CAP_SYS_ADMIN, as the service
// does: the capability overrides a tty's exclusive flag.
TEST_F(ServiceProcess, LineOfAnEndedProcessOpensAtOnceForTheNextButNotWhileItRuns) {
    VirtualSerialPair line(dir_, "line");
    // setpriv replaces itself with the gateway by exec, so the signals and exit statuses below are
    // the gateway's own. The capability must leave the bounding set too, because a root process
    // regains on exec whatever that set still allows.
    auto start = [](const std::filesystem::path& config) {
        return std::make_unique<ChildProcess>(
            "setpriv",
            std::vector<std::string>{"--bounding-set=-sys_admin", "--inh-caps=-sys_admin", "--",
                                     TARN_WICK_BINARY, "-c", config.string()});
    };
    const std::string busy =
        "Failed to open serial line " + line.gateway_side().string() + ": Device or resource busy";
    // The configurations share one file, so the process with two entries must have ended before
    // the one-entry text is written.
    auto config_for = [&](const std::vector<std::string>& names) {
        std::string text = tcp_client(device_.host());
        for (const auto& name : names) text += rtu_server(name, line.gateway_side());
        return write_config(text + db_settings(dir_ / "registers.db", "[]"));
    };

    // Two entries naming the same device: the second is refused.
    const auto twice = start(config_for({"a", "b"}));
    EXPECT_NE(twice->wait_exit(20s), 0);
    EXPECT_THAT(twice->err(), HasSubstr(busy));

    const auto config = config_for({"line"});
    // SIGKILL leaves the process no chance to release the line itself, SIGTERM does. The 0 is not
    // sent: it marks a last round, which shows that the line opens and answers again after the
    // SIGTERM.
    for (const int signal : {SIGKILL, SIGTERM, 0}) {
        const auto gateway = start(config);
        ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
            << "the run to end by signal " << signal << ": " << gateway->out() << gateway->err();
        EXPECT_EQ(RtuMaster(line.master_side(), 1).read(5, 1), std::vector<std::uint16_t>{77});
        if (signal == 0) break;

        const auto second = start(config);
        EXPECT_NE(second->wait_exit(20s), 0);
        EXPECT_THAT(second->err(), HasSubstr(busy));
        gateway->signal(signal);
        // An end by signal shows as 128 plus its number: 137 for SIGKILL, 143 for SIGTERM. The
        // wait also makes sure that the process is gone before the next round opens the line.
        EXPECT_EQ(gateway->wait_exit(20s), 128 + signal);
    }
}

TEST_F(ServiceProcess, LoggerThatCannotOpenItsDatabaseLeavesTheEndpointsServing) {
    VirtualSerialPair line(dir_, "line");
    // SQLite creates a missing database file but not a missing folder, so this path cannot be
    // opened.
    const auto gateway = start_gateway(
        write_config(tcp_client(device_.host()) + rtu_server("line", line.gateway_side()) +
                     db_settings(dir_ / "no-such-dir" / "registers.db", "[5]")));
    // The two texts come on different streams, from a logger and an endpoint that run side by
    // side, so the wait is for both in whichever order they appear.
    ASSERT_TRUE(gateway->wait_for(
        [](const std::string& out, const std::string& err) {
            return out.find("Starting up server...\n") != std::string::npos &&
                   err.find("unable to open database file") != std::string::npos;
        },
        20s))
        << gateway->out() << gateway->err();
    EXPECT_EQ(RtuMaster(line.master_side(), 1).read(3, 1), std::vector<std::uint16_t>{0x1234});
    EXPECT_TRUE(gateway->running());
}

// A gateway started as systemd starts a Type=notify unit: with NOTIFY_SOCKET naming `socket`.
std::unique_ptr<ChildProcess> start_notifying(const NotifySocket& socket,
                                              const std::filesystem::path& config) {
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    // The child takes its environment from the test process when it starts, so the variable is set
    // only around this line; left set, later children would inherit it.
    auto gateway = std::make_unique<ChildProcess>(TARN_WICK_BINARY,
                                                  std::vector<std::string>{"-c", config.string()});
    ::unsetenv("NOTIFY_SOCKET");
    return gateway;
}

TEST_F(ServiceProcess, TellsSystemdItIsReadyOnceEveryLineIsUpThenCountsEachLinesTraffic) {
    VirtualSerialPair line1(dir_, "line1"), line2(dir_, "line2");
    NotifySocket systemd(dir_ / "notify");
    // The database lacks its table, so the logger stops at its first sample.
    const auto gateway =
        start_notifying(systemd, write_config(tcp_client(device_.host()) +
                                              rtu_server("line1", line1.gateway_side()) +
                                              rtu_server("line2", line2.gateway_side()) +
                                              db_settings(dir_ / "registers.db", "[5]")));
    const auto ready = systemd.receive_holding("READY=1", 20s);
    ASSERT_TRUE(ready) << gateway->out() << gateway->err();
    // Standard output is written before the notification is sent.
    EXPECT_TRUE(gateway->wait_for_out("Starting up server...\n", 5s, 2)) << gateway->out();
    EXPECT_EQ(count_of(gateway->out(), "Server up: "), 2);
    EXPECT_THAT(*ready, HasSubstr("\nSTATUS=line1: 0 requests, 0 data, 0 exceptions, 0 upstream "
                                  "failures, 0 bytes dropped; line2: 0 requests,"));

    RtuMaster master1(line1.master_side(), 1), master2(line2.master_side(), 1);
    EXPECT_EQ(master1.read(3, 2), (std::vector<std::uint16_t>{0x1234, 0xFFFF}));
    EXPECT_EQ(master1.report_server_id(), EMBXILFUN);
    device_.answer_with_exception(0x02);
    EXPECT_EQ(master1.read(3, 1), std::unexpected(EMBXILADD));
    // Back to normal answers; otherwise the reads below would get the exception too.
    device_.answer_with_exception(std::nullopt);
    master1.send_noise({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(master1.read(5, 1), std::vector<std::uint16_t>{77});
    EXPECT_EQ(master2.read(5, 1), std::vector<std::uint16_t>{77});

    // On line1 the reads from 3 and 5 gave data, and the server id request and the read in between
    // gave exceptions: 4 = 2 + 2. The gateway refused the server id request itself, so only the
    // device's exception counts as an upstream failure. The noise is the 5 bytes dropped and adds
    // no request.
    const std::string expected =
        "STATUS=line1: 4 requests, 2 data, 2 exceptions, 1 upstream failures, 5 bytes dropped; "
        "line2: 1 requests, 1 data, 0 exceptions, 0 upstream failures, 0 bytes dropped; "
        "logger: stopped (table) after 0 rows";
    // The status is sent at every supervision pass, every 5 seconds while nothing ends.
    EXPECT_TRUE(systemd.receive_holding(expected, 20s)) << gateway->err();
    EXPECT_TRUE(gateway->running());
}

TEST_F(ServiceProcess, NeverTellsSystemdItIsReadyWhenALineCannotBeOpened) {
    VirtualSerialPair line1(dir_, "line1");
    NotifySocket systemd(dir_ / "notify");
    const auto gateway =
        start_notifying(systemd, write_config(tcp_client(device_.host()) +
                                              rtu_server("line1", line1.gateway_side()) +
                                              rtu_server("line2", dir_ / "no-such-tty") +
                                              db_settings(dir_ / "registers.db", "[]")));
    EXPECT_NE(gateway->wait_exit(20s), 0);
    // line1 was up before line2 failed, so one open line is not enough for READY=1.
    EXPECT_THAT(gateway->out(), HasSubstr("Starting up server..."));
    // The process has ended, so whatever it sent is already waiting in the socket, and a short
    // wait is enough.
    EXPECT_EQ(systemd.receive_holding("READY=1", 100ms), std::nullopt);
}

TEST_F(ServiceProcess, TraceShowsEveryFrameAndDebugEveryDiscardedRun) {
    VirtualSerialPair line(dir_, "line1");
    const auto gateway = start_gateway(
        write_config(tcp_client(device_.host()) + rtu_server("line1", line.gateway_side()) +
                     db_settings(dir_ / "registers.db", "[]")),
        {"-vvvv"});
    ASSERT_TRUE(gateway->wait_for_out("Starting up server...\n", 20s))
        << gateway->out() << gateway->err();

    RtuMaster master(line.master_side(), 1);
    master.send_noise({0xFF, 0xFF, 0x00, 0x00, 0xFF});
    ASSERT_TRUE(master.read(0, 10));
    // The byte count 14 is hexadecimal for 20, two bytes for each of ten registers; registers 3, 4
    // and 5 appear as 12 34, ff ff and 00 4d (77).
    const std::string answer =
        "line1 tx 01 03 14 00 00 00 00 00 00 12 34 ff ff 00 4d 00 00 00 00 00 00 00 00";
    // The tx record is the last of the three, so once it is there the copy taken next holds the
    // discarded and rx records as well.
    ASSERT_TRUE(gateway->wait_for(
        [&](const std::string&, const std::string& err) { return err.contains(answer); }, 10s))
        << gateway->err();

    const std::string err = gateway->err();
    EXPECT_THAT(err, HasSubstr("[DEBUG tarn_wick] line1 discarded 5 bytes: ff ff 00 00 ff\n"));
    EXPECT_THAT(err, HasSubstr("[TRACE tarn_wick] line1 rx 01 03 00 00 00 0a c5 cd\n"));
    // The master checked the answer's CRC, so any two bytes that follow are the right ones.
    EXPECT_THAT(err,
                ContainsRegex("\\[TRACE tarn_wick\\] " + answer + " [0-9a-f]{2} [0-9a-f]{2}\n"));
    EXPECT_LT(err.find("discarded"), err.find(" rx "));
    EXPECT_LT(err.find(" rx "), err.find(" tx "));
}

}  // namespace
