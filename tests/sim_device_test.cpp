// The simulated device that the other tests use as the upstream peer must itself be right.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include "sim_device/tcp_device.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Gives null both when no context can be made and when the connect fails. A context that failed to
// connect is freed here, so the caller closes and frees only what is not null.
modbus_t* connected_client(const tarn_wick::sim::TcpDevice& device) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", device.port());
    if (client != nullptr && modbus_connect(client) != 0) {
        modbus_free(client);
        return nullptr;
    }
    return client;
}

// The zero timeout makes poll return at once. It also reports a hangup or an error without being
// asked, so false means that neither bytes nor the end of the connection have arrived yet.
bool answer_waiting(modbus_t* client) {
    pollfd ready{.fd = modbus_get_socket(client), .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, 0) == 1;
}

TEST(SimDevice, ServesReadsAndWritesOnBothAddressFamilies) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        tarn_wick::sim::TcpDevice device(address);
        device.set_register(7, 0xBEEF);
        modbus_t* client = modbus_new_tcp_pi(address, std::to_string(device.port()).c_str());
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(modbus_connect(client), 0) << modbus_strerror(errno);
        modbus_set_slave(client, 255);
        std::uint16_t value = 0;
        EXPECT_EQ(modbus_read_registers(client, 7, 1, &value), 1);
        EXPECT_EQ(value, 0xBEEF);
        EXPECT_EQ(modbus_write_register(client, 8, 42), 1);
        EXPECT_EQ(device.get_register(8), 42);
        device.answer_with_exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
        EXPECT_EQ(modbus_read_registers(client, 7, 1, &value), -1);
        // libmodbus reports an exception answer as -1 and puts the matching code in errno.
        EXPECT_EQ(errno, EMBXSBUSY);
        modbus_close(client);
        modbus_free(client);
        EXPECT_EQ(device.connections_accepted(), 1u);
        // One entry each for the read, the write and the read refused with an exception, on a
        // single connection.
        EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255, 255}));
    }
}

// A slow device answers each request late, and meanwhile the other clients are served: a line
// behind one slow answer must not hold the device for every line.
TEST(SimDevice, ADelayedAnswerHoldsOnlyItsOwnRequest) {
    tarn_wick::sim::TcpDevice device;
    device.set_register(3, 99);
    device.answer_after(1h);
    modbus_t* slow = connected_client(device);
    modbus_t* quick = connected_client(device);
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(quick, nullptr);
    // Transaction 1, protocol 0, then length 6 for the bytes that follow: unit 255, function 3,
    // address 3, count 1. It is sent raw because modbus_read_registers would block until the
    // answer came.
    const std::uint8_t read_one[] = {0, 1, 0, 0, 0, 6, 255, 0x03, 0, 3, 0, 1};
    ASSERT_EQ(::send(modbus_get_socket(slow), read_one, sizeof read_one, 0), sizeof read_one);
    // The slow request must have reached the device before the delay drops to zero, or it could be
    // answered at once.
    ASSERT_TRUE(tarn_wick::testing::eventually([&] { return device.unit_ids_seen().size() == 1; }));

    device.answer_after(0ms);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(quick, 3, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 99);
    EXPECT_FALSE(answer_waiting(slow));
    // Two requests have been seen by now, but only the quick one has been answered.
    EXPECT_EQ(device.requests_served(), 1u);
    for (modbus_t* client : {slow, quick}) {
        modbus_close(client);
        modbus_free(client);
    }
}

}  // namespace
