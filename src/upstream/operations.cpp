#include "upstream/operations.hpp"

#include <future>

#include "base/worker_thread.hpp"
#include "modbus/mbap.hpp"

namespace tarn_wick {

namespace {

// A connection kept for one exchange alone.
std::expected<UpstreamAnswer, UpstreamFailure> exchange_once(const UpstreamTarget& target,
                                                             const UpstreamRequest& request,
                                                             UpstreamDeadline deadline) {
    return KeptConnection().exchange(target, request, deadline);
}

UpstreamAnswer answer_or_throw(const std::string& host, const UpstreamRequest& request) {
    auto answer = exchange_once({host}, request, std::nullopt);
    if (!answer) throw UpstreamError(answer.error().description);
    return std::move(*answer);
}

}  // namespace

std::expected<UpstreamAnswer, UpstreamFailure> upstream_exchange(const UpstreamTarget& target,
                                                                 UpstreamRequest request,
                                                                 UpstreamDeadline deadline) {
    auto outcome = run_worker([&] { return exchange_once(target, request, deadline); });
    // A worker that threw (out of memory, say) has written its own diagnostic already.
    if (!outcome)
        return std::unexpected(
            UpstreamFailure{UpstreamStep::exchange, 0, std::nullopt, "unknown failure"});
    if (!*outcome) report_thread_end(outcome->error().description);
    return std::move(*outcome);
}

std::expected<UpstreamAnswer, UpstreamFailure> upstream_exchange(const UpstreamTarget& target,
                                                                 const UpstreamRequest& request,
                                                                 UpstreamDeadline deadline,
                                                                 KeptConnection& kept) {
    auto values = kept.exchange(target, request, deadline);
    if (!values) report_thread_end(values.error().description);
    return values;
}

std::expected<UpstreamAnswer, UpstreamFailure> upstream_exchange(const UpstreamTarget& target,
                                                                 UpstreamRequest request,
                                                                 UpstreamDeadline deadline,
                                                                 ExchangeLane& lane) {
    std::promise<std::expected<UpstreamAnswer, UpstreamFailure>> done;
    auto outcome = done.get_future();
    lane.submit([&](KeptConnection& kept) {
        try {
            done.set_value(upstream_exchange(target, request, deadline, kept));
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return outcome.get();
}

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity) {
    return modbus::register_values(
        answer_or_throw(host, modbus::request_pdu(modbus::ReadHoldingRequest{address, quantity})));
}

void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value) {
    answer_or_throw(host, modbus::request_pdu(modbus::WriteSingleRequest{address, value}));
}

void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values) {
    answer_or_throw(host,
                    modbus::request_pdu(modbus::WriteMultipleRequest{address, std::move(values)}));
}

}  // namespace tarn_wick
