#include "gateway/failure_answer.hpp"

namespace tarn_wick {

modbus::ExceptionCode failure_answer(const UpstreamFailure& failure, bool gateway_exceptions) {
    using modbus::ExceptionCode;
    if (!gateway_exceptions) return ExceptionCode::IllegalDataAddress;
    if (failure.device_exception) return static_cast<ExceptionCode>(*failure.device_exception);
    return failure.step == UpstreamStep::exchange ? ExceptionCode::GatewayTargetFailedToRespond
                                                  : ExceptionCode::GatewayPathUnavailable;
}

}  // namespace tarn_wick
