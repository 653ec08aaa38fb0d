#include "serial/line_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"

namespace tarn_wick {

namespace {
// Enough of a discarded run to recognise what it was.
constexpr std::size_t shown_bytes = 16;

bool is_exception(std::span<const std::uint8_t> answer) {
    return answer.size() > 1 && (answer[1] & 0x80) != 0;
}
}  // namespace

void LineWatch::received(std::span<const std::uint8_t> request) {
    add_to(counters_.requests);
    auto& log = logs::main();
    if (log.should_log(spdlog::level::trace))
        log.trace("{} rx {:02x}", name_, fmt::join(request, " "));
}

void LineWatch::sent(std::span<const std::uint8_t> answer) {
    add_to(is_exception(answer) ? counters_.exception_answers : counters_.data_answers);
    auto& log = logs::main();
    if (log.should_log(spdlog::level::trace))
        log.trace("{} tx {:02x}", name_, fmt::join(answer, " "));
}

void LineWatch::discarded(std::span<const std::uint8_t> run) {
    add_to(counters_.dropped_bytes, run.size());
    auto& log = logs::main();
    if (!log.should_log(spdlog::level::debug)) return;
    const auto shown = run.first(std::min(run.size(), shown_bytes));
    log.debug("{} discarded {} bytes: {:02x}{}", name_, run.size(), fmt::join(shown, " "),
              shown.size() < run.size() ? " ..." : "");
}

}  // namespace tarn_wick
