/*
 * A sink added to the logger's list copies each record that reaches it, and the destructor takes
 * it out again. The logger's sink list has no lock of its own, so no other thread may log through
 * it during either step.
 */
#include "support/captured_records.hpp"

#include <vector>

namespace tarn_wick::testing {

class CapturedRecords::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<CapturedRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& record) override {
        // The message only views its text during this call, hence the copies.
        records_.push_back({record.level,
                            std::string(record.logger_name.begin(), record.logger_name.end()),
                            std::string(record.payload.begin(), record.payload.end())});
    }
    void flush_() override {}

  private:
    std::vector<CapturedRecord> records_;
};

CapturedRecords::CapturedRecords(spdlog::logger& target)
    : target_(target), sink_(std::make_shared<Sink>()) {
    target_.sinks().push_back(sink_);
}

CapturedRecords::~CapturedRecords() {
    std::erase(target_.sinks(), sink_);
}

std::vector<CapturedRecord> CapturedRecords::records() const {
    return sink_->records();
}

}  // namespace tarn_wick::testing
