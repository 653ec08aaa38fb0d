#pragma once
// How long a Modbus RTU request frame is, read from its first bytes: the public function codes
// have a fixed length or carry a byte count; every other code is delimited by line silence alone.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn_wick::modbus {

struct RequestLength {
    enum class Kind {
        NeedMore,  // the bytes that tell the length have not all arrived yet
        Known,     // the whole frame, unit address and CRC included, is `bytes` long
        Unknown,   // a function code whose length only the end of transmission tells
    };
    Kind kind = Kind::NeedMore;
    std::size_t bytes = 0;
    bool operator==(const RequestLength&) const = default;
};

// `head` starts at the unit address of a frame and may be shorter or longer than the frame.
RequestLength request_length(std::span<const std::uint8_t> head);

}  // namespace tarn_wick::modbus
