#pragma once
// Why bytes that came in on a serial line were given up.

namespace tarn_wick::modbus {

enum class DropReason {
    Damaged,      // a frame damaged on the wire: its CRC is wrong
    Noise,        // too few bytes, or too many, for any frame to begin there
    Incomplete,   // a piece of a frame, given up after the abandon silence
    NotARequest,  // a whole frame with a right CRC but no request's length: an answer, another
                  // slave's or our own heard back
    Echo,         // our own answer heard back as a request would be (a 0x06 answer is byte for byte
                  // its request), on a line whose `echo` is not set
};

}  // namespace tarn_wick::modbus
