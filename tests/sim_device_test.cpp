// The simulated device that the other tests use as the upstream peer must itself be right.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "sim_device/tcp_device.hpp"

namespace {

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
        EXPECT_EQ(errno, EMBXSBUSY);
        modbus_close(client);
        modbus_free(client);
        EXPECT_EQ(device.connections_accepted(), 1u);
        EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255, 255}));
    }
}

}  // namespace
