#pragma once
// The latest fault of something watched (a line, a device) and when it happened, in words: set
// by the thread that met it, read by the status page. Faults are rare, so a lock costs nothing
// that a request could feel; what goes well never comes here.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tarn_wick {

class LastFault {
  public:
    using Clock = std::chrono::system_clock;

    struct Seen {
        std::string text;
        Clock::time_point at;
    };

    // Keeps the first characters of the text, enough to name the fault.
    template <typename... Args>
    void record(fmt::format_string<Args...> format, Args&&... args) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        const auto written =
            fmt::format_to_n(text_.data(), text_.size(), format, std::forward<Args>(args)...);
        length_ = std::min(written.size, text_.size());
        at_ = now;
    }

    // None until a fault has been recorded.
    std::optional<Seen> seen() const {
        std::lock_guard lock(mutex_);
        if (!at_) return std::nullopt;
        return Seen{std::string(text_.data(), length_), *at_};
    }

  private:
    mutable std::mutex mutex_;
    std::array<char, 120> text_{};
    std::size_t length_ = 0;
    std::optional<Clock::time_point> at_;
};

}  // namespace tarn_wick
