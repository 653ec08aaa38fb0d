#pragma once
// Cuts the byte stream of a serial line into Modbus RTU request frames with a right CRC. Pure:
// the caller feeds the bytes as they come and says when the line has been silent.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tarn_wick::modbus {

enum class Silence {
    InterFrame,  // the end of a transmission: delimits frames whose function has no known length
    Abandon,     // long enough to give up whatever is still incomplete
};

// Why a run of bytes was given up, as its first byte was: it began a frame whose CRC is wrong,
// a piece of a frame that the line's silence abandoned, or nothing a frame can begin with.
enum class Discard { crc, framing, noise };

// Told of each run of bytes given up; the bytes are valid during the call only.
using DiscardSink = std::function<void(std::span<const std::uint8_t> run, Discard why)>;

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
    Discard discarded_why_ = Discard::noise;
    std::vector<std::uint8_t> pending_;
    std::deque<std::vector<std::uint8_t>> ready_;
};

}  // namespace tarn_wick::modbus
