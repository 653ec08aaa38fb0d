#include "modbus/request_length.hpp"

#include <optional>

namespace tarn_wick::modbus {

namespace {
using Kind = RequestLength::Kind;

// Unit address before the PDU, CRC after it.
constexpr std::size_t framing = 1 + 2;

RequestLength known(std::size_t pdu_bytes) {
    return {Kind::Known, framing + pdu_bytes};
}

// A PDU whose byte count sits at `count_at` (counted from the function code) and is followed by
// that many bytes.
RequestLength counted(std::span<const std::uint8_t> head, std::size_t count_at) {
    const std::size_t count_index = 1 + count_at;
    if (head.size() <= count_index) return {Kind::NeedMore};
    return known(count_at + 1 + head[count_index]);
}

// PDU lengths of the requests whose length is fixed (function code included).
std::optional<std::size_t> fixed_pdu_bytes(std::uint8_t function) {
    switch (function) {
        case 0x01:  // read coils
        case 0x02:  // read discrete inputs
        case 0x03:  // read holding registers
        case 0x04:  // read input registers
        case 0x05:  // write single coil
        case 0x06:  // write single register
        case 0x08:  // diagnostics: sub-function and one data word
            return 5;
        case 0x07:  // read exception status
        case 0x0B:  // get comm event counter
        case 0x0C:  // get comm event log
        case 0x11:  // report server id
            return 1;
        case 0x16:  // mask write register
            return 7;
        case 0x18:  // read FIFO queue
            return 3;
        default:
            return std::nullopt;
    }
}

constexpr std::uint8_t read_device_identification = 0x0E;
}  // namespace

RequestLength request_length(std::span<const std::uint8_t> head) {
    if (head.size() < 2) return {Kind::NeedMore};
    const std::uint8_t function = head[1];
    if (auto bytes = fixed_pdu_bytes(function)) return known(*bytes);
    switch (function) {
        case 0x0F:  // write multiple coils: address, quantity, byte count
        case 0x10:  // write multiple registers: address, quantity, byte count
            return counted(head, 5);
        case 0x14:  // read file record
        case 0x15:  // write file record
            return counted(head, 1);
        case 0x17:  // read/write multiple registers: two addresses and quantities, byte count
            return counted(head, 9);
        case 0x2B:  // encapsulated interface transport: only device identification has a length
            if (head.size() < 3) return {Kind::NeedMore};
            return head[2] == read_device_identification ? known(4) : RequestLength{Kind::Unknown};
        default:
            return {Kind::Unknown};
    }
}

}  // namespace tarn_wick::modbus
