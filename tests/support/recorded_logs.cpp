/*
 * Captures log records in memory by adding a sink to the shared logger for as long as a
 * RecordedLogs object lives. Each record becomes one text line in the sink, and tests read back a
 * copy of those lines. Destruction detaches the sink first and then turns logging off.
 */
#include "support/recorded_logs.hpp"

#include <algorithm>

#include "startup/logging.hpp"

namespace tarn_wick::testing {

class RecordedLogs::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        // base_sink holds this same mutex while it calls sink_it_, so the copy cannot meet a
        // half-added line; sink_it_ must not lock it again.
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& record) override {
        const auto level = spdlog::level::to_string_view(record.level);
        lines_.push_back(std::string(level.data(), level.size()) + " " +
                         std::string(record.payload.data(), record.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

RecordedLogs::RecordedLogs() : sink_(std::make_shared<Sink>()) {
    init_logging(LogLevel::Info);
    logs::logger().sinks().push_back(sink_);
}

RecordedLogs::~RecordedLogs() {
    auto& sinks = logs::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    init_logging(LogLevel::Off);
}

std::vector<std::string> RecordedLogs::lines() const {
    return sink_->lines();
}

std::size_t RecordedLogs::count(const std::string& line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace tarn_wick::testing
