#include "serial/line_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"

namespace tarn_wick {

namespace {
// Enough of a discarded run to recognise what it was.
constexpr std::size_t shown_bytes = 16;

std::string shown(std::span<const std::uint8_t> bytes) {
    const auto first = bytes.first(std::min(bytes.size(), shown_bytes));
    return fmt::format("{:02x}{}", fmt::join(first, " "),
                       first.size() < bytes.size() ? " ..." : "");
}

// Noise and pieces of frames are what a line drops most; the other reasons are named.
const char* what_it_was(modbus::DropReason reason) {
    switch (reason) {
        case modbus::DropReason::NotARequest:
            return " (a whole frame, not a request: an answer)";
        case modbus::DropReason::Echo:
            return " (our own answer heard back)";
        default:
            return "";
    }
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

// Another slave's answer is a shared bus's everyday traffic, no fault of the line.
void LineWatch::discarded(std::span<const std::uint8_t> run, modbus::DropReason reason) {
    add_to(dropped(counters_, reason), run.size());
    if (reason != modbus::DropReason::NotARequest)
        counters_.last_fault.record("{} bytes dropped ({})", run.size(), drop_reason_name(reason));
    auto& log = logs::main();
    if (!log.should_log(spdlog::level::debug)) return;
    log.debug("{} discarded {} bytes: {}{}", name_, run.size(), shown(run), what_it_was(reason));
}

// Once for the line: the mending is a setting, and the echoes go on until it is made.
void LineWatch::heard_own_answer(std::span<const std::uint8_t> answer) {
    discarded(answer, modbus::DropReason::Echo);
    if (told_of_echo_) return;
    told_of_echo_ = true;
    logs::main().warn(
        "{} hears its own answers, which are dropped as they come back: set `echo = true` for "
        "this line",
        name_);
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
    add_to(dropped(counters_, modbus::DropReason::Echo), heard.size());
    counters_.last_fault.record("damaged echo of {} bytes dropped", heard.size());
    if (log.should_log(spdlog::level::debug))
        log.debug("{} damaged echo dropped: heard {}, sent {}", name_, shown(heard), shown(answer));
}

}  // namespace tarn_wick
