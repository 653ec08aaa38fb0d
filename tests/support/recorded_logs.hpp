#pragma once
// The records of the target "tarn_wick::logger", kept while an instance lives.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_wick::testing {

class RecordedLogs {
  public:
    // Lets every record down to info through and keeps each one as "<level> <message>".
    RecordedLogs();
    ~RecordedLogs();
    RecordedLogs(const RecordedLogs&) = delete;
    RecordedLogs& operator=(const RecordedLogs&) = delete;

    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarn_wick::testing
