/*
 * Feeds TOML texts to read_config and checks both outcomes: the decoded settings, or the refusal
 * with its reason, its place in the text and a hint. Small builders put together a file from fixed
 * pieces, so the expected line numbers follow from how many lines stand before the piece under
 * test; adding a line to a piece shifts them. Refusals run through one parameterised test fed by
 * several case tables, and the layout of the rendered report is compared as whole text. The last
 * tests cover warnings about unknown keys, which use the same wording as the hints, and the
 * configuration files shipped with the program.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "config/reader.hpp"
#include "config/report.hpp"

namespace tarn_wick {

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, which searches the namespace of the type but does not look through a nested unnamed one.
// A failed comparison then reads as 2:12, line before column.
void PrintTo(const TextPoint& point, std::ostream* out) {
    *out << point.line << ":" << point.column;
}

namespace {

// A serial server entry that fits ModbusRTUServer, with `changed` appended (TOML refuses a key
// written twice, so cases leave out the key they rewrite through `without`).
std::string serial_entry(const std::string& changed = "", const std::string& without = "") {
    std::string entry = "[[servers]]\n";
    // The space added to `without` makes it match a whole key: "server" would drop `server = ...`
    // and keep `server_type = ...`. A name that matches no key drops nothing.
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
    // Three parts give "k.k.k". The last part names the value, so n parts make n - 1 nested
    // tables, and part n starts at column 2n - 1. With 258 parts the 257th table starts at column
    // 513, where the refusal is expected.
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

// Reads a text that must be refused and hands back the error. If the text is accepted, the failure
// is recorded with ADD_FAILURE, as the ASSERT macros need a function returning void, and an empty
// ConfigError lets the caller's own comparisons go on.
ConfigError refusal(const std::string& text) {
    auto result = read_config(text, "test.toml");
    if (result) ADD_FAILURE() << "accepted:\n" << text;
    return result ? ConfigError{} : result.error();
}

// The same text goes in twice: the error holds only positions, and the renderer needs the source
// to quote the line they point to.
std::string report(const std::string& text) {
    return render_report(refusal(text), text);
}

// One text that must be refused, with the exact reason and place expected. `what` serves both as
// the printed form of the case and, after its special characters are replaced, as the test's name.
struct RefusedCase {
    const char* what;
    std::string text;
    std::string reason;
    TextRegion region;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

// One fixture and one test body for all the refusal tables below; each INSTANTIATE_TEST_SUITE_P
// adds its cases under a prefix of its own.
class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

// The cases depend on which problem comes first. Within db_settings a bad value wins over a
// missing key, and among bad values the one earlier in the file wins. Missing keys are then named
// in the order of the record: with interval and registers present, db_type is the one reported, at
// the header.
TEST_P(RefusedFile, GivesTheFirstProblemWithItsRegion) {
    const RefusedCase& c = GetParam();
    const ConfigError error = refusal(c.text);
    EXPECT_EQ(error.reason, c.reason);
    // ASSERT guards the two dereferences that follow. Begin and end are compared separately so
    // that a failure shows which of the two points is off.
    ASSERT_TRUE(error.region.has_value());
    // The place tells the two kinds of refusal apart. An `id = 300` in a server entry rules out
    // the alternative as a whole, so the region is the entry's header, {1, 1} to {1, 12}; an
    // `interval = -1` is pointed at directly, because db_settings has no alternatives to choose
    // from.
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
        RefusedCase{"replicate_to as an integer",
                    std::string(kDbSettings) + "replicate_to = 5\n",
                    "invalid type: integer `5`, expected a string",
                    {{7, 16}, {7, 17}}},
        RefusedCase{"replicate_as as a boolean",
                    std::string(kDbSettings) + "replicate_to = \"\"\nreplicate_as = true\n",
                    "invalid type: boolean `true`, expected a string",
                    {{8, 16}, {8, 20}}},
        RefusedCase{"tables nested one deeper than allowed",
                    "servers = []\n" + dotted_key(258) + " = 1\n",
                    "tables nested more than 256 deep",
                    {{2, 513}, {2, 514}}}),
    [](const auto& info) {
        // GoogleTest accepts only ASCII letters, digits and underscores in a parameter name and
        // demands that names be unique within one instantiation. "interval of -1" becomes
        // "interval_of__1", so two descriptions that differ just in punctuation would clash. The
        // cast to unsigned char is needed because isalnum is undefined for negative values.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The field settings: optional keys of a table that is otherwise a valid ModbusTCPClient or
// ModbusRTUServer. Their refusals name the key and point at the value, never falling through to
// the choice's "did not match any variant".
std::string client_with(const std::string& line) {
    return kClient + line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    FieldSettings, RefusedFile,
    ::testing::Values(
        RefusedCase{"connection unknown",
                    client_with("connection = \"pooled\""),
                    "invalid value: string \"pooled\", expected one of \"per-request\", "
                    "\"per-line\", \"shared\" for `connection`",
                    {{7, 14}, {7, 22}}},
        RefusedCase{"connection in another case",
                    client_with("connection = \"Per-Line\""),
                    "invalid value: string \"Per-Line\", expected one of \"per-request\", "
                    "\"per-line\", \"shared\" for `connection`",
                    {{7, 14}, {7, 24}}},
        RefusedCase{"connection as an integer",
                    client_with("connection = 1"),
                    "invalid type: integer `1`, expected one of \"per-request\", \"per-line\", "
                    "\"shared\" for `connection`",
                    {{7, 14}, {7, 15}}},
        RefusedCase{"response_timeout_ms of 0",
                    client_with("response_timeout_ms = 0"),
                    "invalid value: integer `0`, expected an integer from 1 to 3600000 for "
                    "`response_timeout_ms`",
                    {{7, 23}, {7, 24}}},
        RefusedCase{"response_timeout_ms above an hour",
                    client_with("response_timeout_ms = 3600001"),
                    "invalid value: integer `3600001`, expected an integer from 1 to 3600000 for "
                    "`response_timeout_ms`",
                    {{7, 23}, {7, 30}}},
        RefusedCase{"response_timeout_ms negative",
                    client_with("response_timeout_ms = -5"),
                    "invalid value: integer `-5`, expected an integer from 1 to 3600000 for "
                    "`response_timeout_ms`",
                    {{7, 23}, {7, 25}}},
        RefusedCase{"response_timeout_ms as a float",
                    client_with("response_timeout_ms = 500.0"),
                    "invalid type: floating point `500.0`, expected an integer from 1 to 3600000 "
                    "for `response_timeout_ms`",
                    {{7, 23}, {7, 28}}},
        RefusedCase{"response_timeout_ms as a digit string",
                    client_with("response_timeout_ms = \"500\""),
                    "invalid type: string \"500\", expected an integer from 1 to 3600000 for "
                    "`response_timeout_ms`",
                    {{7, 23}, {7, 28}}},
        RefusedCase{"gateway_exceptions as a string",
                    client_with("gateway_exceptions = \"true\""),
                    "invalid type: string \"true\", expected a boolean for `gateway_exceptions`",
                    {{7, 22}, {7, 28}}},
        RefusedCase{"gateway_exceptions as an integer",
                    client_with("gateway_exceptions = 1"),
                    "invalid type: integer `1`, expected a boolean for `gateway_exceptions`",
                    {{7, 22}, {7, 23}}},
        RefusedCase{"upstream_unit beyond u8",
                    client_with("upstream_unit = 256"),
                    "invalid value: integer `256`, expected an integer from 0 to 247, 255, or "
                    "\"request\" for `upstream_unit`",
                    {{7, 17}, {7, 20}}},
        RefusedCase{"upstream_unit negative",
                    client_with("upstream_unit = -1"),
                    "invalid value: integer `-1`, expected an integer from 0 to 247, 255, or "
                    "\"request\" for `upstream_unit`",
                    {{7, 17}, {7, 19}}},
        RefusedCase{"upstream_unit reserved on a Modbus line",
                    client_with("upstream_unit = 248"),
                    "invalid value: integer `248`, expected an integer from 0 to 247, 255, or "
                    "\"request\" for `upstream_unit`",
                    {{7, 17}, {7, 20}}},
        RefusedCase{
            "upstream_unit as another text",
            client_with("upstream_unit = \"requests\""),
            "invalid value: string \"requests\", expected an integer from 0 to 247, 255, or "
            "\"request\" for `upstream_unit`",
            {{7, 17}, {7, 27}}},
        RefusedCase{"upstream_unit as a boolean",
                    client_with("upstream_unit = true"),
                    "invalid type: boolean `true`, expected an integer from 0 to 247, 255, or "
                    "\"request\" for `upstream_unit`",
                    {{7, 17}, {7, 21}}},
        RefusedCase{"client field setting in an inline table",
                    "client = { client_type = \"t\", host = \"127.0.0.1:502\", port = 502, "
                    "unit_id = 1, gateway_exceptions = \"no\" }\n",
                    "invalid type: string \"no\", expected a boolean for `gateway_exceptions`",
                    {{1, 101}, {1, 105}}},
        RefusedCase{"other_units unknown",
                    serial_entry("other_units = \"ignore\"\n"),
                    "invalid value: string \"ignore\", expected one of \"answer\", \"silent\" "
                    "for `other_units`",
                    {{10, 15}, {10, 23}}},
        RefusedCase{"other_units as a boolean",
                    serial_entry("other_units = false\n"),
                    "invalid type: boolean `false`, expected one of \"answer\", \"silent\" for "
                    "`other_units`",
                    {{10, 15}, {10, 20}}},
        RefusedCase{"other_units in the second servers entry",
                    serial_entry() + serial_entry("other_units = \"Silent\"\n"),
                    "invalid value: string \"Silent\", expected one of \"answer\", \"silent\" "
                    "for `other_units`",
                    {{19, 15}, {19, 23}}},
        RefusedCase{"functions as another text",
                    serial_entry("functions = \"every\"\n"),
                    "invalid value: string \"every\", expected a list of function codes from 1 to "
                    "127, or \"all\" for `functions`",
                    {{10, 13}, {10, 20}}},
        RefusedCase{"functions as a number",
                    serial_entry("functions = 3\n"),
                    "invalid type: integer `3`, expected a list of function codes from 1 to 127, "
                    "or \"all\" for `functions`",
                    {{10, 13}, {10, 14}}},
        RefusedCase{"functions with an exception's code",
                    serial_entry("functions = [3, 131]\n"),
                    "invalid value: integer `131`, expected a function code from 1 to 127 for "
                    "`functions`",
                    {{10, 17}, {10, 20}}},
        RefusedCase{"functions with code 0",
                    serial_entry("functions = [0]\n"),
                    "invalid value: integer `0`, expected a function code from 1 to 127 for "
                    "`functions`",
                    {{10, 14}, {10, 15}}},
        RefusedCase{"functions with a text in the list",
                    serial_entry("functions = [3, \"4\"]\n"),
                    "invalid type: string \"4\", expected a function code from 1 to 127 for "
                    "`functions`",
                    {{10, 17}, {10, 20}}},
        // The required keys decide what a table is; a bad optional key of a table that is
        // neither alternative changes nothing.
        RefusedCase{"field setting beside a bad required value",
                    "[client]\nclient_type = \"t\"\nhost = \"127.0.0.1:502\"\nport = 502\n"
                    "unit_id = 256\ngateway_exceptions = 1\n",
                    "data did not match any variant of untagged enum ClientCfg",
                    {{1, 1}, {1, 9}}},
        RefusedCase{"field setting beside a missing required key",
                    "[client]\nclient_type = \"t\"\nport = 502\nupstream_unit = 300\n",
                    "data did not match any variant of untagged enum ClientCfg",
                    {{1, 1}, {1, 9}}}),
    [](const auto& info) {
        // Uniqueness is needed per instantiation alone, since the prefix is part of the full name;
        // "connection unknown" is used here and again among the device cases.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The metrics table: optional as a whole, `listen` required in it and read as the client's host.
std::string metrics_with(const std::string& lines) {
    return "servers = []\n" + std::string(kClient) + kDbSettings + "[metrics]\n" + lines;
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, RefusedFile,
    ::testing::Values(
        RefusedCase{
            "listen missing", metrics_with(""), "missing field `listen`", {{14, 1}, {14, 10}}},
        RefusedCase{"listen as a host name",
                    metrics_with("listen = \"localhost:9602\"\n"),
                    "invalid value: string \"localhost:9602\", expected a numeric socket address "
                    "such as \"127.0.0.1:9602\" for `listen`",
                    {{15, 10}, {15, 26}}},
        RefusedCase{"listen without a port",
                    metrics_with("listen = \"127.0.0.1\"\n"),
                    "invalid value: string \"127.0.0.1\", expected a numeric socket address "
                    "such as \"127.0.0.1:9602\" for `listen`",
                    {{15, 10}, {15, 21}}},
        RefusedCase{"listen as a port number",
                    metrics_with("listen = 9602\n"),
                    "invalid type: integer `9602`, expected a numeric socket address such as "
                    "\"127.0.0.1:9602\" for `listen`",
                    {{15, 10}, {15, 14}}},
        RefusedCase{
            "metrics as a text",
            "servers = []\nmetrics = \"127.0.0.1:9602\"\n" + std::string(kClient) + kDbSettings,
            "invalid type: string \"127.0.0.1:9602\", expected struct MetricsSettings",
            {{2, 11}, {2, 27}}}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// `[[devices]]` entries first, so that their lines are numbered from 1, then two serial lines
// with unit ids 1 and 2, a TCP server entry and the rest of the file.
std::string device(const std::string& name, const std::string& units,
                   const std::string& lines = "") {
    return "[[devices]]\nname = \"" + name + "\"\nhost = \"127.0.0.1:1502\"\nunits = " + units +
           "\n" + lines;
}

// Wraps the device entries in a file that is complete without them, so that what happens to a text
// is due to the devices. The routing checks need these surroundings: line1 has id 1, line2 has id
// 2, and the entry tcp is there to show that a server which is no serial line cannot be named in
// `lines`.
std::string with_devices(const std::string& devices) {
    return devices + serial_entry() +
           "[[servers]]\nserver = \"line2\"\nserver_type = \"RTU\"\nport = \"/dev/ttyUSB1\"\n"
           "baudrate = 9600\nid = 2\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n"
           "[[servers]]\nserver = \"tcp\"\nserver_type = \"TCP\"\nport = 1502\nunit_id = 3\n" +
           kClient + kDbSettings;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RefusedFile,
    ::testing::Values(
        RefusedCase{"devices as a single table",
                    with_devices("[devices]\nname = \"meter\"\n"),
                    "invalid type: map, expected [[devices]] tables for `devices`",
                    {{1, 1}, {1, 10}}},
        RefusedCase{"device without units",
                    with_devices("[[devices]]\nname = \"meter\"\nhost = \"127.0.0.1:1502\"\n"),
                    "missing field `units`",
                    {{1, 1}, {1, 12}}},
        RefusedCase{"name empty",
                    with_devices(device("", "[5]")),
                    "invalid value: string \"\", expected a text that is not empty for `name`",
                    {{2, 8}, {2, 10}}},
        RefusedCase{"name as an integer",
                    with_devices("[[devices]]\nname = 5\nhost = \"127.0.0.1:1502\"\nunits = [5]\n"),
                    "invalid type: integer `5`, expected a text that is not empty for `name`",
                    {{2, 8}, {2, 9}}},
        RefusedCase{"host as a host name",
                    with_devices("[[devices]]\nname = \"m\"\nhost = \"meter:502\"\nunits = [5]\n"),
                    "invalid value: string \"meter:502\", expected a numeric socket address such "
                    "as \"192.168.1.20:502\" for `host`",
                    {{3, 8}, {3, 19}}},
        RefusedCase{"host without a port",
                    with_devices("[[devices]]\nname = \"m\"\nhost = \"10.0.0.2\"\nunits = [5]\n"),
                    "invalid value: string \"10.0.0.2\", expected a numeric socket address such "
                    "as \"192.168.1.20:502\" for `host`",
                    {{3, 8}, {3, 18}}},
        RefusedCase{"units as one integer",
                    with_devices(device("meter", "5")),
                    "invalid type: integer `5`, expected a list of integers from 1 to 247 for "
                    "`units`",
                    {{4, 9}, {4, 10}}},
        RefusedCase{"unit 0, the broadcast",
                    with_devices(device("meter", "[5, 0]")),
                    "invalid value: integer `0`, expected an integer from 1 to 247 for `units`",
                    {{4, 13}, {4, 14}}},
        RefusedCase{"unit 248",
                    with_devices(device("meter", "[248]")),
                    "invalid value: integer `248`, expected an integer from 1 to 247 for `units`",
                    {{4, 10}, {4, 13}}},
        RefusedCase{"unit as a text",
                    with_devices(device("meter", "[\"5\"]")),
                    "invalid type: string \"5\", expected an integer from 1 to 247 for `units`",
                    {{4, 10}, {4, 13}}},
        RefusedCase{"lines as one name",
                    with_devices(device("meter", "[5]", "lines = \"line1\"\n")),
                    "invalid type: string \"line1\", expected a list of `server` names for "
                    "`lines`",
                    {{5, 9}, {5, 16}}},
        RefusedCase{"lines entry as an integer",
                    with_devices(device("meter", "[5]", "lines = [1]\n")),
                    "invalid type: integer `1`, expected a text that is not empty for `lines`",
                    {{5, 10}, {5, 11}}},
        RefusedCase{"upstream_unit reserved",
                    with_devices(device("meter", "[5]", "upstream_unit = 250\n")),
                    "invalid value: integer `250`, expected an integer from 0 to 247, 255, or "
                    "\"request\" for `upstream_unit`",
                    {{5, 17}, {5, 20}}},
        RefusedCase{"connection unknown",
                    with_devices(device("meter", "[5]", "connection = \"pooled\"\n")),
                    "invalid value: string \"pooled\", expected one of \"per-request\", "
                    "\"per-line\", \"shared\" for `connection`",
                    {{5, 14}, {5, 22}}},
        RefusedCase{"response_timeout_ms of 0",
                    with_devices(device("meter", "[5]", "response_timeout_ms = 0\n")),
                    "invalid value: integer `0`, expected an integer from 1 to 3600000 for "
                    "`response_timeout_ms`",
                    {{5, 23}, {5, 24}}},
        RefusedCase{"gateway_exceptions as a text",
                    with_devices(device("meter", "[5]", "gateway_exceptions = \"yes\"\n")),
                    "invalid type: string \"yes\", expected a boolean for `gateway_exceptions`",
                    {{5, 22}, {5, 27}}},
        RefusedCase{"lines entry naming no line",
                    with_devices(device("meter", "[5]", "lines = [\"line1\", \"line3\"]\n")),
                    "no serial line in `servers` is named \"line3\", for `lines`",
                    {{5, 19}, {5, 26}}},
        RefusedCase{"lines entry naming a TCP server",
                    with_devices(device("meter", "[5]", "lines = [\"tcp\"]\n")),
                    "no serial line in `servers` is named \"tcp\", for `lines`",
                    {{5, 10}, {5, 15}}},
        RefusedCase{"unit equal to the id of a line, every line routed",
                    with_devices(device("meter", "[5, 2]")),
                    "unit 2 is the `id` of line \"line2\", answered from [client]: it cannot be "
                    "routed there, for `units`",
                    {{4, 13}, {4, 14}}},
        RefusedCase{"unit equal to the id of a line named in lines",
                    with_devices(device("meter", "[1]", "lines = [\"line1\"]\n")),
                    "unit 1 is the `id` of line \"line1\", answered from [client]: it cannot be "
                    "routed there, for `units`",
                    {{4, 10}, {4, 11}}},
        RefusedCase{"unit routed twice on one line",
                    with_devices(device("meter", "[5, 6]") +
                                 device("drive", "[7, 6]", "lines = [\"line2\"]\n")),
                    "unit 6 is routed twice on line \"line2\": to device \"meter\" and to "
                    "device \"drive\", for `units`",
                    {{8, 13}, {8, 14}}},
        RefusedCase{"unit listed twice by one device",
                    with_devices(device("meter", "[5, 5]", "lines = [\"line1\"]\n")),
                    "unit 5 is listed twice, for `units`",
                    {{4, 13}, {4, 14}}},
        RefusedCase{"two devices with one name",
                    with_devices(device("meter", "[5]") + device("meter", "[6]")),
                    "device 1 has the name \"meter\" already, for `name`",
                    {{6, 8}, {6, 15}}},
        RefusedCase{"a device named as the client",
                    with_devices(device("client", "[5]")),
                    "the name \"client\" stands for [client] in records and metrics, for `name`",
                    {{2, 8}, {2, 16}}}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The accepted counterpart of the refused routes: unit 2 is the id of line2 and unit 1 the id of
// line1, yet each device names just the other line, so nothing collides. Dropping either `lines`
// key would turn this text into a refusal.
TEST(ConfigReader, ReadsTheDevicesWithTheirDefaultsAndRoutesAUnitOnTwoLinesToTwoDevices) {
    const std::string text =
        with_devices(device("meter", "[5, 2]", "lines = [\"line1\"]\n") +
                     device("drive", "[1, 7]",
                            "lines = [\"line2\"]\nupstream_unit = 255\nconnection = \"shared\"\n"
                            "response_timeout_ms = 800\ngateway_exceptions = false\n"));
    const auto config = read_config(text, "test.toml");
    // The streamed part of a GoogleTest assertion is evaluated only when the assertion fails, so
    // config.error() is not touched while a value is present. The other tests here that stream a
    // rendered report rely on the same.
    ASSERT_TRUE(config.has_value()) << render_report(config.error(), text);
    ASSERT_EQ(config->devices.size(), 2u);
    // The expected device spells out four fields and leaves the rest to the type's own defaults. A
    // changed default would alter both sides alike, which is why the next lines state some
    // defaults by value. The parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(
        config->devices[0],
        (ModbusTCPDevice{"meter", "127.0.0.1:1502", {5, 2}, std::vector<std::string>{"line1"}}));
    // The defaults of a device differ from those of [client]: without the key, a device forwards
    // the unit of the request, where the client uses 255, and its gateway_exceptions stays empty
    // where the client's is false.
    EXPECT_EQ(config->devices[0].upstream_unit, UpstreamUnit(RequestUnit{}));
    EXPECT_EQ(config->devices[0].connection, UpstreamConnectionMode::per_request);
    EXPECT_EQ(config->devices[0].gateway_exceptions, std::nullopt);
    EXPECT_EQ(config->devices[1], (ModbusTCPDevice{"drive",
                                                   "127.0.0.1:1502",
                                                   {1, 7},
                                                   std::vector<std::string>{"line2"},
                                                   std::uint8_t{255},
                                                   UpstreamConnectionMode::shared,
                                                   800,
                                                   false}));
    // An empty `devices` text leaves no such key in the file at all, which must give an empty list
    // and no refusal.
    const auto without = read_config(with_devices(""), "test.toml");
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->devices.empty());
}

// Leaving out the table gives an empty optional, distinct from a table with a bad address, which
// is refused. When it is present, both address families are read: the IPv6 form needs brackets in
// the text and loses them in the result, and port 0 is accepted.
TEST(ConfigReader, ReadsTheMetricsAddressAndOpensNothingWithoutTheTable) {
    const auto without =
        read_config("servers = []\n" + std::string(kClient) + kDbSettings, "test.toml");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->metrics, std::nullopt);
    // std::pair deduces const char* for both literals although their lengths differ, which gives
    // the list a single element type; the loop could not be written this way if the array types
    // were kept.
    for (const auto& [text, address] : {
             std::pair{"127.0.0.1:9602", SocketAddress{AF_INET, "127.0.0.1", 9602}},
             std::pair{"[::1]:0", SocketAddress{AF_INET6, "::1", 0}},
         }) {
        const auto with =
            read_config(metrics_with("listen = \"" + std::string(text) + "\"\n"), "test.toml");
        ASSERT_TRUE(with.has_value()) << text;
        EXPECT_EQ(with->metrics, MetricsSettings{address}) << text;
    }
}

TEST(ConfigReader, ReadsTheFieldSettingsAndLeavesTheDefaultsWhereTheyAreAbsent) {
    // Builds a complete file around the given client lines and returns the decoded client. The
    // lambda returns a value, so it cannot use ASSERT; after a refusal it records the failure and
    // returns a default client. std::get also requires that the table was taken as a Modbus TCP
    // client.
    const auto read_client = [](const std::string& lines) {
        const std::string text = "servers = []\n" + client_with(lines) + kDbSettings;
        const auto config = read_config(text, "test.toml");
        EXPECT_TRUE(config.has_value()) << render_report(config.error(), text);
        return config ? std::get<ModbusTCPClient>(config->client) : ModbusTCPClient{};
    };
    // With no lines given, client_with adds just an empty line, so these are the defaults a plain
    // client table ends up with. An absent timeout stays empty, which keeps it apart from a
    // configured number.
    const ModbusTCPClient absent = read_client("");
    EXPECT_EQ(absent.connection, UpstreamConnectionMode::per_request);
    EXPECT_EQ(absent.response_timeout_ms, std::nullopt);
    EXPECT_FALSE(absent.gateway_exceptions);
    EXPECT_EQ(absent.upstream_unit, UpstreamUnit(std::uint8_t{255}));

    // Takes the upper limit of the timeout, 3600000; the refusal table has 3600001 as the first
    // value beyond it. "request" is the one text that upstream_unit accepts beside its numbers.
    const ModbusTCPClient set = read_client(
        "connection = \"shared\"\nresponse_timeout_ms = 3600000\ngateway_exceptions = true\n"
        "upstream_unit = \"request\"");
    EXPECT_EQ(set.connection, UpstreamConnectionMode::shared);
    EXPECT_EQ(set.response_timeout_ms, 3600000u);
    EXPECT_TRUE(set.gateway_exceptions);
    EXPECT_EQ(set.upstream_unit, UpstreamUnit(RequestUnit{}));

    // Covers the remaining two connection names and the edges of the other ranges: timeout 1 is
    // the lowest allowed, and units 0 and 255 are accepted while 248 and 256 are refused above.
    const struct {
        std::string lines;
        UpstreamConnectionMode connection;
        std::uint32_t timeout;
        std::uint8_t unit;
    } cases[] = {
        {"connection = \"per-request\"\nresponse_timeout_ms = 1\nupstream_unit = 0",
         UpstreamConnectionMode::per_request, 1, 0},
        {"connection = \"per-line\"\nresponse_timeout_ms = 250\nupstream_unit = 255",
         UpstreamConnectionMode::per_line, 250, 255},
    };
    for (const auto& c : cases) {
        const ModbusTCPClient client = read_client(c.lines);
        EXPECT_EQ(client.connection, c.connection) << c.lines;
        EXPECT_EQ(client.response_timeout_ms, c.timeout) << c.lines;
        EXPECT_EQ(client.upstream_unit, UpstreamUnit(c.unit)) << c.lines;
    }

    // Keys of a Modbus TCP client mean nothing to a Modbus RTU client: ignored like any other.
    const auto rtu = read_config(
        "servers = []\n[client]\nclient_type = \"RTU\"\nport = \"/dev/ttyS1\"\nbaudrate = 9600\n"
        "id = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\ngateway_exceptions = \"x\"\n" +
            std::string(kDbSettings),
        "test.toml");
    // In a TCP client the text "x" would be refused, as gateway_exceptions must be a boolean. This
    // table has the required keys of the RTU client, so that check does not apply.
    EXPECT_TRUE(rtu.has_value());
}

// The first entry has no key and the third says "answer"; both must give the same value, which
// pins the default. With "silent" in between, a setting that leaked from one entry into the next
// would show in the third.
TEST(ConfigReader, ReadsOtherUnitsPerServer) {
    const std::string text = std::string(kClient) + kDbSettings + serial_entry() +
                             serial_entry("other_units = \"silent\"\n") +
                             serial_entry("other_units = \"answer\"\n");
    const auto config = read_config(text, "test.toml");
    ASSERT_TRUE(config.has_value()) << render_report(config.error(), text);
    ASSERT_EQ(config->servers.size(), 3u);
    const OtherUnits expected[] = {OtherUnits::answer, OtherUnits::silent, OtherUnits::answer};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<ModbusRTUServer>(config->servers[i]).other_units, expected[i]) << i;
}

TEST(ConfigReader, ReadsTheForwardedFunctionsPerServer) {
    const std::string text =
        std::string(kClient) + kDbSettings + serial_entry() + serial_entry("functions = [3, 4]\n") +
        serial_entry("functions = \"all\"\n") + serial_entry("functions = [0x41, 1, 1, 127]\n");
    const auto config = read_config(text, "test.toml");
    ASSERT_TRUE(config.has_value()) << render_report(config.error(), text);
    ASSERT_EQ(config->servers.size(), 4u);
    // Bit n stands for function code n. "all" must leave bit 0 clear, because code 0 is outside
    // the accepted range of 1 to 127 and is refused when listed.
    FunctionSet all;
    all.set().reset(0);
    // The last list has a hexadecimal code and a repeated one: 0x41 is 65, and the second 1
    // changes nothing in a set. Codes 65 and 127 are added through set() because shifting a 64-bit
    // 1 that far is undefined, whereas codes 1, 3 and 4 fit into the integer form.
    const FunctionSet expected[] = {default_functions, (1ull << 3) | (1ull << 4), all,
                                    FunctionSet((1ull << 1)).set(0x41).set(127)};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::get<ModbusRTUServer>(config->servers[i]).functions, expected[i]) << i;
}

// The region is empty here, both points at 1:1, and still one caret is drawn. The quoted line has
// no text either, which leaves the "1 | " with its trailing space.
TEST(ConfigReport, EmptyFilePointsAtItsFirstLine) {
    EXPECT_EQ(report(""),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | \n"
              "  | ^\n"
              "missing field `client`");
}

// The region runs from column 12 to 14, hence two carets. They follow one separating space and 11
// columns of padding. The line is quoted in full, its comment included, though only the value is
// underlined.
TEST(ConfigReport, UnderlinesTheValue) {
    EXPECT_EQ(report("[db_settings]\ninterval = -1 # seconds\n"),
              "TOML parse error at line 2, column 12\n"
              "  |\n"
              "2 | interval = -1 # seconds\n"
              "  |            ^^\n"
              "invalid value: integer `-1`, expected u32");
}

// The text uses CRLF line ends: the carriage return must appear neither in the quoted line nor as
// an extra caret, so there are 13 carets for the 13 characters of the header. db_type is present,
// which makes filename the first key missing in the order of the record.
TEST(ConfigReport, UnderlinesTheHeaderOfARefusedRecord) {
    EXPECT_EQ(report("[db_settings]\r\ndb_type = \"sqlite\"\r\n"),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | [db_settings]\n"
              "  | ^^^^^^^^^^^^^\n"
              "missing field `filename`");
}

// Each of the letters ö, ß, é and ü takes two bytes in UTF-8. Three of them stand before the
// marked value, so a count in bytes would give column 66 and not 63. The value is three characters
// with its quotes but four bytes, and it gets three carets.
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

// The value begins at 1:10 and ends on the second line. A single source line is quoted, so the
// carets cover columns 10 to 12, the opening quotes, and ignore the end point on the line below.
TEST(ConfigReport, StretchOverSeveralLinesIsUnderlinedToTheEndOfItsFirstLine) {
    EXPECT_EQ(report("client = \"\"\"\nModbusTCP\"\"\"\n"),
              "TOML parse error at line 1, column 10\n"
              "  |\n"
              "1 | client = \"\"\"\n"
              "  |          ^^^\n"
              "data did not match any variant of untagged enum ClientCfg");
}

// A text that is not valid TOML yields an error of the same kind as a refused record, with a
// position and a reason, and so passes through the same renderer.
TEST(ConfigReport, SyntaxErrorsUseTheSameLayout) {
    // The last line has 20 characters and the string is still open at its end, so the error lies
    // at column 21, on the line break itself. The caret must therefore be drawn one place beyond
    // the quoted text.
    EXPECT_EQ(
        report("servers = []\n\nname = \"unterminated\n"),
        "TOML parse error at line 3, column 21\n"
        "  |\n"
        "3 | name = \"unterminated\n"
        "  |                     ^\n"
        "Error while parsing string: unescaped control characters other than TAB (U+0009) are "
        "explicitly prohibited");
    // The second definition is the one reported, with the caret at the opening bracket of its
    // value in column 11.
    EXPECT_EQ(report("servers = []\nservers = []\n"),
              "TOML parse error at line 2, column 11\n"
              "  |\n"
              "2 | servers = []\n"
              "  |           ^\n"
              "Error while parsing key-value pair: cannot redefine existing array 'servers'");
    // A number beyond 64 bits already fails while the text is parsed, so it gets this wording.
    // 4294967296 in the refusal table is a valid TOML integer and is refused later, by the u32
    // check, with a reason of the other kind.
    EXPECT_EQ(refusal("[db_settings]\ninterval = 99999999999999999999\n").reason,
              "Error while parsing decimal integer: '99999999999999999999' is not representable in "
              "64 bits");
}

// An error without a position cannot quote a line, so the source text is not needed and is left
// empty. The key path takes its place, joined with dots: {"servers", "1"} reads servers.1. With an
// empty path the reason stands alone and no "in" line follows.
TEST(ConfigReport, WithoutARegionGivesTheReasonAndTheKeyPath) {
    EXPECT_EQ(render_report({"missing field `port`", std::nullopt, {"servers", "1"}}, ""),
              "missing field `port`\nin `servers.1`");
    EXPECT_EQ(render_report({"missing field `client`", std::nullopt, {}}, ""),
              "missing field `client`");
}

// What kClient decodes to. The optional fields are left at their defaults, so it matches just
// those files that add no field setting to the client table.
const ModbusTCPClient kTcpClient{"ModbusTCP", "127.0.0.1:502", 502, 1};

// Surplus content is spread over all levels of the file: a root key, a key in the client, one in a
// serial entry, an inline table in db_settings and a whole [logging] table. None of it may change
// the result, even where the name belongs to another record or the type would be wrong there.
TEST(ConfigReader, DecodesSectionsAndArraysOfTables) {
    // The serial entry also carries unit_id, a required key of a TCP entry, and must still be read
    // as a serial one; its port is a text, where a TCP entry has a number. parity is left out and
    // written again after the surplus key, in lower case, and the text is kept as it stands.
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
    // The registers include both limits of a signed 32-bit number and 0x10, which is read as 16.
    // The entries of both kinds keep the order of the file. Empty text for db_type and 0 for
    // interval are accepted as values.
    const ConfigSet expected{
        kTcpClient,
        {ModbusRTUServer{"line1", "RTU", "/dev/ttyUSB0", 9600, 1, 1, 8, "even"},
         ModbusTCPServer{"tcp", "TCP", 1502, 3}},
        {"", "file:samples.db?mode=rwc", {65536, -1, 16, -2147483648, 2147483647}, 0}};
    EXPECT_EQ(*config, expected);
}

// Inline tables must decode like sections, with single-quoted and triple-quoted strings as further
// spellings of text. The numbers sit at the edges of their ranges: 255 for an 8-bit id, 4294967295
// for 32-bit fields and 0 for unit_id. The surplus `host = 5` would be a wrong type in a TCP
// client and is ignored in this one.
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

// The two keys are independent: either can be given without the other, and the missing one stays
// empty instead of becoming an empty text. They can simply be appended to `head` because it ends
// within [db_settings].
TEST(ConfigReader, ReadsTheReplicationKeysWhenPresentAndLeavesThemEmptyWhenAbsent) {
    const std::string head = "servers = []\n" + std::string(kClient) + kDbSettings;
    const auto without = read_config(head, "test.toml");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->db_settings.replicate_to, std::nullopt);
    EXPECT_EQ(without->db_settings.replicate_as, std::nullopt);

    const auto with = read_config(head + "replicate_to = \"host=db dbname=plant\"\n", "test.toml");
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->db_settings.replicate_to, "host=db dbname=plant");
    EXPECT_EQ(with->db_settings.replicate_as, std::nullopt);

    const auto named = read_config(head + "replicate_as = \"box-7\"\n", "test.toml");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->db_settings.replicate_as, "box-7");
}

// An empty list differs from a missing key: `servers = []` is accepted, while a file without
// `servers` is refused in the first table of cases.
TEST(ConfigReader, AcceptsAnEmptyServersList) {
    const auto config =
        read_config("servers = []\n" + std::string(kClient) + kDbSettings, "test.toml");
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->servers.empty());
    // The client is held as a choice of two kinds, so the expected value is wrapped in the same
    // type; the comparison then checks the kind as well as the fields.
    EXPECT_EQ(config->client, ClientCfg(kTcpClient));
}

// 257 parts make 256 nested tables, the deepest level allowed; one part more is refused in the
// first table of cases. The key itself is unknown to the reader, so the limit also applies to
// content that is otherwise ignored.
TEST(ConfigReader, AcceptsTablesNestedToTheLimit) {
    const std::string text =
        "servers = []\n" + dotted_key(257) + " = 1\n" + std::string(kClient) + kDbSettings;
    const auto config = read_config(text, "test.toml");
    EXPECT_TRUE(config.has_value()) << render_report(config.error(), text);
}

// Reads the files from the source tree and not from the working directory, so the result does not
// depend on where the tests are started.
TEST(ConfigReader, ShippedExamplesAreValid) {
    for (const char* shipped : {"assets/config.toml", "packaging/config.toml"}) {
        SCOPED_TRACE(shipped);
        std::ifstream file(std::string(TARN_WICK_SOURCE_DIR "/") + shipped);
        std::stringstream text;
        text << file.rdbuf();
        // A file that cannot be opened leaves the stream empty. Stopping here names the real
        // cause, where read_config would complain about a missing field.
        ASSERT_FALSE(text.str().empty());
        const auto config = read_config(text.str(), shipped);
        EXPECT_TRUE(config.has_value()) << render_report(config.error(), text.str());
    }
}

// The samples show the table commented out: opened, it listens on loopback.
TEST(ConfigReader, ShippedExamplesListenOnLoopbackOnceTheirMetricsTableIsOpened) {
    for (const char* shipped : {"assets/config.toml", "packaging/config.toml"}) {
        SCOPED_TRACE(shipped);
        std::ifstream file(std::string(TARN_WICK_SOURCE_DIR "/") + shipped);
        std::stringstream text;
        text << file.rdbuf();
        std::string opened = text.str();
        // Each search string begins with the comment mark and its space, and erasing two
        // characters at the match removes just these and keeps the rest of the line. The ASSERT
        // must come first, as erase throws when the position is npos. Rewording these lines in a
        // shipped file makes this test fail.
        for (const std::string line : {"# [metrics]\n", "# listen = "}) {
            const auto at = opened.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            opened.erase(at, 2);
        }
        const auto config = read_config(opened, shipped);
        ASSERT_TRUE(config.has_value()) << render_report(config.error(), opened);
        EXPECT_EQ(config->metrics, (MetricsSettings{SocketAddress{AF_INET, "127.0.0.1", 9602}}));
    }
}

// Ties the packaged file to the folder it has to log into: changing the database path there
// requires changing it here as well. An unreadable file would give an empty text, which is refused
// for its missing fields and stops at the ASSERT.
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
    // The hint is checked alone and then as the end of the report, where it must follow the reason
    // on a line of its own. Which choice is named in the reason depends on the section the text
    // starts with.
    for (const auto& [text, hint] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal(text).hint, hint);
        EXPECT_TRUE(report(text).ends_with(
            "untagged enum " +
            std::string(text.starts_with("[client]") ? "ClientCfg" : "ServerCfg") +
            "\nhint: " + hint));
    }
    // A number in the list is refused with the same reason as a bad table, but with no keys to
    // compare the hint has to stay empty, and the report then gets no hint line.
    EXPECT_EQ(refusal("servers = [7]\n").hint, "") << "a value that is no table has no keys";
}

// An unknown key is accepted and ignored, and said: where it is and the known key it looks like.
std::vector<std::string> unknown_key_warnings(const std::string& text) {
    // Uses the form of read_config that also collects the unknown keys. The file itself must be
    // accepted; the collected entries are turned into text in the order they were found, so the
    // comparison covers order and number as well as wording.
    std::vector<UnknownKey> unknown;
    const auto config = read_config(text, "test.toml", unknown);
    EXPECT_TRUE(config.has_value()) << render_report(config.error(), text);
    std::vector<std::string> warnings;
    for (const UnknownKey& key : unknown) warnings.push_back(unknown_key_warning(key));
    return warnings;
}

// The cases fix how close a key must be for a hint. Two swapped letters are close enough even in a
// short key, as with ecoh and echo, while pt is two insertions away from port and gets none. The
// candidates come from the record the table was read as: unitid in a TCP entry leads to unit_id.
TEST(ConfigReader, SaysEachUnknownKeyWithTheKnownKeyItLooksLike) {
    const std::string rtu_client =
        "[client]\nclient_type = \"RTU\"\nport = \"/dev/ttyS1\"\nbaudrate = 9600\nid = 1\n"
        "stopbits = 1\nbytesize = 8\nparity = \"None\"\n";
    // Positions point at the name: column 1 for a plain key, 2 after the bracket of a [table] and
    // 3 after those of a [[list]]. An entry in a list is given by its number, counted from 1. An
    // empty list of warnings means that the text must produce none, as for keys that belong to the
    // other alternative of a choice.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"keys of a Modbus TCP client, in file order",
         "servers = []\n" + client_with("responce_timeout_ms = 500\ngateway_exception = true") +
             kDbSettings,
         {"unknown key `responce_timeout_ms` in [client] (line 8, column 1) is ignored: is "
          "`response_timeout_ms` meant?",
          "unknown key `gateway_exception` in [client] (line 9, column 1) is ignored: is "
          "`gateway_exceptions` meant?"}},
        {"a key of a Modbus RTU client",
         "servers = []\n" + rtu_client + "stopbit = 1\n" + kDbSettings,
         {"unknown key `stopbit` in [client] (line 10, column 1) is ignored: is `stopbits` "
          "meant?"}},
        {"a key of a serial line",
         serial_entry("other_unit = \"silent\"\n") + kClient + kDbSettings,
         {"unknown key `other_unit` in [[servers]] entry 1 (line 10, column 1) is ignored: is "
          "`other_units` meant?"}},
        {"a key of the second serial line, its letters swapped",
         serial_entry() + serial_entry("reply_dealy_ms = 5\n") + kClient + kDbSettings,
         {"unknown key `reply_dealy_ms` in [[servers]] entry 2 (line 19, column 1) is ignored: "
          "is `reply_delay_ms` meant?"}},
        {"a key of a TCP server entry, like its own key and not the serial line's",
         "[[servers]]\nserver = \"tcp\"\nserver_type = \"TCP\"\nport = 1502\nunit_id = 3\n"
         "unitid = 3\n" +
             std::string(kClient) + kDbSettings,
         {"unknown key `unitid` in [[servers]] entry 1 (line 6, column 1) is ignored: is "
          "`unit_id` meant?"}},
        {"a key of an inline servers entry",
         "servers = [{ server = \"a\", server_type = \"RTU\", port = \"/dev/ttyS0\", baudrate = "
         "9600, id = 1, stopbits = 1, bytesize = 8, parity = \"None\", ecoh = true }]\n" +
             std::string(kClient) + kDbSettings,
         {"unknown key `ecoh` in [[servers]] entry 1 (line 1, column 140) is ignored: is `echo` "
          "meant?"}},
        {"a key of the logger, nearer one known key than another",
         "servers = []\n" + std::string(kClient) + kDbSettings + "replicate_ot = \"host=db\"\n",
         {"unknown key `replicate_ot` in [db_settings] (line 14, column 1) is ignored: is "
          "`replicate_to` meant?"}},
        {"a key of the metrics table, and the table misspelt",
         metrics_with("listen = \"127.0.0.1:9602\"\nlistn = \"[::1]:9602\"\n") +
             "[metric]\nlisten = 1\n",
         {"unknown key `listn` in [metrics] (line 16, column 1) is ignored: is `listen` meant?",
          "unknown table `metric` (line 17, column 2) is ignored: is `metrics` meant?"}},
        {"a short key two edits from a known one, too far for a hint",
         "servers = []\n" + client_with("pt = 1") + kDbSettings,
         {"unknown key `pt` in [client] (line 8, column 1) is ignored"}},
        {"a key at the top level, like no known key",
         "title = \"plant\"\nservers = []\n" + std::string(kClient) + kDbSettings,
         {"unknown key `title` (line 1, column 1) is ignored"}},
        {"a quoted key, written as TOML writes it, on one line",
         "servers = []\n\"log\\nlevel\" = 1\n" + std::string(kClient) + kDbSettings,
         {"unknown key `\"log\\u000Alevel\"` (line 2, column 1) is ignored"}},
        {"a misspelt table",
         "servers = []\n" + std::string(kClient) + kDbSettings + "\n[db_setting]\ninterval = 1\n",
         {"unknown table `db_setting` (line 15, column 2) is ignored: is `db_settings` meant?"}},
        {"a misspelt list of tables",
         "servers = []\n" + std::string(kClient) + kDbSettings + "\n[[server]]\nserver = \"x\"\n",
         {"unknown table `server` (line 15, column 3) is ignored: is `servers` meant?"}},
        {"a table within a known table, and only it, not its keys",
         "servers = []\n" + std::string(kClient) + "[client.extra]\nresponse_timeout_ms = 1\n" +
             kDbSettings,
         {"unknown table `extra` in [client] (line 8, column 9) is ignored"}},
        {"a key of a device",
         with_devices(device("meter", "[5]", "upstream_units = 3\n")),
         {"unknown key `upstream_units` in [[devices]] entry 1 (line 5, column 1) is ignored: is "
          "`upstream_unit` meant?"}},
        {"keys of the other alternative are known",
         rtu_client + "host = \"127.0.0.1:502\"\ngateway_exceptions = true\n" +
             serial_entry("unit_id = 9\n") + kDbSettings,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the whole vectors also catches a surplus warning. In the case with
        // [client.extra] that matters: the table is reported once, and the response_timeout_ms
        // inside it must not be reported too.
        EXPECT_EQ(unknown_key_warnings(c.text), c.warnings) << c.text;
    }
}

// Guards the shipped files against misspelt keys, which would otherwise pass, as unknown keys do
// not make a file invalid. If a file could not be read, its empty text would be refused and the
// helper would record a failure, so no separate check is needed.
TEST(ConfigReader, ShippedExamplesHaveNoUnknownKeys) {
    for (const char* shipped : {"assets/config.toml", "packaging/config.toml"}) {
        std::ifstream file(std::string(TARN_WICK_SOURCE_DIR "/") + shipped);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(unknown_key_warnings(text.str()), std::vector<std::string>{}) << shipped;
    }
}

// A misspelt key or table that leaves a required one missing is refused, with the same words as
// its warning for a hint.
TEST(ConfigReport, MissingKeyHintsAtItsLookAlike) {
    const struct {
        std::string text;
        std::string reason;
        std::string hint;
    } cases[] = {
        {"servers = []\n" + std::string(kClient) + "\n[db_setting]\ndb_type = \"\"\n",
         "missing field `db_settings`",
         "unknown table `db_setting` (line 9, column 2) is ignored: is `db_settings` meant?"},
        {std::string(kClient) + kDbSettings + "[[server]]\nserver = \"x\"\n",
         "missing field `servers`",
         "unknown table `server` (line 13, column 3) is ignored: is `servers` meant?"},
        {"servers = []\n" + std::string(kClient) +
             "[db_settings]\ndb_type = \"sqlite\"\nfilenme = \"r.db\"\nregisters = []\n"
             "interval = 1\n",
         "missing field `filename`",
         "unknown key `filenme` in [db_settings] (line 10, column 1) is ignored: is `filename` "
         "meant?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text).hint, c.hint);
        // Checks that the reason comes directly before the hint and that nothing follows it. The
        // full report is printed on failure, since ends_with alone would not show what differed.
        EXPECT_TRUE(report(c.text).ends_with("\n" + c.reason + "\nhint: " + c.hint))
            << report(c.text);
    }
}

}  // namespace
}  // namespace tarn_wick
