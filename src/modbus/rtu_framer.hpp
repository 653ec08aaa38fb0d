#pragma once
// Cuts the byte stream of a serial line into Modbus RTU request frames with a right CRC. Pure:
// the caller feeds the bytes as they come and says when the line has been silent.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "modbus/drop_reason.hpp"

namespace tarn_wick::modbus {

enum class Silence {
    InterFrame,  // the end of a transmission: delimits frames whose function has no known length
    Abandon,     // long enough to give up whatever is still incomplete
};

// Told of each run of bytes given up, with the reason for its first byte; the bytes are valid
// during the call only.
using DiscardSink = std::function<void(std::span<const std::uint8_t> run, DropReason reason)>;

class RtuFramer {
  public:
    explicit RtuFramer(DiscardSink on_discard = {}) : on_discard_(std::move(on_discard)) {}

    // A frame of known length is ready as soon as its last byte is fed.
    void feed(std::span<const std::uint8_t> bytes);
    void on_silence(Silence silence);

    // The oldest frame ready (unit address to CRC), if any.
    std::optional<std::vector<std::uint8_t>> next_frame();

    // True while bytes wait for more bytes or for a silence.
    bool holds_partial() const { return !pending_.empty(); }

  private:
    void cut(std::optional<Silence> silence);
    void end_discarded_run();

    DiscardSink on_discard_;
    std::vector<std::uint8_t> discarded_;  // the run being dropped, not yet reported
    DropReason discarded_reason_ = DropReason::Damaged;
    std::vector<std::uint8_t> pending_;
    std::deque<std::vector<std::uint8_t>> ready_;
};

}  // namespace tarn_wick::modbus
