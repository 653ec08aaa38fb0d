// The answer a master gets for each kind of upstream failure, with and without
// gateway_exceptions: the one table that the forwarding and `--check` both read.
#include "gateway/failure_answer.hpp"

#include <gtest/gtest.h>

namespace tarn_wick {
namespace {

using modbus::ExceptionCode;
using Kind = UpstreamFailureKind;

TEST(FailureAnswer, IsIllegalDataAddressByDefaultAndTellsWhereTheFaultLiesWithGatewayExceptions) {
    const struct {
        Kind kind;
        std::uint8_t device_code;
        ExceptionCode gateway_answer;
    } cases[] = {
        {Kind::address, 0, ExceptionCode::GatewayPathUnavailable},
        {Kind::connect_refused, 0, ExceptionCode::GatewayPathUnavailable},
        {Kind::connect_timed_out, 0, ExceptionCode::GatewayPathUnavailable},
        {Kind::closed_before_send, 0, ExceptionCode::GatewayTargetFailedToRespond},
        {Kind::closed_after_send, 0, ExceptionCode::GatewayTargetFailedToRespond},
        {Kind::timed_out, 0, ExceptionCode::GatewayTargetFailedToRespond},
        {Kind::malformed, 0, ExceptionCode::GatewayTargetFailedToRespond},
        // The device's own code passes unchanged, the gateway codes among them.
        {Kind::device_exception, 0x01, ExceptionCode::IllegalFunction},
        {Kind::device_exception, 0x04, ExceptionCode::ServerDeviceFailure},
        {Kind::device_exception, 0x0A, ExceptionCode::GatewayPathUnavailable},
        {Kind::device_exception, 0x0B, ExceptionCode::GatewayTargetFailedToRespond},
    };
    for (const auto& c : cases) {
        const UpstreamFailure failure{c.kind, "the diagnostic", c.device_code};
        EXPECT_EQ(failure_answer(failure, false), ExceptionCode::IllegalDataAddress)
            << static_cast<int>(c.kind) << ", code " << int(c.device_code);
        EXPECT_EQ(failure_answer(failure, true), c.gateway_answer)
            << static_cast<int>(c.kind) << ", code " << int(c.device_code);
    }
}

}  // namespace
}  // namespace tarn_wick
