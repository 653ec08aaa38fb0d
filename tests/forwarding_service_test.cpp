// The answer to every kind of request, against a real Modbus TCP device on loopback, with log
// records switched on and off.
#include "gateway/forwarding_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "sim_device/tcp_device.hpp"
#include "support/captured_records.hpp"
#include "support/config_cells.hpp"
#include "support/free_port.hpp"
#include "support/raw_tcp_server.hpp"
#include "upstream/failure_text.hpp"

namespace tarn_wick {
namespace {

using modbus::ExceptionCode;
using modbus::Outcome;
using modbus::Request;
using sim::TcpDevice;
using tarn_wick::testing::CapturedRecord;
using tarn_wick::testing::CapturedRecords;
using tarn_wick::testing::unreachable_host;
using ::testing::HasSubstr;

constexpr std::uint8_t own_unit = 17;

Request read_request(std::uint8_t unit) {
    return {unit, modbus::ReadHoldingRequest{10, 3}};
}
Request write_single_request(std::uint8_t unit) {
    return {unit, modbus::WriteSingleRequest{20, 0xABCD}};
}
Request write_multiple_request(std::uint8_t unit) {
    return {unit, modbus::WriteMultipleRequest{30, {1, 2, 3}}};
}
std::vector<Request> supported_requests(std::uint8_t unit) {
    return {read_request(unit), write_single_request(unit), write_multiple_request(unit)};
}
// Functions the gateway does not perform, with data as a master would send them.
std::vector<Request> unsupported_requests(std::uint8_t unit) {
    std::vector<Request> requests;
    for (const std::uint8_t function : {0x01, 0x02, 0x04, 0x05, 0x0F, 0x11, 0x16, 0x17, 0x2B})
        requests.push_back({unit, modbus::OtherRequest{function, {0x00, 0x0A, 0x00, 0x01}}});
    return requests;
}

// Performed functions whose fields contradict each other, as the decoder hands them over.
std::vector<Request> invalid_requests(std::uint8_t unit) {
    return {{unit, modbus::InvalidRequest{0x03, ExceptionCode::IllegalDataValue}},
            {unit, modbus::InvalidRequest{0x10, ExceptionCode::IllegalDataValue}}};
}

ConfigSet tcp_upstream(std::string host) {
    // A unit id and port that must play no part: the host text alone is used.
    return {ModbusTCPClient{"tcp", std::move(host), 1, 7}, {}, {}};
}
ConfigSet rtu_upstream() {
    return {ModbusRTUClient{"rtu", "/dev/ttyUSB0", 9600, 1, 1, 8, "N"}, {}, {}};
}

const ConfigCell& cell_with(ConfigSet set) {
    return testing::filled_cell(std::move(set));
}

// Every test runs with records on and with records off: the outcomes must not differ.
class Forwarding : public ::testing::TestWithParam<LogLevel> {
  protected:
    void SetUp() override { init_logging(GetParam()); }
    void TearDown() override { init_logging(LogLevel::Off); }

    // The records expected if logging is on: `count` Error records of target tarn_wick.
    std::vector<CapturedRecord> expected(std::size_t count, std::string_view message) const {
        if (GetParam() == LogLevel::Off) return {};
        return std::vector<CapturedRecord>(
            count, CapturedRecord{spdlog::level::err, "tarn_wick", std::string(message)});
    }

    TcpDevice device;
    CapturedRecords captured{logs::main()};
};

INSTANTIATE_TEST_SUITE_P(Logging, Forwarding, ::testing::Values(LogLevel::Error, LogLevel::Off),
                         [](const auto& info) {
                             return info.param == LogLevel::Off ? "Off" : "Error";
                         });

TEST_P(Forwarding, RefusesOtherUnitsUnsupportedFunctionsAndInvalidFieldsWithoutTheDevice) {
    const ConfigCell& config = cell_with(tcp_upstream(device.host()));
    const ForwardingService service(own_unit, config);
    std::vector<Request> refused = unsupported_requests(own_unit);
    for (const std::uint8_t unit : {0, own_unit - 1, own_unit + 1, 255}) {
        for (auto& request : supported_requests(unit)) refused.push_back(request);
        for (auto& request : unsupported_requests(unit)) refused.push_back(request);
        for (auto& request : invalid_requests(unit)) refused.push_back(request);
    }
    for (const auto& request : refused)
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction})
            << "unit " << int(request.unit) << ", function " << int(function_code(request.body));
    // Invalid fields are answered as such only once the unit check has passed.
    for (const auto& request : invalid_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataValue})
            << "function " << int(function_code(request.body));
    EXPECT_EQ(device.connections_accepted(), 0u);
    EXPECT_EQ(captured.records(), expected(0, ""));
}

TEST_P(Forwarding, RtuUpstreamGives0x04WithARecordPerSupportedRequestForItsUnit) {
    const ConfigCell& config = cell_with(rtu_upstream());
    const ForwardingService service(own_unit, config);
    // The unit, the function and the fields are checked before the upstream settings are looked at.
    for (auto& request : supported_requests(own_unit + 1))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction});
    for (auto& request : unsupported_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalFunction});
    for (auto& request : invalid_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataValue});
    EXPECT_EQ(captured.records(), expected(0, ""));

    for (auto& request : supported_requests(own_unit))
        EXPECT_EQ(service.call(request), Outcome{ExceptionCode::ServerDeviceFailure});
    EXPECT_EQ(captured.records(), expected(3, "Modbus-RTU client, not implemented yet!"));
}

TEST_P(Forwarding, PerformsSupportedRequestsOnTheDevice) {
    const ConfigCell& config = cell_with(tcp_upstream(device.host()));
    const ForwardingService service(own_unit, config);
    device.set_register(10, 0x1111);
    device.set_register(11, 0xBEEF);

    EXPECT_EQ(service.call(read_request(own_unit)),
              (Outcome{modbus::ReadHoldingResponse{{0x1111, 0xBEEF, 0}}}));
    EXPECT_EQ(service.call(write_single_request(own_unit)),
              (Outcome{modbus::WriteSingleResponse{20, 0xABCD}}));
    EXPECT_EQ(device.get_register(20), 0xABCD);
    EXPECT_EQ(service.call(write_multiple_request(own_unit)),
              (Outcome{modbus::WriteMultipleResponse{30, 3}}));
    EXPECT_EQ(
        (std::vector{device.get_register(30), device.get_register(31), device.get_register(32)}),
        (std::vector<std::uint16_t>{1, 2, 3}));

    EXPECT_EQ(device.connections_accepted(), 3u);
    EXPECT_EQ(device.unit_ids_seen(), (std::vector<std::uint8_t>{255, 255, 255}));
    EXPECT_EQ(captured.records(), expected(0, ""));
}

TEST_P(Forwarding, UpstreamFailuresGive0x02AndOnlyAFailedSingleWriteARecord) {
    device.answer_with_exception(0x04);
    tarn_wick::testing::RawTcpServer closes_unanswered(
        [](tarn_wick::testing::RawConnection& connection) { connection.read_frame(); });
    const auto unreachable_port = unreachable_host();
    const std::string& unreachable = unreachable_port.host();
    const std::string failing_hosts[] = {device.host(), unreachable, closes_unanswered.host(),
                                         "127.0.0.1"};

    ::testing::internal::CaptureStderr();
    for (const auto& host : failing_hosts) {
        const ConfigCell& config = cell_with(tcp_upstream(host));
        const ForwardingService service(own_unit, config);
        for (auto& request : supported_requests(own_unit))
            EXPECT_EQ(service.call(request), Outcome{ExceptionCode::IllegalDataAddress})
                << host << ", function " << int(function_code(request.body));
    }
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(captured.records(), expected(std::size(failing_hosts), upstream_failure_text));
    // The cause is told once, on the worker's own diagnostic line.
    EXPECT_THAT(diagnostics,
                HasSubstr("connecting on " + unreachable + " failed: Connection refused"));
}

}  // namespace
}  // namespace tarn_wick
