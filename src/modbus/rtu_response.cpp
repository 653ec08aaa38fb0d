/*
 * Encodes an outcome in three steps: a writer starts the frame with the unit address, a visitor
 * appends the PDU for the outcome's type, and finish puts the CRC last, once the bytes it covers
 * are complete.
 */
#include "modbus/rtu_response.hpp"

#include "modbus/crc16.hpp"

namespace tarn_wick::modbus {

namespace {
class FrameWriter {
  public:
    explicit FrameWriter(std::uint8_t unit) { bytes_.push_back(unit); }
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void word(std::uint16_t value) {
        byte(static_cast<std::uint8_t>(value >> 8));
        byte(static_cast<std::uint8_t>(value & 0xFF));
    }
    // Moves the buffer out, so it can be called only on a writer that is given up.
    std::vector<std::uint8_t> finish() && {
        append_crc(bytes_);
        return std::move(bytes_);
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct PduOf {
    FrameWriter& out;
    // Read for exceptions alone; the other outcomes fix their function code or carry it in their
    // PDU.
    std::uint8_t function;

    void operator()(const ReadHoldingResponse& response) const {
        out.byte(function::read_holding_registers);
        // The count must fit one byte: 125 registers give 250, but 128 would wrap to 0.
        out.byte(static_cast<std::uint8_t>(2 * response.values.size()));
        for (std::uint16_t value : response.values) out.word(value);
    }
    void operator()(const WriteSingleResponse& response) const {
        out.byte(function::write_single_register);
        out.word(response.address);
        out.word(response.value);
    }
    void operator()(const WriteMultipleResponse& response) const {
        out.byte(function::write_multiple_registers);
        out.word(response.address);
        out.word(response.quantity);
    }
    void operator()(const PassedAnswer& answer) const {
        for (std::uint8_t value : answer.pdu) out.byte(value);
    }
    void operator()(ExceptionCode code) const {
        // An exception to 0x03 goes out as 0x83.
        out.byte(static_cast<std::uint8_t>(function | 0x80));
        out.byte(static_cast<std::uint8_t>(code));
    }
    void operator()(NoAnswer) const {}  // never encoded: see encode_response
};
}  // namespace

std::vector<std::uint8_t> encode_response(std::uint8_t unit, std::uint8_t function,
                                          const Outcome& outcome) {
    // Without this return the frame would hold a unit address and a CRC with no PDU between them.
    if (std::holds_alternative<NoAnswer>(outcome)) return {};
    FrameWriter out(unit);
    std::visit(PduOf{out, function}, outcome);
    return std::move(out).finish();
}

}  // namespace tarn_wick::modbus
