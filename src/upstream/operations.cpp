/*
 * Runs upstream exchanges in three ways. The first form hands a single-use connection to a worker
 * and waits for the outcome, the second awaits a turn on a shared connection; both report a
 * failure's description and still return the failure. The register helpers run on the calling
 * thread with a context of their own and turn a failure into an `UpstreamError`.
 */
#include "upstream/operations.hpp"

#include <asio/io_context.hpp>

#include "base/worker_thread.hpp"
#include "modbus/mbap.hpp"
#include "upstream/run_to_end.hpp"

namespace tarn_wick {

namespace {

// A connection kept for one exchange alone, on `context`, run by the calling thread alone.
UpstreamOutcome exchange_once(const UpstreamTarget& target, const UpstreamRequest& request,
                              UpstreamDeadline deadline, asio::io_context& context) {
    // It starts with no open connection, so the exchange goes straight to a fresh one and the
    // request is never sent twice. Leaving this function closes it.
    KeptConnection kept;
    return run_to_end(context, kept.exchange(target, request, deadline));
}

UpstreamAnswer answer_or_throw(const std::string& host, const UpstreamRequest& request) {
    // The hint of 1 tells asio that a single thread runs this context.
    asio::io_context context(1);
    auto answer = exchange_once({host}, request, std::nullopt, context);
    if (!answer) throw UpstreamError(answer.error().description);
    return std::move(*answer);
}

}  // namespace

UpstreamOutcome upstream_exchange(const UpstreamTarget& target, UpstreamRequest request,
                                  UpstreamDeadline deadline, asio::io_context& worker_context) {
    // Capturing by reference works because the outcome is needed, and so waited for, before this
    // function returns.
    auto outcome =
        run_worker([&] { return exchange_once(target, request, deadline, worker_context); });
    // A worker that threw (out of memory, say) has written its own diagnostic already. Whether
    // its request went out is not known, so the device may have performed it.
    if (!outcome)
        return std::unexpected(
            UpstreamFailure{UpstreamFailureKind::closed_after_send, "unknown failure"});
    // Two layers: the outer one tells whether the worker finished, the inner one whether the
    // exchange succeeded. Only an inner failure is reported here.
    if (!*outcome) report_thread_end(outcome->error().description);
    return std::move(*outcome);
}

// Holds references across the wait, so target, request and connection must outlive the awaiting
// task.
asio::awaitable<UpstreamOutcome> upstream_exchange(const UpstreamTarget& target,
                                                   const UpstreamRequest& request,
                                                   UpstreamDeadline deadline,
                                                   SharedConnection& shared) {
    auto values = co_await shared.exchange(target, request, deadline);
    if (!values) report_thread_end(values.error().description);
    co_return values;
}

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity) {
    return modbus::register_values(
        answer_or_throw(host, modbus::request_pdu(modbus::ReadHoldingRequest{address, quantity})));
}

// The answer's content is dropped; a failed write shows only as the exception.
void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value) {
    answer_or_throw(host, modbus::request_pdu(modbus::WriteSingleRequest{address, value}));
}

void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values) {
    answer_or_throw(host,
                    modbus::request_pdu(modbus::WriteMultipleRequest{address, std::move(values)}));
}

}  // namespace tarn_wick
