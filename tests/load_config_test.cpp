// Loading the configuration file, as the program does at start-up.
#include "config/load_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/logging.hpp"
#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "support/process.hpp"

namespace tarn_wick {
namespace {

using testing::run_process;

// Other tests edit this text by position, so its order matters. `servers` stands before the first
// table header and is therefore a root key. [db_settings] comes last, so a key appended to the
// text lands in that table. The closing newline keeps appended text on a line of its own.
const char* const kValid = R"(servers = []

[client]
client_type = "ModbusTCP"
host = "127.0.0.1:502"
port = 502
unit_id = 1

[db_settings]
db_type = "sqlite"
filename = "registers.db"
registers = [1]
interval = 10
)";

class LoadConfig : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& text) {
        return temp_.write(name, text);
    }

    tarn_wick::harness::TempDir temp_;
    // Must stay declared after temp_, whose path it refers to: members are initialised in the
    // order of their declaration.
    const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(LoadConfig, UnreadableFileIsFatal) {
    struct Case {
        const char* what;
        std::string path;
        const char* description;
    };
    // The list is built before the first round, and latin1.toml is written at that point;
    // absent.toml is never created. The literal is broken after \xdf because a hex escape takes in
    // every hex digit that follows it, and `e` is one.
    for (const Case& c :
         {Case{"absent", (dir_ / "absent.toml").string(), "No such file or directory"},
          Case{"a directory", dir_.string(), "Is a directory"},
          Case{"not UTF-8",
               write("latin1.toml",
                     "servers = []\nname = \"Gr\xf6\xdf"
                     "e\"\n"),
               "file is not valid UTF-8 text"}}) {
        SCOPED_TRACE(c.what);
        const auto result = run_process(TARN_WICK_BINARY, {"-c", c.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The prefix is the same even for the two paths that do exist, so the description alone
        // tells the cases apart.
        EXPECT_EQ(result.err, std::string("Configfile not found: ") + c.description + "\n");
    }
}

TEST_F(LoadConfig, RefusedFilePrintsTheReportAndLogsTheWholeText) {
    const std::string path = write("refused.toml", "[db_settings]\ninterval = -1\n");
    // The value starts at column 12: eight letters of `interval`, a space, the equals sign and
    // another space come before it. The two carets cover `-1`.
    const std::string report =
        "TOML parse error at line 2, column 12\n"
        "  |\n"
        "2 | interval = -1\n"
        "  |            ^^\n"
        "invalid value: integer `-1`, expected u32\n";
    const auto result = run_process(TARN_WICK_BINARY, {"-c", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, report);
    // The record repeats the file's text, each continuation line indented by four spaces. The
    // text's own final newline opens one more line, which holds nothing but the indent.
    EXPECT_EQ(result.err,
              "[ERROR tarn_wick::config] Unable to load data from \n"
              "    [db_settings]\n"
              "    interval = -1\n"
              "    \n");

    // The report is not a log record: -q silences standard error and leaves standard output as it
    // was.
    const auto quiet = run_process(TARN_WICK_BINARY, {"-q", "-c", path});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, report);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(LoadConfig, RefusedFieldSettingIsReportedNamingItsKey) {
    // The file has no [client] and no [db_settings] either, so the report expected below also
    // fixes that the bad value is what gets reported, not the missing tables.
    const std::string path =
        write("refused.toml",
              "[[servers]]\nserver = \"l\"\nserver_type = \"RTU\"\nport = \"/dev/ttyS0\"\n"
              "baudrate = 9600\nid = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n"
              "other_units = \"quiet\"\n");
    const auto result = run_process(TARN_WICK_BINARY, {"-q", "-c", path});
    EXPECT_EQ(result.status, 1);
    // The gutter is one column wider than for a one-digit line number. The quotes belong to the
    // value, hence seven carets from column 15.
    EXPECT_EQ(result.out,
              "TOML parse error at line 10, column 15\n"
              "   |\n"
              "10 | other_units = \"quiet\"\n"
              "   |               ^^^^^^^\n"
              "invalid value: string \"quiet\", expected one of \"answer\", \"silent\" for "
              "`other_units`\n");
}

TEST_F(LoadConfig, EmptyFileIsRefusedWithAnEmptyText) {
    const auto result = run_process(TARN_WICK_BINARY, {"-c", write("empty.toml", "")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("\nmissing field `client`\n")) << result.out;
    EXPECT_EQ(result.err, "[ERROR tarn_wick::config] Unable to load data from \n    \n");
}

// Files that once crashed the reader (its recursion overflowed the stack) or that no
// configuration could need: each refused on the usual path, with its reason last.
TEST_F(LoadConfig, HostileFileIsRefusedWithItsReason) {
    // Gives exactly `parts` names, since the first is there before the loop starts at 1: dotted(3)
    // is "k.k.k".
    const auto dotted = [](std::size_t parts) {
        std::string key = "k";
        for (std::size_t i = 1; i < parts; ++i) key += ".k";
        return key;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // Otherwise valid, so that before the limit the oversized file was accepted and served.
    const std::string oversized = kValid + std::string("# ") + std::string(10'000'000, 'x') + "\n";
    for (const Case& c : {
             Case{"header of 40,000 parts", "[" + dotted(40'000) + "]\n",
                  "tables nested more than 256 deep"},
             Case{"key of 40,000 parts", dotted(40'000) + " = 1\n",
                  "tables nested more than 256 deep"},
             Case{"array 1,000,000 deep", "a = " + std::string(1'000'000, '[') + "\n",
                  "exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
             Case{"10 MB file", oversized,
                  "file larger than 1048576 bytes (1 MiB): not a configuration"},
         }) {
        SCOPED_TRACE(c.what);
        const auto result = run_process(TARN_WICK_BINARY, {"-c", write("hostile.toml", c.text)});
        EXPECT_EQ(result.status, 1);
        // Only the end is compared, because what comes before the reason differs from case to
        // case. The inputs run to 10 MB, so a failure prints no more than the first 200
        // characters.
        EXPECT_TRUE(result.out.ends_with(std::string(c.reason) + "\n"))
            << result.out.substr(0, 200);
        EXPECT_TRUE(result.err.starts_with("[ERROR tarn_wick::config] Unable to load data from \n"))
            << result.err.substr(0, 200);
    }
}

TEST_F(LoadConfig, SyntaxErrorIsReportedAtItsLine) {
    const auto result =
        run_process(TARN_WICK_BINARY, {"-c", write("syntax.toml", "servers = []\n\n[client\n")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with("TOML parse error at line 3, column ")) << result.out;
}

// In-process: once loaded, the program goes on to serve, so the loader's own output is only
// seen exactly here. Even the most verbose filter lets no record through.
TEST_F(LoadConfig, ValidFilePrintsParsedAndLogsNothing) {
    // At Trace a record of any level would reach the captured standard error, so the empty capture
    // shows that none was made.
    init_logging(LogLevel::Trace);
    static ConfigCell cell;  // like CONFIG, it keeps its value for the life of the process
    Cli cli;
    cli.config = write("valid.toml", kValid);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load_config(cli, cell);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Parsed!\n");
    // The filter belongs to the whole process, so it is set back for the tests that run after this
    // one.
    init_logging(LogLevel::Off);
    // Has to come before the getter: get_db_settings on an empty cell ends the process, and the
    // remaining tests with it.
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(get_db_settings(cell).filename, "registers.db");
}

TEST_F(LoadConfig, SecondLoadKeepsTheFirstConfiguration) {
    std::string second = kValid;
    // The two files differ in host, registers and servers, and each is checked below. The counts
    // given to replace are the lengths of the searched texts (13, 15 and 12), so they must change
    // along with kValid.
    second.replace(second.find("127.0.0.1:502"), 13, "127.0.0.2:502");
    second.replace(second.find("registers = [1]"), 15, "registers = [2]");
    second.replace(second.find("servers = []"), 12,
                   "servers = [{ server = \"s\", server_type = \"t\", port = 1, unit_id = 2 }]");
    static ConfigCell cell;  // like CONFIG, it keeps its value for the life of the process
    Cli cli;
    ::testing::internal::CaptureStdout();
    cli.config = write("first.toml", kValid);
    load_config(cli, cell);
    cli.config = write("second.toml", second);
    load_config(cli, cell);
    // The second file is read and accepted like the first, and prints its own line; it is just not
    // stored in a cell that already has a value.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Parsed!\nParsed!\n");
    EXPECT_EQ(std::get<ModbusTCPClient>(get_client(cell)).host, "127.0.0.1:502");
    EXPECT_TRUE(get_servers(cell).empty());
    EXPECT_EQ(get_db_settings(cell).registers, std::vector<std::int32_t>{1});
}

// A start goes on with a file that holds unknown keys, and logs one Warn record for each.
TEST_F(LoadConfig, UnknownKeysAreOneWarnRecordEach) {
    // `titel` has to go in front to be a root key, and `intervall` at the end to fall into
    // [db_settings]. The first moves each line of kValid down by one, which the expected line
    // numbers include.
    std::string text = std::string("titel = \"plant\"\n") + kValid + "intervall = 5\n";
    text.replace(text.find("unit_id = 1\n"), 12, "unit_id = 1\nresponce_timeout_ms = 500\n");
    // The run's logger makes its database: in the test's folder, not the working directory.
    text.replace(text.find("\"registers.db\""), 14, "\"" + (dir_ / "registers.db").string() + "\"");
    // A child process that can be watched while it runs, as a valid file makes the program go on
    // serving. One -v lowers the filter from Error to Warn, without which these records would be
    // dropped.
    harness::ChildProcess start(TARN_WICK_BINARY, {"-v", "-c", write("typos.toml", text)});
    // The client's line is printed once the loader is done.
    ASSERT_TRUE(start.wait_for_out("Type: ModbusTCP", std::chrono::seconds(20))) << start.err();
    // Standard error is read apart from standard output: wait for the last record as well.
    start.wait_for(
        [](const std::string&, const std::string& err) {
            // This key stands last in the file and its record is expected last, so the other two
            // have arrived once it is seen. A timeout is not checked here: it shows as a missing
            // record in the comparison below.
            return err.find("`intervall`") != std::string::npos;
        },
        std::chrono::seconds(20));
    std::vector<std::string> config_records;
    std::istringstream records(start.err());
    // The running program may log other things as well, so just the Warn records of the config
    // target are kept, in the order they came.
    for (std::string line; std::getline(records, line);)
        if (line.starts_with("[WARN  tarn_wick::config]")) config_records.push_back(line);
    EXPECT_EQ(config_records,
              (std::vector<std::string>{
                  "[WARN  tarn_wick::config] unknown key `titel` (line 1, column 1) is ignored",
                  "[WARN  tarn_wick::config] unknown key `responce_timeout_ms` in [client] (line "
                  "9, column 1) is ignored: is `response_timeout_ms` meant?",
                  "[WARN  tarn_wick::config] unknown key `intervall` in [db_settings] (line 16, "
                  "column 1) is ignored: is `interval` meant?"}))
        << start.err();
}

TEST(ConfigAccess, ReadingBeforeLoadingEndsTheProcess) {
    const ConfigCell empty;
    // EXPECT_EXIT runs its statement in a child process, so the exit under test does not end the
    // test program, and each getter can be tried in turn.
    EXPECT_EXIT(get_client(empty), ::testing::ExitedWithCode(1),
                "configuration read before it was loaded");
    EXPECT_EXIT(get_servers(empty), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(get_db_settings(empty), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarn_wick
