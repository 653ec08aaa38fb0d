#include "config/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/socket_address.hpp"
#include "config/found_value.hpp"
#include "config/look_alike.hpp"
#include "config/route_conflicts.hpp"
#include "config/source_region.hpp"
#include "config/unknown_key.hpp"

namespace tarn_wick {

namespace {

using KeyPath = std::vector<std::string>;
using UnknownKeys = std::vector<UnknownKey>;

// Thrown from deep inside a record; caught where a choice tries its next alternative, or at the
// top, where it becomes the reader's answer.
struct Refusal {
    ConfigError error;
    std::string missing_key = {};  // set when a listed key was absent
};

KeyPath below(const KeyPath& path, std::string key) {
    KeyPath longer = path;
    longer.push_back(std::move(key));
    return longer;
}

std::optional<TextRegion> region_of(const toml::node& value, const KeyPath& path) {
    // The root stands for the whole document: its reasons point at the very start.
    if (path.empty()) return TextRegion{};
    return text_region(value.source());
}

[[noreturn]] void refuse(std::string reason, const toml::node& value, const KeyPath& path) {
    throw Refusal{{std::move(reason), region_of(value, path), path}};
}

[[noreturn]] void refuse_type(const toml::node& value, const KeyPath& path,
                              std::string_view expected) {
    refuse(fmt::format("invalid type: {}, expected {}", describe_found(value), expected), value,
           path);
}

// One listed key of a record, how its value is read into the record, and, for a value that holds
// tables of its own, how those are searched for unknown keys once the file is read.
template <typename Record>
struct Field {
    std::string_view key;
    void (*read)(const toml::node& value, const KeyPath& path, Record& into);
    void (*scan)(const toml::node& value, const KeyPath& path, const Record& read,
                 UnknownKeys& found) = nullptr;
};

template <typename Record>
struct Shape;  // the record's name and its listed keys, in the order missing keys are reported

template <typename Record>
Record read_record(const toml::node& value, const KeyPath& path);
template <typename Choice>
Choice read_choice(const toml::node& value, const KeyPath& path, std::string_view name);

void read_value(const toml::node& value, const KeyPath& path, std::string& into) {
    const auto* text = value.as_string();
    if (text == nullptr) refuse_type(value, path, "a string");
    into = text->get();
}

template <std::integral T>
constexpr std::string_view integer_kind() {
    if constexpr (std::same_as<T, std::uint8_t>) return "u8";
    if constexpr (std::same_as<T, std::uint32_t>) return "u32";
    if constexpr (std::same_as<T, std::int32_t>) return "i32";
}

template <std::integral T>
void read_value(const toml::node& value, const KeyPath& path, T& into) {
    constexpr std::string_view kind = integer_kind<T>();
    // Only a TOML integer counts: toml++ would otherwise turn 1.0 or true into a number.
    const auto* integer = value.as_integer();
    if (integer == nullptr) refuse_type(value, path, kind);
    if (!std::in_range<T>(integer->get()))
        refuse(fmt::format("invalid value: {}, expected {}", describe_found(value), kind), value,
               path);
    into = static_cast<T>(integer->get());
}

void read_value(const toml::node& value, const KeyPath& path, DBSettings& into) {
    into = read_record<DBSettings>(value, path);
}
void read_value(const toml::node& value, const KeyPath& path, MetricsSettings& into) {
    into = read_record<MetricsSettings>(value, path);
}
void read_value(const toml::node& value, const KeyPath& path, ModbusTCPDevice& into) {
    into = read_record<ModbusTCPDevice>(value, path);
}
void read_value(const toml::node& value, const KeyPath& path, ClientCfg& into) {
    into = read_choice<ClientCfg>(value, path, "ClientCfg");
}
void read_value(const toml::node& value, const KeyPath& path, ServerCfg& into) {
    into = read_choice<ServerCfg>(value, path, "ServerCfg");
}

template <typename T>
void read_value(const toml::node& value, const KeyPath& path, std::optional<T>& into) {
    read_value(value, path, into.emplace());
}

template <typename T>
void read_value(const toml::node& value, const KeyPath& path, std::vector<T>& into) {
    const auto* list = value.as_array();
    if (list == nullptr) refuse_type(value, path, "a sequence");
    into.resize(list->size());
    for (std::size_t i = 0; i < list->size(); ++i)
        read_value((*list)[i], below(path, std::to_string(i)), into[i]);
}

// The unknown keys within a value that was read: none in a plain value. A record or a choice has
// an overload of its own, so that `field` does not compile for one that is left unsearched.
template <typename T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, std::string>
void scan_value(const toml::node&, const KeyPath&, const T&, UnknownKeys&) {}
void scan_value(const toml::node& value, const KeyPath& path, const DBSettings& read,
                UnknownKeys& found);
void scan_value(const toml::node& value, const KeyPath& path, const MetricsSettings& read,
                UnknownKeys& found);
void scan_value(const toml::node& value, const KeyPath& path, const ModbusTCPDevice& read,
                UnknownKeys& found);
void scan_value(const toml::node& value, const KeyPath& path, const ClientCfg& read,
                UnknownKeys& found);
void scan_value(const toml::node& value, const KeyPath& path, const ServerCfg& read,
                UnknownKeys& found);

template <typename T>
void scan_value(const toml::node& value, const KeyPath& path, const std::optional<T>& read,
                UnknownKeys& found) {
    if (read) scan_value(value, path, *read, found);
}

template <typename T>
void scan_value(const toml::node& value, const KeyPath& path, const std::vector<T>& read,
                UnknownKeys& found) {
    const auto* list = value.as_array();
    if (list == nullptr) return;
    for (std::size_t i = 0; i < std::min(list->size(), read.size()); ++i)
        scan_value((*list)[i], below(path, std::to_string(i)), read[i], found);
}

template <auto member>
struct MemberOf;
template <typename Record, typename Value, Value Record::*member>
struct MemberOf<member> {
    using record = Record;
    static void read(const toml::node& value, const KeyPath& path, Record& into) {
        read_value(value, path, into.*member);
    }
    static void scan(const toml::node& value, const KeyPath& path, const Record& read,
                     UnknownKeys& found) {
        scan_value(value, path, read.*member, found);
    }
};

// A key read by `field` has its value searched for unknown keys as well: a record added to the
// configuration this way is covered by the warnings without a word more.
template <auto member>
constexpr Field<typename MemberOf<member>::record> field(std::string_view key) {
    return {key, &MemberOf<member>::read, &MemberOf<member>::scan};
}

// The key a value belongs to: the last name on its path, past the indices of a list.
std::string_view key_of(const KeyPath& path) {
    const auto named =
        std::ranges::find_if(path.rbegin(), path.rend(), [](const std::string& part) {
            return !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
        });
    return named == path.rend() ? std::string_view() : std::string_view(*named);
}

// The optional keys of the field settings, and the keys of a device. Their reasons name the key,
// since they are new to users and the line shown may hold a whole inline table.
[[noreturn]] void refuse_key(std::string_view problem, const toml::node& value, const KeyPath& path,
                             std::string_view expected) {
    refuse(fmt::format("{}: {}, expected {} for `{}`", problem, describe_found(value), expected,
                       key_of(path)),
           value, path);
}

// A key read by `read`, which refuses a wrong value with a reason naming the key.
template <auto member, auto read>
constexpr Field<typename MemberOf<member>::record> keyed_field(std::string_view key) {
    using Record = typename MemberOf<member>::record;
    return {key, [](const toml::node& value, const KeyPath& path, Record& into) {
                into.*member = read(value, path);
            }};
}

template <typename Enum, std::size_t N>
Enum read_name(const toml::node& value, const KeyPath& path,
               const std::array<std::pair<std::string_view, Enum>, N>& names) {
    std::string choices;
    for (const auto& [name, meaning] : names)
        choices += fmt::format("{}\"{}\"", choices.empty() ? "" : ", ", name);
    const auto* text = value.as_string();
    if (text == nullptr) refuse_key("invalid type", value, path, "one of " + choices);
    for (const auto& [name, meaning] : names)
        if (text->get() == name) return meaning;
    refuse_key("invalid value", value, path, "one of " + choices);
}

UpstreamConnectionMode read_connection(const toml::node& value, const KeyPath& path) {
    static constexpr std::array names = {
        std::pair{std::string_view("per-request"), UpstreamConnectionMode::per_request},
        std::pair{std::string_view("per-line"), UpstreamConnectionMode::per_line},
        std::pair{std::string_view("shared"), UpstreamConnectionMode::shared},
    };
    return read_name(value, path, names);
}

void read_other_units(const toml::node& value, const KeyPath& path, ModbusRTUServer& into) {
    static constexpr std::array names = {
        std::pair{std::string_view("answer"), OtherUnits::answer},
        std::pair{std::string_view("silent"), OtherUnits::silent},
    };
    into.other_units = read_name(value, path, names);
}

// The function codes a line forwards: a list of codes, or "all" of them.
void read_functions(const toml::node& value, const KeyPath& path, ModbusRTUServer& into) {
    constexpr std::string_view kind = "a list of function codes from 1 to 127, or \"all\"";
    if (const auto* text = value.as_string()) {
        if (text->get() != "all") refuse_key("invalid value", value, path, kind);
        into.functions.set().reset(0);
        return;
    }
    const auto* list = value.as_array();
    if (list == nullptr) refuse_key("invalid type", value, path, kind);
    FunctionSet functions;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& code = (*list)[i];
        const auto* integer = code.as_integer();
        if (integer == nullptr || integer->get() < 1 || integer->get() > 127)
            refuse(fmt::format("invalid {}: {}, expected a function code from 1 to 127 for `{}`",
                               integer == nullptr ? "type" : "value", describe_found(code),
                               path.back()),
                   code, below(path, std::to_string(i)));
        functions.set(static_cast<std::size_t>(integer->get()));
    }
    into.functions = functions;
}

bool read_flag(const toml::node& value, const KeyPath& path) {
    const auto* flag = value.as_boolean();
    if (flag == nullptr) refuse_key("invalid type", value, path, "a boolean");
    return flag->get();
}

template <auto member>
constexpr Field<typename MemberOf<member>::record> flag_field(std::string_view key) {
    return keyed_field<member, &read_flag>(key);
}

// An integer from `low` to `high`; `kind` says so in a refusal.
std::int64_t read_bounded(const toml::node& value, const KeyPath& path, std::int64_t low,
                          std::int64_t high, std::string_view kind) {
    const auto* integer = value.as_integer();
    if (integer == nullptr) refuse_key("invalid type", value, path, kind);
    if (integer->get() < low || integer->get() > high)
        refuse_key("invalid value", value, path, kind);
    return integer->get();
}

// One hour: far beyond any Modbus device's answer, short enough to be a mistake's upper bound.
constexpr std::int64_t longest_response_timeout_ms = 3'600'000;

std::uint32_t read_response_timeout(const toml::node& value, const KeyPath& path) {
    return static_cast<std::uint32_t>(
        read_bounded(value, path, 1, longest_response_timeout_ms, "an integer from 1 to 3600000"));
}

// 248 to 254 are reserved addresses on a Modbus line, and libmodbus refuses to send them.
UpstreamUnit read_upstream_unit(const toml::node& value, const KeyPath& path) {
    constexpr std::string_view kind = "an integer from 0 to 247, 255, or \"request\"";
    if (const auto* text = value.as_string()) {
        if (text->get() != "request") refuse_key("invalid value", value, path, kind);
        return RequestUnit{};
    }
    const std::int64_t unit = read_bounded(value, path, 0, 255, kind);
    if (unit > 247 && unit < 255) refuse_key("invalid value", value, path, kind);
    return static_cast<std::uint8_t>(unit);
}

// The list of a device's key, each element read by `read`.
template <auto read>
auto read_list(const toml::node& value, const KeyPath& path, std::string_view expected) {
    std::vector<decltype(read(value, path))> into;
    const auto* list = value.as_array();
    if (list == nullptr) refuse_key("invalid type", value, path, expected);
    for (std::size_t i = 0; i < list->size(); ++i)
        into.push_back(read((*list)[i], below(path, std::to_string(i))));
    return into;
}

// A serial unit address; 0 is the broadcast, 248 and above are no slave's.
std::uint8_t read_routed_unit(const toml::node& value, const KeyPath& path) {
    return static_cast<std::uint8_t>(read_bounded(value, path, 1, 247, "an integer from 1 to 247"));
}

std::vector<std::uint8_t> read_units(const toml::node& value, const KeyPath& path) {
    return read_list<&read_routed_unit>(value, path, "a list of integers from 1 to 247");
}

// A name that a record, a status line or a metric shows.
std::string read_name_text(const toml::node& value, const KeyPath& path) {
    constexpr std::string_view kind = "a text that is not empty";
    const auto* text = value.as_string();
    if (text == nullptr) refuse_key("invalid type", value, path, kind);
    if (text->get().empty()) refuse_key("invalid value", value, path, kind);
    return text->get();
}

std::optional<std::vector<std::string>> read_lines(const toml::node& value, const KeyPath& path) {
    return read_list<&read_name_text>(value, path, "a list of `server` names");
}

// Numeric, as the metrics' `listen`: a device is reached by its address, never by a name.
std::string read_device_host(const toml::node& value, const KeyPath& path) {
    constexpr std::string_view kind = "a numeric socket address such as \"192.168.1.20:502\"";
    const auto* text = value.as_string();
    if (text == nullptr) refuse_key("invalid type", value, path, kind);
    if (!parse_socket_address(text->get())) refuse_key("invalid value", value, path, kind);
    return text->get();
}

std::vector<ModbusTCPDevice> read_devices(const toml::node& value, const KeyPath& path) {
    if (value.as_array() == nullptr) refuse_key("invalid type", value, path, "[[devices]] tables");
    std::vector<ModbusTCPDevice> devices;
    read_value(value, path, devices);
    return devices;
}

// A numeric address, as the client's `host`: the endpoint is reached by it, never by a name.
void read_listen(const toml::node& value, const KeyPath& path, MetricsSettings& into) {
    constexpr std::string_view kind = "a numeric socket address such as \"127.0.0.1:9602\"";
    const auto* text = value.as_string();
    if (text == nullptr) refuse_key("invalid type", value, path, kind);
    auto address = parse_socket_address(text->get());
    if (!address) refuse_key("invalid value", value, path, kind);
    into.listen = std::move(*address);
}

// Delays that a line waits around a transmission; a second is already far beyond any use.
template <auto member>
constexpr Field<typename MemberOf<member>::record> milliseconds_field(std::string_view key) {
    using Record = typename MemberOf<member>::record;
    return {key, [](const toml::node& value, const KeyPath& path, Record& into) {
                into.*member = static_cast<std::uint32_t>(
                    read_bounded(value, path, 0, 1000, "milliseconds from 0 to 1000"));
            }};
}

template <>
struct Shape<ModbusTCPClient> {
    static constexpr std::string_view name = "ModbusTCPClient";
    static constexpr std::array fields = {
        field<&ModbusTCPClient::client_type>("client_type"),
        field<&ModbusTCPClient::host>("host"),
        field<&ModbusTCPClient::port>("port"),
        field<&ModbusTCPClient::unit_id>("unit_id"),
    };
    static constexpr std::array optional_fields = {
        keyed_field<&ModbusTCPClient::connection, &read_connection>("connection"),
        keyed_field<&ModbusTCPClient::response_timeout_ms, &read_response_timeout>(
            "response_timeout_ms"),
        flag_field<&ModbusTCPClient::gateway_exceptions>("gateway_exceptions"),
        keyed_field<&ModbusTCPClient::upstream_unit, &read_upstream_unit>("upstream_unit"),
    };
};

template <>
struct Shape<ModbusTCPDevice> {
    static constexpr std::string_view name = "ModbusTCPDevice";
    static constexpr std::array fields = {
        keyed_field<&ModbusTCPDevice::name, &read_name_text>("name"),
        keyed_field<&ModbusTCPDevice::host, &read_device_host>("host"),
        keyed_field<&ModbusTCPDevice::units, &read_units>("units"),
    };
    static constexpr std::array optional_fields = {
        keyed_field<&ModbusTCPDevice::lines, &read_lines>("lines"),
        keyed_field<&ModbusTCPDevice::upstream_unit, &read_upstream_unit>("upstream_unit"),
        keyed_field<&ModbusTCPDevice::connection, &read_connection>("connection"),
        keyed_field<&ModbusTCPDevice::response_timeout_ms, &read_response_timeout>(
            "response_timeout_ms"),
        flag_field<&ModbusTCPDevice::gateway_exceptions>("gateway_exceptions"),
    };
};

template <>
struct Shape<ModbusRTUClient> {
    static constexpr std::string_view name = "ModbusRTUClient";
    static constexpr std::array fields = {
        field<&ModbusRTUClient::client_type>("client_type"),
        field<&ModbusRTUClient::port>("port"),
        field<&ModbusRTUClient::baudrate>("baudrate"),
        field<&ModbusRTUClient::id>("id"),
        field<&ModbusRTUClient::stopbits>("stopbits"),
        field<&ModbusRTUClient::bytesize>("bytesize"),
        field<&ModbusRTUClient::parity>("parity"),
    };
};

template <>
struct Shape<ModbusRTUServer> {
    static constexpr std::string_view name = "ModbusRTUServer";
    static constexpr std::array fields = {
        field<&ModbusRTUServer::server>("server"),
        field<&ModbusRTUServer::server_type>("server_type"),
        field<&ModbusRTUServer::port>("port"),
        field<&ModbusRTUServer::baudrate>("baudrate"),
        field<&ModbusRTUServer::id>("id"),
        field<&ModbusRTUServer::stopbits>("stopbits"),
        field<&ModbusRTUServer::bytesize>("bytesize"),
        field<&ModbusRTUServer::parity>("parity"),
    };
    static constexpr std::array optional_fields = {
        Field<ModbusRTUServer>{"other_units", &read_other_units},
        Field<ModbusRTUServer>{"functions", &read_functions},
        flag_field<&ModbusRTUServer::rs485>("rs485"),
        flag_field<&ModbusRTUServer::rs485_rts_active_low>("rs485_rts_active_low"),
        milliseconds_field<&ModbusRTUServer::rs485_delay_before_send_ms>(
            "rs485_delay_before_send_ms"),
        milliseconds_field<&ModbusRTUServer::rs485_delay_after_send_ms>(
            "rs485_delay_after_send_ms"),
        flag_field<&ModbusRTUServer::echo>("echo"),
        milliseconds_field<&ModbusRTUServer::reply_delay_ms>("reply_delay_ms"),
    };
};

template <>
struct Shape<ModbusTCPServer> {
    static constexpr std::string_view name = "ModbusTCPServer";
    static constexpr std::array fields = {
        field<&ModbusTCPServer::server>("server"),
        field<&ModbusTCPServer::server_type>("server_type"),
        field<&ModbusTCPServer::port>("port"),
        field<&ModbusTCPServer::unit_id>("unit_id"),
    };
};

template <>
struct Shape<DBSettings> {
    static constexpr std::string_view name = "DBSettings";
    static constexpr std::array fields = {
        field<&DBSettings::db_type>("db_type"),
        field<&DBSettings::filename>("filename"),
        field<&DBSettings::registers>("registers"),
        field<&DBSettings::interval>("interval"),
    };
    static constexpr std::array optional_fields = {
        field<&DBSettings::replicate_to>("replicate_to"),
        field<&DBSettings::replicate_as>("replicate_as"),
    };
};

template <>
struct Shape<MetricsSettings> {
    static constexpr std::string_view name = "MetricsSettings";
    static constexpr std::array fields = {
        Field<MetricsSettings>{"listen", &read_listen},
    };
};

template <>
struct Shape<ConfigSet> {
    static constexpr std::string_view name = "ConfigSet";
    static constexpr std::array fields = {
        field<&ConfigSet::client>("client"),
        field<&ConfigSet::servers>("servers"),
        field<&ConfigSet::db_settings>("db_settings"),
    };
    static constexpr std::array optional_fields = {
        field<&ConfigSet::metrics>("metrics"),
        Field<ConfigSet>{"devices",
                         [](const toml::node& value, const KeyPath& path, ConfigSet& into) {
                             into.devices = read_devices(value, path);
                         },
                         &MemberOf<&ConfigSet::devices>::scan},
    };
};

// toml++ keeps a table's entries sorted by key; reasons must follow the order of the file.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(
    const toml::table& table) {
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second->source().begin < b.second->source().begin;
    });
    return entries;
}

// The listed key of the record, required or optional; null for a key the record does not know.
template <typename Record>
const Field<Record>* listed_field(std::string_view key) {
    const auto in = [key](const auto& fields) -> const Field<Record>* {
        const auto listed = std::ranges::find(fields, key, &Field<Record>::key);
        return listed == fields.end() ? nullptr : &*listed;
    };
    if (const auto* required = in(Shape<Record>::fields)) return required;
    if constexpr (requires { Shape<Record>::optional_fields; })
        return in(Shape<Record>::optional_fields);
    return nullptr;
}

template <typename Record>
bool is_listed(std::string_view key) {
    return listed_field<Record>(key) != nullptr;
}

template <typename Record>
std::vector<std::string_view> listed_keys() {
    std::vector<std::string_view> keys;
    for (const auto& field : Shape<Record>::fields) keys.push_back(field.key);
    if constexpr (requires { Shape<Record>::optional_fields; })
        for (const auto& field : Shape<Record>::optional_fields) keys.push_back(field.key);
    return keys;
}

UnknownKey unknown_key(const toml::key& key, const toml::node& value, const KeyPath& path,
                       std::string_view look_alike) {
    return {below(path, std::string(key.str())), text_region(key.source()),
            value.is_table() || value.is_array_of_tables(), std::string(look_alike)};
}

// A key of the table that is none of the record's and looks like the missing one: a typo.
template <typename Record>
std::optional<std::string_view> unknown_key_near(const toml::table& table,
                                                 std::string_view missing) {
    for (const auto& [key, entry] : in_file_order(table))
        if (!is_listed<Record>(key) && looks_like(key, missing)) return key;
    return std::nullopt;
}

// That key as the warning for it says it, or nothing. A choice puts its own hint in its place.
template <typename Record>
std::string missing_key_hint(const toml::table& table, const KeyPath& path,
                             std::string_view missing) {
    const auto near = unknown_key_near<Record>(table, missing);
    if (!near) return {};
    const auto entry = table.find(*near);
    return unknown_key_warning(unknown_key(entry->first, entry->second, path, missing));
}

// The record's required keys only: the ones that decide which alternative of a choice it is.
template <typename Record>
Record read_required(const toml::node& value, const KeyPath& path) {
    const auto* table = value.as_table();
    if (table == nullptr) refuse_type(value, path, fmt::format("struct {}", Shape<Record>::name));
    constexpr auto& fields = Shape<Record>::fields;
    std::array<bool, fields.size()> present{};
    Record record;
    for (const auto& [key, entry] : in_file_order(*table)) {
        const auto listed = std::ranges::find(fields, key, &Field<Record>::key);
        if (listed == fields.end()) continue;
        present[static_cast<std::size_t>(listed - fields.begin())] = true;
        listed->read(*entry, below(path, std::string(key)), record);
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!present[i])
            throw Refusal{{fmt::format("missing field `{}`", fields[i].key), region_of(value, path),
                           path, missing_key_hint<Record>(*table, path, fields[i].key)},
                          std::string(fields[i].key)};
    return record;
}

// Optional keys are read once the required ones have decided what the table is, so that a bad
// optional value is reported as itself and never makes a choice fall through to its other
// alternative or to the "did not match any variant" reason.
template <typename Record>
Record with_optional_keys(Record record, const toml::node& value, const KeyPath& path) {
    if constexpr (requires { Shape<Record>::optional_fields; }) {
        constexpr auto& fields = Shape<Record>::optional_fields;
        for (const auto& [key, entry] : in_file_order(*value.as_table())) {
            const auto listed = std::ranges::find(fields, key, &Field<Record>::key);
            if (listed != fields.end()) listed->read(*entry, below(path, std::string(key)), record);
        }
    }
    return record;
}

template <typename Record>
Record read_record(const toml::node& value, const KeyPath& path) {
    return with_optional_keys(read_required<Record>(value, path), value, path);
}

template <typename Record>
std::expected<Record, Refusal> try_required(const toml::node& value, const KeyPath& path) {
    try {
        return read_required<Record>(value, path);
    } catch (Refusal& refusal) {
        return std::unexpected(std::move(refusal));
    }
}

// How much of the record a table holds: the share of its listed keys present.
template <typename Record>
double likeness(const toml::table& table) {
    constexpr auto& fields = Shape<Record>::fields;
    const auto present =
        std::ranges::count_if(fields, [&table](const auto& f) { return table.contains(f.key); });
    return static_cast<double>(present) / static_cast<double>(fields.size());
}

// Why the table is not the record: the key and its place, or the missing key and its look-alike.
template <typename Record>
std::string alternative_hint(const toml::table& table, const Refusal& refusal) {
    const ConfigError& error = refusal.error;
    std::string hint = fmt::format("as a {}", Shape<Record>::name);
    if (refusal.missing_key.empty() && !error.key_path.empty()) {
        hint += fmt::format(", `{}`", error.key_path.back());
        if (error.region)
            hint += fmt::format(" (line {}, column {})", error.region->begin.line,
                                error.region->begin.column);
    }
    hint += ": " + error.reason;
    if (!refusal.missing_key.empty()) {
        if (const auto near = unknown_key_near<Record>(table, refusal.missing_key))
            hint += fmt::format("; `{}` is not a key of it: is `{}` meant?", *near,
                                refusal.missing_key);
    }
    return hint;
}

// The first alternative whose required keys read wins. When none does, the reason stays the
// choice's own; the hint says why the alternative the table looks most like was refused.
template <typename Choice>
Choice read_choice(const toml::node& value, const KeyPath& path, std::string_view name) {
    using First = std::variant_alternative_t<0, Choice>;
    using Second = std::variant_alternative_t<1, Choice>;
    auto first = try_required<First>(value, path);
    if (first) return with_optional_keys(std::move(*first), value, path);
    auto second = try_required<Second>(value, path);
    if (second) return with_optional_keys(std::move(*second), value, path);
    Refusal refusal{{fmt::format("data did not match any variant of untagged enum {}", name),
                     region_of(value, path), path}};
    if (const auto* table = value.as_table()) {
        refusal.error.hint = likeness<Second>(*table) > likeness<First>(*table)
                                 ? alternative_hint<Second>(*table, second.error())
                                 : alternative_hint<First>(*table, first.error());
    }
    throw refusal;
}

// The keys of a table read as `read` that `knows` does not know, with the look-alike among the
// record's own keys; and the unknown keys within the values of its listed keys.
template <typename Record>
void scan_table(const toml::node& value, const KeyPath& path, const Record& read,
                bool (*knows)(std::string_view), UnknownKeys& found) {
    const auto* table = value.as_table();
    if (table == nullptr) return;
    for (const auto& [key, entry] : *table) {
        if (const auto* field = listed_field<Record>(key.str())) {
            if (field->scan != nullptr)
                field->scan(entry, below(path, std::string(key.str())), read, found);
        } else if (!knows(key.str())) {
            const auto near = look_alike(key.str(), listed_keys<Record>());
            found.push_back(unknown_key(key, entry, path, near.value_or("")));
        }
    }
}

// A key of the other alternative is not unknown: `--check` says what such a table does.
template <typename Choice>
bool any_alternative_lists(std::string_view key) {
    return is_listed<std::variant_alternative_t<0, Choice>>(key) ||
           is_listed<std::variant_alternative_t<1, Choice>>(key);
}

template <typename Choice>
void scan_choice(const toml::node& value, const KeyPath& path, const Choice& read,
                 UnknownKeys& found) {
    std::visit(
        [&](const auto& chosen) {
            scan_table(value, path, chosen, &any_alternative_lists<Choice>, found);
        },
        read);
}

void scan_value(const toml::node& value, const KeyPath& path, const DBSettings& read,
                UnknownKeys& found) {
    scan_table(value, path, read, &is_listed<DBSettings>, found);
}
void scan_value(const toml::node& value, const KeyPath& path, const MetricsSettings& read,
                UnknownKeys& found) {
    scan_table(value, path, read, &is_listed<MetricsSettings>, found);
}
void scan_value(const toml::node& value, const KeyPath& path, const ModbusTCPDevice& read,
                UnknownKeys& found) {
    scan_table(value, path, read, &is_listed<ModbusTCPDevice>, found);
}
void scan_value(const toml::node& value, const KeyPath& path, const ClientCfg& read,
                UnknownKeys& found) {
    scan_choice(value, path, read, found);
}
void scan_value(const toml::node& value, const KeyPath& path, const ServerCfg& read,
                UnknownKeys& found) {
    scan_choice(value, path, read, found);
}

}  // namespace

std::expected<ConfigSet, ConfigError> decode_config(const toml::table& root) {
    try {
        auto config = read_record<ConfigSet>(root, {});
        if (auto conflict = route_conflict(root, config)) return std::unexpected(*conflict);
        return config;
    } catch (Refusal& refusal) {
        return std::unexpected(std::move(refusal.error));
    }
}

std::vector<UnknownKey> unknown_keys(const toml::table& root, const ConfigSet& read) {
    UnknownKeys found;
    scan_table(root, {}, read, &is_listed<ConfigSet>, found);
    // toml++ keeps a table's entries sorted by key; warnings follow the order of the file.
    std::ranges::stable_sort(found, {}, [](const UnknownKey& unknown) {
        return unknown.region ? std::pair{unknown.region->begin.line, unknown.region->begin.column}
                              : std::pair{std::size_t{0}, std::size_t{0}};
    });
    return found;
}

}  // namespace tarn_wick
