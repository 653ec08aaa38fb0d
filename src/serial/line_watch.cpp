#include "serial/line_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"

namespace tarn_wick {

namespace {
DropReason drop_reason(modbus::Discard why) {
    switch (why) {
        case modbus::Discard::crc:
            return DropReason::crc;
        case modbus::Discard::framing:
            return DropReason::framing;
        case modbus::Discard::noise:
            break;
    }
    return DropReason::noise;
}

// Enough of a discarded run to recognise what it was.
constexpr std::size_t shown_bytes = 16;

std::string shown(std::span<const std::uint8_t> bytes) {
    const auto first = bytes.first(std::min(bytes.size(), shown_bytes));
    return fmt::format("{:02x}{}", fmt::join(first, " "),
                       first.size() < bytes.size() ? " ..." : "");
}

bool is_exception(std::span<const std::uint8_t> answer) {
    return answer.size() > 1 && (answer[1] & 0x80) != 0;
}

// Nothing is formatted unless Trace records are shown: this runs for every frame.
void trace_frame(const std::string& line, const char* direction,
                 std::span<const std::uint8_t> frame) {
    auto& log = logs::main();
    if (log.should_log(spdlog::level::trace))
        log.trace("{} {} {:02x}", line, direction, fmt::join(frame, " "));
}
}  // namespace

// A frame holds its unit address, function code and CRC at least.
void LineWatch::received(std::span<const std::uint8_t> request) {
    add_to(counters_.requests[request[1]]);
    trace_frame(name_, "rx", request);
}

void LineWatch::sent(std::span<const std::uint8_t> answer) {
    if (is_exception(answer)) {
        add_to(counters_.exception_answers[answer[2]]);
        counters_.last_fault.record("exception 0x{:02X} sent for function {}", answer[2],
                                    answer[1] & 0x7F);
    } else {
        add_to(counters_.data_answers);
    }
    trace_frame(name_, "tx", answer);
}

void LineWatch::not_answered() {
    add_to(counters_.no_answers);
}

void LineWatch::discarded(std::span<const std::uint8_t> run, modbus::Discard why) {
    const DropReason reason = drop_reason(why);
    add_to(dropped(counters_, reason), run.size());
    counters_.last_fault.record("{} bytes dropped ({})", run.size(),
                                drop_reason_names[static_cast<std::size_t>(reason)]);
    auto& log = logs::main();
    if (!log.should_log(spdlog::level::debug)) return;
    log.debug("{} discarded {} bytes: {}", name_, run.size(), shown(run));
}

// Bytes that differ from the answer collided with another sender on the bus; too few bytes mean
// that the echo did not come in time (or that the line does not hear itself after all).
void LineWatch::echoed(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> heard) {
    if (std::ranges::equal(answer, heard)) return;
    auto& log = logs::main();
    if (std::ranges::equal(answer.first(heard.size()), heard)) {
        if (log.should_log(spdlog::level::debug))
            log.debug("{} echo missing: heard {} of {} bytes in time", name_, heard.size(),
                      answer.size());
        return;
    }
    add_to(dropped(counters_, DropReason::echo), heard.size());
    counters_.last_fault.record("damaged echo of {} bytes dropped", heard.size());
    if (log.should_log(spdlog::level::debug))
        log.debug("{} damaged echo dropped: heard {}, sent {}", name_, shown(heard), shown(answer));
}

}  // namespace tarn_wick
