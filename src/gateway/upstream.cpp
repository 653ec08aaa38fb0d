#include "gateway/upstream.hpp"

#include <fmt/format.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>

#include "gateway/socket_address.hpp"

namespace tarn_wick {

namespace {

// Every request goes to the device itself, not to a unit behind it.
constexpr int upstream_unit = 255;

struct ClientRelease {
    void operator()(modbus_t* client) const {
        modbus_close(client);
        modbus_free(client);
    }
};
using Client = std::unique_ptr<modbus_t, ClientRelease>;

// Takes errno at once: it is not meaningful after any later call.
[[noreturn]] void fail(std::string_view step, const std::string& host) {
    const int error = errno;
    throw UpstreamError(fmt::format("{} on {} failed: {}", step, host, modbus_strerror(error)));
}

void wait_without_limit(modbus_t* client, const std::string& host) {
    // libmodbus refuses a response limit of 0, so the largest one it accepts stands for none;
    // a byte limit of 0 disables it.
    if (modbus_set_response_timeout(client, std::numeric_limits<std::uint32_t>::max(), 999999) != 0)
        fail("lifting the response time limit", host);
    if (modbus_set_byte_timeout(client, 0, 0) != 0) fail("lifting the byte time limit", host);
}

Client connect(const std::string& host) {
    auto address = parse_socket_address(host);
    if (!address) throw UpstreamError(address.error());
    const std::string service = std::to_string(address->port);
    Client client(modbus_new_tcp_pi(address->address.c_str(), service.c_str()));
    if (!client) fail("creating the Modbus TCP client", host);
    if (modbus_set_slave(client.get(), upstream_unit) != 0)
        fail("setting the unit identifier", host);
    wait_without_limit(client.get(), host);
    if (modbus_connect(client.get()) != 0) fail("connecting", host);
    return client;
}

}  // namespace

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity) {
    const Client client = connect(host);
    std::vector<std::uint16_t> values(quantity);
    // libmodbus refuses a response whose count differs from the request, so success means
    // exactly `quantity` values.
    if (modbus_read_registers(client.get(), address, quantity, values.data()) < 0)
        fail(fmt::format("reading {} holding registers at {}", quantity, address), host);
    return values;
}

void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value) {
    const Client client = connect(host);
    if (modbus_write_register(client.get(), address, value) < 0)
        fail(fmt::format("writing register {}", address), host);
}

void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values) {
    const Client client = connect(host);
    // libmodbus refuses more than 123 values itself, before anything is sent.
    if (modbus_write_registers(client.get(), address, static_cast<int>(values.size()),
                               values.data()) < 0)
        fail(fmt::format("writing {} registers at {}", values.size(), address), host);
}

}  // namespace tarn_wick
