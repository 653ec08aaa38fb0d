/*
 * Checks the command line at two depths. Some tests hand argument lists straight to parse_cli and
 * look at the fields that come back; the others start the real program and compare its exit status
 * and output streams. Most of the process tests run in a temporary directory of their own, so the
 * relative default assets/config.toml leads to a file only where the test has written one. They
 * use options that end the run early, or configurations that make the program stop by itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "service/parse_cli.hpp"
#include "support/process.hpp"

namespace tarn_wick {
namespace {

using testing::run_process;

// Puts the program name in front as argv[0], then collects pointers into the strings of args. The
// insertion has to come first: it can move the strings, and pointers taken before it would dangle.
// args is a by-value copy, alive until the call returns.
Cli parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tarn-wick");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return parse_cli(static_cast<int>(argv.size()), argv.data());
}

using tarn_wick::harness::TempDir;

TEST(CliParse, DefaultsWithoutArguments) {
    const Cli cli = parse({});
    EXPECT_EQ(cli.config, "assets/config.toml");
    EXPECT_EQ(cli.verbose, 0);
    EXPECT_EQ(cli.quiet, 0);
    EXPECT_FALSE(cli.ts);
    EXPECT_FALSE(cli._nocapture);
    EXPECT_FALSE(cli._includeignored);
    EXPECT_FALSE(cli._testthreads);
}

TEST(CliParse, ConfigPath) {
    EXPECT_EQ(parse({"-c", "a.toml"}).config, "a.toml");
    EXPECT_EQ(parse({"--config=dir/b.toml"}).config, "dir/b.toml");
}

TEST(CliParse, CountedFlagsSaturate) {
    EXPECT_EQ(parse({"-vv"}).verbose, 2);
    EXPECT_EQ(parse({"-v", "-v"}).verbose, 2);
    EXPECT_EQ(parse({"--verbose", "--verbose"}).verbose, 2);
    EXPECT_EQ(parse({"-qqq"}).quiet, 3);
    // In eight bits 300 letters would wrap to 44 (300 - 256), and the 256 of the next line to 0;
    // both counts must stop at 255 instead.
    EXPECT_EQ(parse({"-" + std::string(300, 'v')}).verbose, 255);
    EXPECT_EQ(parse({"-" + std::string(256, 'q')}).quiet, 255);
}

TEST(CliParse, TimestampNames) {
    // Two names, none and off, lead to one choice. Case matters: MS is among the usage errors
    // further down.
    const std::pair<const char*, TimestampChoice> cases[] = {
        {"none", TimestampChoice::Off},        {"off", TimestampChoice::Off},
        {"sec", TimestampChoice::Seconds},     {"ms", TimestampChoice::Milliseconds},
        {"us", TimestampChoice::Microseconds}, {"ns", TimestampChoice::Nanoseconds},
    };
    for (const auto& [name, choice] : cases) EXPECT_EQ(parse({"-t", name}).ts, choice) << name;
}

TEST(CliParse, TestThreadsInDecimal) {
    EXPECT_EQ(parse({"-b", "0"})._testthreads, 0u);
    // The largest 32-bit value still passes, while 4294967296 is a usage error below. The 0 above
    // is a given value and differs from an absent option, which leaves the field empty.
    EXPECT_EQ(parse({"--test-threads", "4294967295"})._testthreads, 4294967295u);
    EXPECT_EQ(parse({"--test-threads", "010"})._testthreads, 10u);  // not octal
    EXPECT_TRUE(parse({"-n"})._nocapture);
    EXPECT_TRUE(parse({"--include-ignored"})._includeignored);
}

TEST(CliProcess, VersionReadsNoConfiguration) {
    const TempDir dir;
    for (const char* flag : {"--version", "-V"}) {
        // Nothing was written to the directory, so an attempt to load the default configuration
        // would give an error here instead of status 0 and an empty error stream.
        const auto run = run_process(TARN_WICK_BINARY, {flag}, dir.path().string());
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.out, "tarn-wick 0.1.0\n") << flag;
        EXPECT_EQ(run.err, "") << flag;
    }
}

TEST(CliProcess, HelpOnStandardOutput) {
    const TempDir dir;
    const auto run = run_process(TARN_WICK_BINARY, {"-h"}, dir.path().string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* text :
         {"tarn-wick", "-c,--config", "CONFIG", "assets/config.toml",
          "The path to the file to read", "-v,--verbose", "Increase logging verbosity",
          "-q,--quiet", "Decrease logging verbosity", "-t,--timestamp", "TS",
          "Timestamp (sec, ms, ns, none)", "-n,--nocapture", "-i,--include-ignored",
          "-b,--test-threads", "TESTTHREADS", "Nocapture for testing", "-V,--version"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    // Parsed! opens the output of a run that has read its configuration, as the verbosity test
    // shows, so its absence means that help ended earlier.
    EXPECT_EQ(run.out.find("Parsed!"), std::string::npos);
}

TEST(CliProcess, UsageErrorsEndWithStatusTwo) {
    const TempDir dir;
    // -v and -q exclude each other in either order and within one cluster; a second -t is refused
    // even with a good value; thread counts take plain decimal digits within 32 bits; a flag takes
    // no value.
    const std::vector<std::vector<std::string>> cases = {
        {"-v", "-q"},
        {"-vq"},
        {"-q", "-v"},
        {"--quiet", "--verbose"},
        {"--timestamp", "MS"},
        {"--timestamp", "min"},
        {"-t", "ms", "-t", "sec"},
        {"--test-threads", "4294967296"},
        {"--test-threads", "-1"},
        {"--test-threads=-1"},
        {"--test-threads", "0x10"},
        {"--test-threads", "+8"},
        {"-b"},
        {"-c"},
        {"--unknown"},
        {"-x"},
        {"config.toml"},
        {"--verbose=3"},
        {"--nocapture=yes"},
    };
    for (const auto& args : cases) {
        const auto run = run_process(TARN_WICK_BINARY, args, dir.path().string());
        const std::string shown = ::testing::PrintToString(args);
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_NE(run.err.find("error: "), std::string::npos) << shown << run.err;
        EXPECT_NE(run.err.find("Usage: tarn-wick"), std::string::npos) << shown << run.err;
    }
}

// With no arguments the file is read from assets/config.toml; an empty one is refused with an
// Error record, so the ignored options meet a real record that must stay as it is.
TEST(CliProcess, IgnoredOptionsChangeNothing) {
    const TempDir dir;
    dir.write("assets/config.toml", "");
    const auto plain = run_process(TARN_WICK_BINARY, {}, dir.path().string());
    // ASSERT, because the loop below compares with this run: with a different baseline, equal
    // results would prove nothing.
    ASSERT_EQ(plain.status, 1);
    ASSERT_EQ(plain.err, "[ERROR tarn_wick::config] Unable to load data from \n    \n");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--timestamp", "ms"},
                                               {"--nocapture"},
                                               {"--include-ignored"},
                                               {"--test-threads", "8"},
                                               {"-t", "none", "-n", "-i", "-b", "0"}}) {
        const auto run = run_process(TARN_WICK_BINARY, args, dir.path().string());
        const std::string shown = ::testing::PrintToString(args);
        EXPECT_EQ(run.status, plain.status) << shown;
        EXPECT_EQ(run.out, plain.out) << shown;
        EXPECT_EQ(run.err, plain.err) << shown;
    }
}

// Start-up gets as far as the first pass over the servers: the TCP server entry gives an Error
// record, then the serial line that does not exist stops the process.
std::string config_ending_at_a_missing_line(const TempDir& dir) {
    // The raw string is interrupted twice to splice in the directory path, which puts both the
    // missing device and the database file under the temporary directory.
    return dir.write("config.toml", R"(
[client]
client_type = "ModbusTCP"
host = "127.0.0.1:1"
port = 1
unit_id = 1

[[servers]]
server = "tcp"
server_type = "ModbusTCP"
port = 502
unit_id = 1

[[servers]]
server = "gone"
server_type = "ModbusRTU"
port = ")" + dir.path().string() + R"(/no-such-tty"
baudrate = 9600
id = 1
stopbits = 1
bytesize = 8
parity = "None"

[db_settings]
db_type = "sqlite"
filename = ")" + dir.path().string() + R"(/registers.db"
registers = []
interval = 10
)");
}

TEST(CliProcess, VerbosityFiltersRealRecords) {
    const TempDir dir;
    const std::string config = config_ending_at_a_missing_line(dir);
    const std::string infos =
        "[INFO  tarn_wick] Checking client info!\n"
        "[INFO  tarn_wick] Starting logger!\n"
        "[INFO  tarn_wick] Settings up servers!\n";
    const std::string error = "[ERROR tarn_wick] TCP server not implemented yet!\n";
    const std::string fatal =
        "Failed to open serial line " + dir.path().string() + "/no-such-tty: ";
    // By default the error record shows, -v adds nothing to these records, -vv brings in the INFO
    // ones and -q removes the error. The fatal line stays in all four cases.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, error + fatal},
        {{"-v"}, error + fatal},
        {{"-vv"}, infos + error + fatal},
        {{"-q"}, fatal},
    };
    for (const auto& [flags, err] : cases) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"-c", config});
        const auto run = run_process(TARN_WICK_BINARY, args, dir.path().string());
        const std::string shown = ::testing::PrintToString(flags);
        EXPECT_NE(run.status, 0) << shown;
        // What follows the last ": " is the system's reason and can differ between platforms, so
        // the comparison stops there. Without any ": " the sum npos + 2 wraps to 1, and the single
        // character left cannot match.
        EXPECT_EQ(run.err.substr(0, run.err.rfind(": ") + 2), err) << shown;
        // The operator lines do not depend on the filter.
        EXPECT_TRUE(run.out.starts_with("Parsed!\nType: ModbusTCP, host: 127.0.0.1:1,"))
            << shown << run.out;
    }
}

// The address and thread sanitizers themselves cannot start in a small address space.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CliProcess, RuntimeThatCannotBeBuiltIsFatal) {
    // Thread stacks as large as the whole address space allowed: no worker thread can start.
    const auto run = run_process(
        "/bin/sh",
        {"-c", "ulimit -s 2000000 && ulimit -v 1000000 && exec \"$0\"", TARN_WICK_BINARY});
    // The shell sets both limits, in units of 1024 bytes, then replaces itself with the program,
    // whose path it receives as $0. Status and streams are therefore the program's own.
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("Failed building the Runtime: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
}
#endif

}  // namespace
}  // namespace tarn_wick
