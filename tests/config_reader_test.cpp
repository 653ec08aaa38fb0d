#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "config/reader.hpp"
#include "config/report.hpp"

namespace tarn_wick {

void PrintTo(const TextPoint& point, std::ostream* out) {
    *out << point.line << ":" << point.column;
}

namespace {

// A serial server entry that fits ModbusRTUServer, with `changed` appended (TOML refuses a key
// written twice, so cases leave out the key they rewrite through `without`).
std::string serial_entry(const std::string& changed = "", const std::string& without = "") {
    std::string entry = "[[servers]]\n";
    for (const char* line :
         {"server = \"line1\"", "server_type = \"RTU\"", "port = \"/dev/ttyUSB0\"",
          "baudrate = 9600", "id = 1", "stopbits = 1", "bytesize = 8", "parity = \"None\""})
        if (without.empty() || !std::string_view(line).starts_with(without + " "))
            entry += line + std::string("\n");
    return entry + changed;
}

const char* const kClient = R"(
[client]
client_type = "ModbusTCP"
host = "127.0.0.1:502"
port = 502
unit_id = 1
)";

const char* const kDbSettings = R"(
[db_settings]
db_type = "sqlite"
filename = "registers.db"
registers = [0, 1]
interval = 10
)";

// A key of `parts` dotted parts: every part but the last is a table within the one before.
std::string dotted_key(std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

ConfigError refusal(const std::string& text) {
    auto result = read_config(text, "test.toml");
    if (result) ADD_FAILURE() << "accepted:\n" << text;
    return result ? ConfigError{} : result.error();
}

std::string report(const std::string& text) {
    return render_report(refusal(text), text);
}

struct RefusedCase {
    const char* what;
    std::string text;
    std::string reason;
    TextRegion region;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFile, GivesTheFirstProblemWithItsRegion) {
    const RefusedCase& c = GetParam();
    const ConfigError error = refusal(c.text);
    EXPECT_EQ(error.reason, c.reason);
    ASSERT_TRUE(error.region.has_value());
    EXPECT_EQ(error.region->begin, c.region.begin);
    EXPECT_EQ(error.region->end, c.region.end);
}

// Regions: a whole record is placed at its header (or inline table), a value at the value itself,
// and a reason about the root table at the start of the document.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFile,
    ::testing::Values(
        RefusedCase{"empty file", "", "missing field `client`", {{1, 1}, {1, 1}}},
        RefusedCase{"no servers",
                    std::string(kClient) + kDbSettings,
                    "missing field `servers`",
                    {{1, 1}, {1, 1}}},
        RefusedCase{"missing db_settings",
                    "servers = []\n" + std::string(kClient),
                    "missing field `db_settings`",
                    {{1, 1}, {1, 1}}},
        RefusedCase{"servers as a single table",
                    "[servers]\nserver = \"line1\"\n",
                    "invalid type: map, expected a sequence",
                    {{1, 1}, {1, 10}}},
        RefusedCase{"serial id beyond u8",
                    serial_entry("id = 300\n", "id"),
                    "data did not match any variant of untagged enum ServerCfg",
                    {{1, 1}, {1, 12}}},
        RefusedCase{"baudrate as a digit string",
                    serial_entry("baudrate = \"9600\"\n", "baudrate"),
                    "data did not match any variant of untagged enum ServerCfg",
                    {{1, 1}, {1, 12}}},
        RefusedCase{"baudrate as a float",
                    serial_entry("baudrate = 9600.0\n", "baudrate"),
                    "data did not match any variant of untagged enum ServerCfg",
                    {{1, 1}, {1, 12}}},
        RefusedCase{"server entry that is a number",
                    "servers = [7]\n",
                    "data did not match any variant of untagged enum ServerCfg",
                    {{1, 12}, {1, 13}}},
        RefusedCase{
            "client spelling Host",
            "[client]\nclient_type = \"t\"\nHost = \"127.0.0.1:502\"\nport = 502\nunit_id = 1\n",
            "data did not match any variant of untagged enum ClientCfg",
            {{1, 1}, {1, 9}}},
        RefusedCase{
            "client unit_id beyond u8",
            "[client]\nclient_type = \"t\"\nhost = \"127.0.0.1:502\"\nport = 502\nunit_id = 256\n",
            "data did not match any variant of untagged enum ClientCfg",
            {{1, 1}, {1, 9}}},
        RefusedCase{"client as a string",
                    "client = \"abc\"\n",
                    "data did not match any variant of untagged enum ClientCfg",
                    {{1, 10}, {1, 15}}},
        RefusedCase{
            "interval of -1",
            "[db_settings]\ndb_type = \"\"\nfilename = \"f\"\nregisters = []\ninterval = -1\n",
            "invalid value: integer `-1`, expected u32",
            {{5, 12}, {5, 14}}},
        RefusedCase{"interval beyond u32",
                    "[db_settings]\ninterval = 4294967296\n",
                    "invalid value: integer `4294967296`, expected u32",
                    {{2, 12}, {2, 22}}},
        RefusedCase{"interval as a float with zero fraction",
                    "[db_settings]\ninterval = 1.0\n",
                    "invalid type: floating point `1.0`, expected u32",
                    {{2, 12}, {2, 15}}},
        RefusedCase{"interval as a boolean",
                    "[db_settings]\ninterval = true\n",
                    "invalid type: boolean `true`, expected u32",
                    {{2, 12}, {2, 16}}},
        RefusedCase{"interval as a date",
                    "[db_settings]\ninterval = 1979-05-27\n",
                    "invalid type: date `1979-05-27`, expected u32",
                    {{2, 12}, {2, 22}}},
        RefusedCase{"interval as a digit string",
                    "[db_settings]\ninterval = \"10\"\n",
                    "invalid type: string \"10\", expected u32",
                    {{2, 12}, {2, 16}}},
        RefusedCase{"register beyond i32",
                    "[db_settings]\nregisters = [1, 2147483648]\n",
                    "invalid value: integer `2147483648`, expected i32",
                    {{2, 17}, {2, 27}}},
        RefusedCase{"register as a string",
                    "[db_settings]\nregisters = [1, \"2\"]\n",
                    "invalid type: string \"2\", expected i32",
                    {{2, 17}, {2, 20}}},
        RefusedCase{"registers not a list",
                    "[db_settings]\nregisters = 5\n",
                    "invalid type: integer `5`, expected a sequence",
                    {{2, 13}, {2, 14}}},
        RefusedCase{"integer for text",
                    "[db_settings]\nfilename = 5\n",
                    "invalid type: integer `5`, expected a string",
                    {{2, 12}, {2, 13}}},
        RefusedCase{"db_settings not a table",
                    "db_settings = 5\n",
                    "invalid type: integer `5`, expected struct DBSettings",
                    {{1, 15}, {1, 16}}},
        RefusedCase{"db_settings as a list",
                    "db_settings = [\"sqlite\", \"f\", [], 1]\n",
                    "invalid type: sequence, expected struct DBSettings",
                    {{1, 15}, {1, 37}}},
        RefusedCase{"missing keys named in table order",
                    "[db_settings]\ninterval = 1\nregisters = []\n",
                    "missing field `db_type`",
                    {{1, 1}, {1, 14}}},
        RefusedCase{"bad value reported before a missing key",
                    "[db_settings]\ninterval = -1\n",
                    "invalid value: integer `-1`, expected u32",
                    {{2, 12}, {2, 14}}},
        RefusedCase{"first bad value in file order, not key order",
                    "[db_settings]\nregisters = [\"x\"]\ninterval = -1\n",
                    "invalid type: string \"x\", expected i32",
                    {{2, 14}, {2, 17}}},
        RefusedCase{"first bad section in file order",
                    "[db_settings]\ninterval = -1\n[client]\nhost = 1\n",
                    "invalid value: integer `-1`, expected u32",
                    {{2, 12}, {2, 14}}},
        RefusedCase{"tables nested one deeper than allowed",
                    "servers = []\n" + dotted_key(258) + " = 1\n",
                    "tables nested more than 256 deep",
                    {{2, 513}, {2, 514}}}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(ConfigReport, EmptyFilePointsAtItsFirstLine) {
    EXPECT_EQ(report(""),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | \n"
              "  | ^\n"
              "missing field `client`");
}

TEST(ConfigReport, UnderlinesTheValue) {
    EXPECT_EQ(report("[db_settings]\ninterval = -1 # seconds\n"),
              "TOML parse error at line 2, column 12\n"
              "  |\n"
              "2 | interval = -1 # seconds\n"
              "  |            ^^\n"
              "invalid value: integer `-1`, expected u32");
}

TEST(ConfigReport, UnderlinesTheHeaderOfARefusedRecord) {
    EXPECT_EQ(report("[db_settings]\r\ndb_type = \"sqlite\"\r\n"),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | [db_settings]\n"
              "  | ^^^^^^^^^^^^^\n"
              "missing field `filename`");
}

TEST(ConfigReport, CountsColumnsAndCaretsInCharacters) {
    EXPECT_EQ(report("db_settings = { db_type = \"Größe\", filename = \"é\", interval = \"ü\" }\n"),
              "TOML parse error at line 1, column 63\n"
              "  |\n"
              "1 | db_settings = { db_type = \"Größe\", filename = \"é\", interval = \"ü\" }\n"
              "  |" +
                  std::string(63, ' ') +
                  "^^^\n"
                  "invalid type: string \"ü\", expected u32");
}

TEST(ConfigReport, WidensTheGutterForLongLineNumbers) {
    const std::string text = std::string(kClient) + "\n\n\n[db_settings]\nfilename = false\n";
    EXPECT_EQ(report(text),
              "TOML parse error at line 11, column 12\n"
              "   |\n"
              "11 | filename = false\n"
              "   |            ^^^^^\n"
              "invalid type: boolean `false`, expected a string");
}

TEST(ConfigReport, StretchOverSeveralLinesIsUnderlinedToTheEndOfItsFirstLine) {
    EXPECT_EQ(report("client = \"\"\"\nModbusTCP\"\"\"\n"),
              "TOML parse error at line 1, column 10\n"
              "  |\n"
              "1 | client = \"\"\"\n"
              "  |          ^^^\n"
              "data did not match any variant of untagged enum ClientCfg");
}

TEST(ConfigReport, SyntaxErrorsUseTheSameLayout) {
    EXPECT_EQ(
        report("servers = []\n\nname = \"unterminated\n"),
        "TOML parse error at line 3, column 21\n"
        "  |\n"
        "3 | name = \"unterminated\n"
        "  |                     ^\n"
        "Error while parsing string: unescaped control characters other than TAB (U+0009) are "
        "explicitly prohibited");
    EXPECT_EQ(report("servers = []\nservers = []\n"),
              "TOML parse error at line 2, column 11\n"
              "  |\n"
              "2 | servers = []\n"
              "  |           ^\n"
              "Error while parsing key-value pair: cannot redefine existing array 'servers'");
    EXPECT_EQ(refusal("[db_settings]\ninterval = 99999999999999999999\n").reason,
              "Error while parsing decimal integer: '99999999999999999999' is not representable in "
              "64 bits");
}

TEST(ConfigReport, WithoutARegionGivesTheReasonAndTheKeyPath) {
    EXPECT_EQ(render_report({"missing field `port`", std::nullopt, {"servers", "1"}}, ""),
              "missing field `port`\nin `servers.1`");
    EXPECT_EQ(render_report({"missing field `client`", std::nullopt, {}}, ""),
              "missing field `client`");
}

const ModbusTCPClient kTcpClient{"ModbusTCP", "127.0.0.1:502", 502, 1};

TEST(ConfigReader, DecodesSectionsAndArraysOfTables) {
    const std::string text = std::string("title = 7\n") + kClient + "baudrate = \"extra\"\n" +
                             serial_entry("unit_id = 9\n", "parity") + "parity = \"even\"\n" + R"(
[[servers]]
server = "tcp"
server_type = "TCP"
port = 1502
unit_id = 3

[db_settings]
db_type = ""
filename = "file:samples.db?mode=rwc"
registers = [65536, -1, 0x10, -2147483648, 2147483647]
interval = 0
extra = { anything = [1, "mixed", 2.5] }

[logging]
level = 1.5
)";
    const auto config = read_config(text, "test.toml");
    ASSERT_TRUE(config.has_value()) << render_report(config.error(), text);
    const ConfigSet expected{
        kTcpClient,
        {ModbusRTUServer{"line1", "RTU", "/dev/ttyUSB0", 9600, 1, 1, 8, "even"},
         ModbusTCPServer{"tcp", "TCP", 1502, 3}},
        {"", "file:samples.db?mode=rwc", {65536, -1, 16, -2147483648, 2147483647}, 0}};
    EXPECT_EQ(*config, expected);
}

TEST(ConfigReader, DecodesInlineTablesAndAnRtuClient) {
    const std::string text = R"(
client = { client_type = "RTU", port = "/dev/ttyS1", baudrate = 115200, id = 255, stopbits = 2, bytesize = 7, parity = "Odd", host = 5 }
servers = [{ server = "a", server_type = "TCP", port = 4294967295, unit_id = 0 }]
db_settings = { db_type = 'sqlite', filename = '''x.db''', registers = [], interval = 4294967295 }
)";
    const auto config = read_config(text, "test.toml");
    ASSERT_TRUE(config.has_value()) << render_report(config.error(), text);
    const ConfigSet expected{ModbusRTUClient{"RTU", "/dev/ttyS1", 115200, 255, 2, 7, "Odd"},
                             {ModbusTCPServer{"a", "TCP", 4294967295, 0}},
                             {"sqlite", "x.db", {}, 4294967295}};
    EXPECT_EQ(*config, expected);
}

TEST(ConfigReader, AcceptsAnEmptyServersList) {
    const auto config =
        read_config("servers = []\n" + std::string(kClient) + kDbSettings, "test.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->servers.empty());
    EXPECT_EQ(config->client, ClientCfg(kTcpClient));
}

TEST(ConfigReader, AcceptsTablesNestedToTheLimit) {
    const std::string text =
        "servers = []\n" + dotted_key(257) + " = 1\n" + std::string(kClient) + kDbSettings;
    const auto config = read_config(text, "test.toml");
    EXPECT_TRUE(config.has_value()) << render_report(config.error(), text);
}

TEST(ConfigReader, ShippedExamplesAreValid) {
    for (const char* shipped : {"assets/config.toml", "packaging/config.toml"}) {
        SCOPED_TRACE(shipped);
        std::ifstream file(std::string(TARN_WICK_SOURCE_DIR "/") + shipped);
        std::stringstream text;
        text << file.rdbuf();
        ASSERT_FALSE(text.str().empty());
        const auto config = read_config(text.str(), shipped);
        EXPECT_TRUE(config.has_value()) << render_report(config.error(), text.str());
    }
}

TEST(ConfigReader, PackagedConfigurationLogsIntoTheStateFolder) {
    std::ifstream file(TARN_WICK_SOURCE_DIR "/packaging/config.toml");
    std::stringstream text;
    text << file.rdbuf();
    const auto config = read_config(text.str(), "packaging/config.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->db_settings.filename, "/var/lib/tarn-wick/registers.db");
}

// The reason of a choice stays the choice's own; the hint after it names the key that kept the
// table from being the record it looks most like.
TEST(ConfigReport, ChoiceRefusalsHintAtTheKey) {
    const std::pair<std::string, std::string> cases[] = {
        {serial_entry("baudrat = 9600\n", "baudrate"),
         "as a ModbusRTUServer: missing field `baudrate`; `baudrat` is not a key of it: is "
         "`baudrate` meant?"},
        {serial_entry("id = 300\n", "id"),
         "as a ModbusRTUServer, `id` (line 9, column 6): invalid value: integer `300`, expected "
         "u8"},
        {"[[servers]]\nserver = \"s\"\nserver_type = \"t\"\nport = 502\nunit_ud = 1\n",
         "as a ModbusTCPServer: missing field `unit_id`; `unit_ud` is not a key of it: is "
         "`unit_id` meant?"},
        {"[client]\nclient_type = \"t\"\nHost = \"127.0.0.1:502\"\nport = 502\nunit_id = 1\n",
         "as a ModbusTCPClient: missing field `host`; `Host` is not a key of it: is `host` "
         "meant?"},
    };
    for (const auto& [text, hint] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal(text).hint, hint);
        EXPECT_TRUE(report(text).ends_with(
            "untagged enum " +
            std::string(text.starts_with("[client]") ? "ClientCfg" : "ServerCfg") +
            "\nhint: " + hint));
    }
    EXPECT_EQ(refusal("servers = [7]\n").hint, "") << "a value that is no table has no keys";
}

}  // namespace
}  // namespace tarn_wick
