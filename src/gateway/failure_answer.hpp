#pragma once
// The exception that answers a request whose upstream exchange failed: one table for the
// forwarding and for `--check`, which says what a master would get.

#include "modbus/types.hpp"
#include "upstream/upstream_failure.hpp"

namespace tarn_wick {

// 0x02 for every failure, unless the client asked for the codes a gateway gives: the device's
// own code unchanged, 0x0A when no connection could be opened (a host that is no socket address
// included), 0x0B when an open connection brought no valid answer.
modbus::ExceptionCode failure_answer(const UpstreamFailure& failure, bool gateway_exceptions);

}  // namespace tarn_wick
