#pragma once
// Collects the records that reach one log target, beside its own sink, for as long as it lives.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_wick::testing {

struct CapturedRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    bool operator==(const CapturedRecord&) const = default;
};

class CapturedRecords {
  public:
    explicit CapturedRecords(spdlog::logger& target);
    ~CapturedRecords();
    CapturedRecords(const CapturedRecords&) = delete;
    CapturedRecords& operator=(const CapturedRecords&) = delete;

    std::vector<CapturedRecord> records() const;

  private:
    class Sink;
    spdlog::logger& target_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarn_wick::testing
