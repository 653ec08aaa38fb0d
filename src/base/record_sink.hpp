#pragma once
// The sink behind every log target: one line per record, in the process's own line form, written
// to a file descriptor with one write so that lines of different threads never mix.

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace tarn_wick {

class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Colours the level name and the brackets only when `fd` is a terminal. Does not own `fd`.
    explicit RecordSink(int fd);

  protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

  private:
    int fd_;
    bool colour_;
};

}  // namespace tarn_wick
