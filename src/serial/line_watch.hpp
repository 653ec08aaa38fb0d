#pragma once
// What an operator can learn of one serial line's traffic: its counters, a Trace record of every
// frame received and sent, a Debug record of every run of bytes the framer discards and of every
// echo that did not come back as sent. Records that the filter drops are never formatted.

#include <cstdint>
#include <span>
#include <string>

#include "gateway/endpoint_counters.hpp"
#include "modbus/rtu_framer.hpp"

namespace tarn_wick {

class LineWatch {
  public:
    LineWatch(const std::string& name, EndpointCounters& counters)
        : name_(name), counters_(counters) {}

    void received(std::span<const std::uint8_t> request);
    void sent(std::span<const std::uint8_t> answer);
    // A request that gets no answer, as the line's settings ask: for another unit, a broadcast.
    void not_answered();
    void discarded(std::span<const std::uint8_t> run, modbus::Discard why);
    // What came back of an answer on a line that hears itself.
    void echoed(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> heard);

  private:
    const std::string& name_;
    EndpointCounters& counters_;
};

}  // namespace tarn_wick
