/*
 * Explains the configured upstream device in settings, warnings and checks, and asks a TCP device
 * for one register to see whether it answers. Each public function visits the client variant and
 * lands in the overload for the record it holds; a serial client gets a description and a warning
 * but no check. For a TCP client the host must parse before anything is sent. The read then runs
 * on a detached thread, and its outcome comes back through a promise and becomes a passed or
 * failed check. Failure texts take their exception code from the table that forwarding uses, so
 * the report and a running gateway agree.
 */
#include "check/upstream_section.hpp"

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/socket_address.hpp"
#include "gateway/failure_answer.hpp"
#include "modbus/mbap.hpp"
#include "upstream/kept_connection.hpp"
#include "upstream/run_to_end.hpp"

namespace tarn_wick {

namespace {

using namespace std::chrono_literals;

// A run waits for a live device without a limit; the check does not, and says so.
constexpr auto answer_wait = 5s;

// Why the read brought no value; the exchange's failure, unless the check stopped waiting or the
// answer held no value.
struct ReadFailure {
    std::string description;
    // Empty when the check gave up waiting or the answer held no register; failed_read then names
    // no exception code and gives no hint.
    std::optional<UpstreamFailure> failure = std::nullopt;
};
using ReadOutcome = std::expected<std::uint16_t, ReadFailure>;

// The one read that a sample of the logger makes, with its unit and time limit.
ReadOutcome read_sample(const UpstreamTarget& target, std::optional<std::uint32_t> limit_ms,
                        std::uint16_t address) {
    // The clock starts before the exchange, so the time spent connecting counts against the limit
    // too.
    const auto deadline = deadline_after(limit_ms, std::chrono::steady_clock::now());
    asio::io_context context(1);
    // Declared after the context and so destroyed before it; keep this order, since the connection
    // is used with that context.
    KeptConnection kept;
    const auto answer = run_to_end(
        context, kept.exchange(target, modbus::request_pdu(modbus::ReadHoldingRequest{address, 1}),
                               deadline));
    // The description is copied out for the message, and the whole failure is kept because its
    // kind selects the exception code and the hint.
    if (!answer) return std::unexpected(ReadFailure{answer.error().description, answer.error()});
    const auto words = modbus::register_values(*answer);
    // The exchange itself succeeded here, so there is no failure to pass on; without this test
    // front() would read from an empty list.
    if (words.empty()) return std::unexpected(ReadFailure{"an empty answer"});
    return words.front();
}

// The read runs on a thread of its own, as the logger's do; one that does not end in time is
// left behind, to end with the process.
ReadOutcome read_one(const UpstreamTarget& target, std::optional<std::uint32_t> limit_ms,
                     std::uint16_t address) {
    // Shared with the thread: after a timeout this function returns while the thread may still
    // run, and the promise must live until the thread sets it.
    auto outcome = std::make_shared<std::promise<ReadOutcome>>();
    auto answer = outcome->get_future();
    // Everything is captured by value, because the references passed in may be gone by the time a
    // late read finishes.
    std::thread([outcome, target, limit_ms, address] {
        outcome->set_value(read_sample(target, limit_ms, address));
    }).detach();
    // The shorter of the two limits decides the message: with a limit of 2000 ms the exchange
    // normally fails first with its own reason, with 8000 ms or none this wait ends first. A
    // future taken from a promise does not block when destroyed, so returning here really leaves
    // the thread behind.
    if (answer.wait_for(answer_wait) == std::future_status::timeout)
        return std::unexpected(
            ReadFailure{fmt::format("no answer within {} s", answer_wait.count())});
    return answer.get();
}

// The unit identifier of the logger's samples: where requests carry their own, `unit_id`.
std::uint8_t sample_unit(const ModbusTCPClient& client) {
    return unit_sent(client.upstream_unit, client.unit_id);
}

// The exception a master gets for a request that fails so, from the forwarding's own table.
std::string answer_text(const UpstreamFailure& failure, const ModbusTCPClient& client) {
    return fmt::format("exception 0x{:02X}",
                       static_cast<unsigned>(failure_answer(failure, client.gateway_exceptions)));
}

// What every forwarded request meets when `host` is no socket address.
UpstreamFailure address_failure() {
    // The description stays empty because the caller prints the parser's own error and needs only
    // the kind.
    return {UpstreamFailureKind::address, {}};
}

// A device that takes one client resets every other connection while that one is open.
std::string reset_hint(const UpstreamFailure& failure) {
    if (failure.kind != UpstreamFailureKind::closed_before_send &&
        failure.kind != UpstreamFailureKind::closed_after_send)
        return {};
    return "a running gateway with a kept connection (connection = \"per-line\" or \"shared\") "
           "may hold the device's only connection: a device that takes one client resets any "
           "other";
}

// Turns a failed read into a failed check. Only a failure of the exchange itself can be mapped to
// the exception a master would get, so the other two cases end after the plain reason.
CheckOutcome failed_read(const ModbusTCPClient& client, std::int32_t first_register,
                         const ReadFailure& why) {
    std::string text = fmt::format(
        "the device at {} did not answer a read of register {} (address {}): {}", client.host,
        first_register, static_cast<std::uint16_t>(first_register), why.description);
    if (!why.failure) return failed(std::move(text));
    text += "; a forwarded request that fails so would be answered with " +
            answer_text(*why.failure, client);
    return failed(std::move(text), reset_hint(*why.failure));
}

CheckOutcome device_check(const ModbusTCPClient& client, std::int32_t first_register) {
    const std::string& host = client.host;
    // The request carries the low 16 bits of the configured number: 40001 stays 40001, while 70000
    // becomes 4464. Both numbers appear in the texts.
    const auto address = static_cast<std::uint16_t>(first_register);
    const ReadOutcome value =
        read_one({client.host, sample_unit(client)}, client.response_timeout_ms, address);
    if (!value) return failed_read(client, first_register, value.error());
    return passed(fmt::format("the device at {} answered a read of register {} (address {}): {}",
                              host, first_register, address, *value));
}

std::string unit_text(const ModbusTCPClient& client) {
    // Null when the unit is taken from each request; then only the logger's samples have a unit
    // known in advance.
    if (const auto* fixed = std::get_if<std::uint8_t>(&client.upstream_unit))
        return fmt::format("unit id sent {}", *fixed);
    return fmt::format(
        "unit id sent: each request's own unit address; the logger's samples carry unit_id {}",
        client.unit_id);
}

std::string connection_text(UpstreamConnectionMode mode) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a mode is added; per_request leaves the switch for the text below it.
    switch (mode) {
        case UpstreamConnectionMode::per_line:
            return "one connection kept for each serial line and one for the logger, opened by "
                   "its first exchange and reopened after a failure";
        case UpstreamConnectionMode::shared:
            return "one connection kept for all serial lines and the logger, whose exchanges take "
                   "turns in arrival order";
        case UpstreamConnectionMode::per_request:
            break;
    }
    return "a new connection per request and per sample, closed after its answer";
}

std::string time_limit_text(std::optional<std::uint32_t> limit_ms) {
    if (!limit_ms)
        return "time limit: none for a device that is there; one that has vanished fails the "
               "exchange after about 30 s";
    return fmt::format(
        "time limit: {} ms from each request's arrival and each sample's start, connect and any "
        "wait for other exchanges included; then the request fails (an exchange under way closes "
        "its connection)",
        *limit_ms);
}

std::vector<std::string> settings_of(const ModbusTCPClient& client) {
    std::vector<std::string> settings{
        fmt::format("address {} (from host), {}", client.host, unit_text(client)),
        connection_text(client.connection), time_limit_text(client.response_timeout_ms)};
    if (client.gateway_exceptions)
        settings.push_back(
            "failures answered with 0x0A (no connection could be opened) or 0x0B (no valid "
            "answer); the device's own exception codes pass unchanged");
    return settings;
}

std::vector<std::string> settings_of(const ModbusRTUClient& client) {
    return {fmt::format("a Modbus RTU device on {}, {} baud, id {}", client.port, client.baudrate,
                        client.id)};
}

std::vector<std::string> warnings_of(const ModbusTCPClient& client) {
    std::vector<std::string> warnings;
    const auto address = parse_socket_address(client.host);
    // With an unreadable host there is no port to compare or name, so the warning only says where
    // the port is taken from.
    if (!address)
        warnings.push_back(
            fmt::format("port = {} is not used: the port connected to is the one written in host",
                        client.port));
    else if (address->port != client.port)
        warnings.push_back(
            fmt::format("port = {} is not used: the port connected to is {}, from host",
                        client.port, address->port));
    const auto* fixed = std::get_if<std::uint8_t>(&client.upstream_unit);
    // Without a fixed unit, unit_id is still used by the logger's samples, so it is reported only
    // when a fixed unit replaces it with a different value.
    if (fixed != nullptr && client.unit_id != *fixed)
        warnings.push_back(fmt::format(
            "unit_id = {} is not used: every request and sample goes out with unit id {}",
            client.unit_id, *fixed));
    return warnings;
}

std::vector<std::string> warnings_of(const ModbusRTUClient&) {
    return {
        "a Modbus RTU device upstream is not implemented: every forwarded request is answered "
        "with exception 0x04 and the logger stores nothing"};
}

std::vector<CheckOutcome> checks_of(const ModbusTCPClient& client,
                                    const std::vector<std::int32_t>& registers) {
    const auto address = parse_socket_address(client.host);
    // Stops before any network access: this one failure stands for the whole device, and the read
    // is not tried.
    if (!address)
        return {failed(fmt::format(
            "host: {}: every forwarded request would be answered with {} and the logger would "
            "store nothing; write a numeric address such as 192.168.1.20:502",
            address.error(), answer_text(address_failure(), client)))};
    std::vector<CheckOutcome> checks{
        passed(fmt::format("host \"{}\" is a numeric socket address", client.host))};
    // Only the first register is read, and an empty list skips the read, since front() needs an
    // element.
    if (!registers.empty()) checks.push_back(device_check(client, registers.front()));
    return checks;
}

// No outcome at all, neither passed nor failed; what a serial client lacks is told by its warning.
std::vector<CheckOutcome> checks_of(const ModbusRTUClient&, const std::vector<std::int32_t>&) {
    return {};
}

}  // namespace

std::vector<std::string> upstream_settings(const ClientCfg& client) {
    // The overload is chosen at compile time for each alternative, so a new kind of client does
    // not build until it has its own settings_of; the warnings and checks below work the same way.
    return std::visit([](const auto& c) { return settings_of(c); }, client);
}

std::vector<std::string> upstream_warnings(const ClientCfg& client) {
    return std::visit([](const auto& c) { return warnings_of(c); }, client);
}

std::vector<CheckOutcome> upstream_checks(const ClientCfg& client,
                                          const std::vector<std::int32_t>& registers) {
    return std::visit([&registers](const auto& c) { return checks_of(c, registers); }, client);
}

CheckSection upstream_section(const ClientCfg& client, const DBSettings& logger) {
    // Braced initializers run left to right, so the checks come last; they may hold the caller for
    // up to answer_wait while the device is asked.
    return {"Upstream device ([client])", upstream_settings(client), upstream_warnings(client),
            upstream_checks(client, logger.registers)};
}

}  // namespace tarn_wick
