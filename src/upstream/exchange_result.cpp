#include "upstream/exchange_result.hpp"

namespace tarn_wick {

// An address that cannot be read reaches no device, as a refused connection does; a connection
// that ended under the exchange, before its request went out or after, was reset.
ExchangeResult exchange_result(const UpstreamFailure& failure) {
    switch (failure.kind) {
        case UpstreamFailureKind::address:
        case UpstreamFailureKind::connect_refused:
            return ExchangeResult::refused;
        case UpstreamFailureKind::connect_timed_out:
        case UpstreamFailureKind::timed_out:
            return ExchangeResult::timeout;
        case UpstreamFailureKind::closed_before_send:
        case UpstreamFailureKind::closed_after_send:
            return ExchangeResult::reset;
        case UpstreamFailureKind::malformed:
            return ExchangeResult::malformed;
        case UpstreamFailureKind::device_exception:
            break;
    }
    return ExchangeResult::exception;
}

void count_exchange(UpstreamCounters& counters,
                    const std::expected<UpstreamAnswer, UpstreamFailure>& outcome,
                    std::chrono::nanoseconds time) {
    if (outcome) return count_exchange(counters, ExchangeResult::ok, time);
    count_exchange(counters, exchange_result(outcome.error()), time);
    counters.last_failure.record("{}", outcome.error().description);
}

}  // namespace tarn_wick
