#include "check/upstream_section.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <thread>

#include "upstream/operations.hpp"
#include "upstream/socket_address.hpp"

namespace tarn_wick {

namespace {

using namespace std::chrono_literals;

// The unit identifier that every upstream request carries.
constexpr unsigned unit_sent = 255;

// A run waits for a live device without a limit; the check does not, and says so.
constexpr auto answer_wait = 5s;

using ReadOutcome = std::expected<std::uint16_t, std::string>;

// The read runs on a thread of its own, as the logger's do; one that does not end in time is
// left behind, to end with the process.
ReadOutcome read_one(const std::string& host, std::uint16_t address) {
    auto outcome = std::make_shared<std::promise<ReadOutcome>>();
    auto answer = outcome->get_future();
    std::thread([outcome, host, address] {
        try {
            const auto words = upstream_read_holding(host, address, 1);
            outcome->set_value(words.empty() ? ReadOutcome(std::unexpected("an empty answer"))
                                             : ReadOutcome(words.front()));
        } catch (const std::exception& e) {
            outcome->set_value(std::unexpected(e.what()));
        }
    }).detach();
    if (answer.wait_for(answer_wait) == std::future_status::timeout)
        return std::unexpected(fmt::format("no answer within {} s", answer_wait.count()));
    return answer.get();
}

CheckOutcome device_check(const std::string& host, std::int32_t first_register) {
    const auto address = static_cast<std::uint16_t>(first_register);
    const ReadOutcome value = read_one(host, address);
    if (!value)
        return failed(
            fmt::format("the device at {} did not answer a read of register {} (address {}): {}",
                        host, first_register, address, value.error()));
    return passed(fmt::format("the device at {} answered a read of register {} (address {}): {}",
                              host, first_register, address, *value));
}

std::vector<std::string> settings_of(const ModbusTCPClient& client) {
    return {fmt::format("address {} (from host), unit id sent {}", client.host, unit_sent),
            "a new connection per request and per sample, closed after its answer",
            "time limit: none for a device that is there; one that has vanished fails the "
            "exchange after about 30 s"};
}

std::vector<std::string> settings_of(const ModbusRTUClient& client) {
    return {fmt::format("a Modbus RTU device on {}, {} baud, id {}", client.port, client.baudrate,
                        client.id)};
}

std::vector<std::string> warnings_of(const ModbusTCPClient& client) {
    std::vector<std::string> warnings;
    const auto address = parse_socket_address(client.host);
    if (!address)
        warnings.push_back(
            fmt::format("port = {} is not used: the port connected to is the one written in host",
                        client.port));
    else if (address->port != client.port)
        warnings.push_back(
            fmt::format("port = {} is not used: the port connected to is {}, from host",
                        client.port, address->port));
    if (client.unit_id != unit_sent)
        warnings.push_back(fmt::format(
            "unit_id = {} is not used: every request and sample goes out with unit id {}",
            client.unit_id, unit_sent));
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
    if (!address)
        return {failed(fmt::format(
            "host: {}: every forwarded request would be answered with exception 0x02 and the "
            "logger would store nothing; write a numeric address such as 192.168.1.20:502",
            address.error()))};
    std::vector<CheckOutcome> checks{
        passed(fmt::format("host \"{}\" is a numeric socket address", client.host))};
    if (!registers.empty()) checks.push_back(device_check(client.host, registers.front()));
    return checks;
}

std::vector<CheckOutcome> checks_of(const ModbusRTUClient&, const std::vector<std::int32_t>&) {
    return {};
}

}  // namespace

std::vector<std::string> upstream_settings(const ClientCfg& client) {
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
    return {"Upstream device ([client])", upstream_settings(client), upstream_warnings(client),
            upstream_checks(client, logger.registers)};
}

}  // namespace tarn_wick
