#include "upstream/exchange_result.hpp"

#include <modbus/modbus.h>

#include <cerrno>

namespace tarn_wick {

namespace {

// libmodbus's own codes for an answer that does not fit the request.
bool malformed(int error) {
    switch (error) {
        case EMBBADCRC:
        case EMBBADDATA:
        case EMBBADEXC:
        case EMBUNKEXC:
        case EMBMDATA:
        case EMBBADSLAVE:
            return true;
        default:
            return false;
    }
}

bool timed_out(int error) {
    return error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

// An address that cannot be read reaches no device, as a refused connection does. On an open
// connection, whatever is neither the device's answer, the time limit nor a malformed answer is
// the connection failing under the exchange.
ExchangeResult exchange_result(const UpstreamFailure& failure) {
    switch (failure.step) {
        case UpstreamStep::address:
            return ExchangeResult::refused;
        case UpstreamStep::connect:
            return timed_out(failure.error) ? ExchangeResult::timeout : ExchangeResult::refused;
        case UpstreamStep::exchange:
            break;
    }
    if (failure.device_exception) return ExchangeResult::exception;
    if (timed_out(failure.error)) return ExchangeResult::timeout;
    if (malformed(failure.error)) return ExchangeResult::malformed;
    return ExchangeResult::reset;
}

void count_exchange(UpstreamCounters& counters,
                    const std::expected<UpstreamAnswer, UpstreamFailure>& outcome,
                    std::chrono::nanoseconds time) {
    if (outcome) return count_exchange(counters, ExchangeResult::ok, time);
    count_exchange(counters, exchange_result(outcome.error()), time);
    counters.last_failure.record("{}", outcome.error().description);
}

}  // namespace tarn_wick
