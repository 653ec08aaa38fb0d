/*
 * Maps a failed upstream exchange to the Modbus exception the master receives, by the kind of
 * failure and the client's or device's setting.
 */
#include "gateway/failure_answer.hpp"

namespace tarn_wick {

modbus::ExceptionCode failure_answer(const UpstreamFailure& failure, bool gateway_exceptions) {
    using modbus::ExceptionCode;
    // Checked first, so that without the setting even a device's own exception code is hidden
    // behind 0x02.
    if (!gateway_exceptions) return ExceptionCode::IllegalDataAddress;
    switch (failure.kind) {
        case UpstreamFailureKind::device_exception:
            // The cast keeps the byte as it came, even if the enum has no name for it.
            return static_cast<ExceptionCode>(failure.device_code);
        case UpstreamFailureKind::address:
        case UpstreamFailureKind::connect_refused:
        case UpstreamFailureKind::connect_timed_out:
            return ExceptionCode::GatewayPathUnavailable;
        // These kinds leave the switch for the return below, as would a kind that has no case
        // here.
        case UpstreamFailureKind::closed_before_send:
        case UpstreamFailureKind::closed_after_send:
        case UpstreamFailureKind::timed_out:
        case UpstreamFailureKind::malformed:
            break;
    }
    return ExceptionCode::GatewayTargetFailedToRespond;
}

}  // namespace tarn_wick
