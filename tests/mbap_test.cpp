// The Modbus TCP codec against tables of frames: the requests of the Modbus documents' examples
// in their MBAP header, and their answers, right and with each checked field wrong.
#include "modbus/mbap.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/hex_bytes.hpp"

namespace tarn_wick::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Request = std::variant<ReadHoldingRequest, WriteSingleRequest, WriteMultipleRequest>;
// A normal answer stands for the values it carries (none for a write).
using Verdict =
    std::expected<std::variant<std::vector<std::uint16_t>, DeviceException>, AnswerFault>;

using tarn_wick::testing::hex;

// Visiting the variant picks the request_pdu overload for the request it holds, so the tables can
// mix the three kinds.
Bytes frame_of(const Request& request, std::uint16_t transaction, std::uint8_t unit) {
    return std::visit(
        [&](const auto& body) { return mbap_frame(transaction, unit, request_pdu(body)); },
        request);
}

// Runs an answer through the steps a caller would take: the request's own PDU is built again, the
// answer is checked against it, and values are taken out last. `pdu` is hex text that starts at
// the function code, without the header.
Verdict verdict_on(const Request& request, const std::string& pdu) {
    const Bytes bytes = hex(pdu);
    const Bytes asked = std::visit([](const auto& body) { return request_pdu(body); }, request);
    const auto checked = check_answer(asked, bytes);
    if (!checked) return std::unexpected(checked.error());
    if (const auto* refused = std::get_if<DeviceException>(&*checked)) return *refused;
    // register_values is reached only for an answer that passed the check, so its byte count and
    // size already agree with the request. A write gives an empty list, the same as a read of no
    // registers.
    if (std::holds_alternative<ReadHoldingRequest>(request)) return register_values(bytes);
    return std::vector<std::uint16_t>{};
}

const Request read_three = ReadHoldingRequest{0x006B, 3};
const Request write_one = WriteSingleRequest{0x0001, 0x0003};
// Two registers, so the PDU carries quantity 2 and byte count 4.
const Request write_two = WriteMultipleRequest{0x0001, {0x000A, 0x0102}};

TEST(MbapRequest, IsTheHeaderWithItsLengthThenThePdu) {
    // The length field counts the unit byte and the PDU. For write_two that is 1 + 1 (function) +
    // 2 (address) + 2 (quantity) + 1 (byte count) + 4 (values) = 11, or 0B.
    const struct {
        Request request;
        std::uint16_t transaction;
        std::uint8_t unit;
        std::string frame;
    } cases[] = {
        {read_three, 0x1234, 0x11, "12 34 00 00 00 06 11 03 00 6B 00 03"},
        {write_one, 0xFFFF, 0xFF, "FF FF 00 00 00 06 FF 06 00 01 00 03"},
        {write_two, 0x0000, 0x00, "00 00 00 00 00 0B 00 10 00 01 00 02 04 00 0A 01 02"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_of(c.request, c.transaction, c.unit), hex(c.frame)) << c.frame;

    // The largest write fills the largest frame the length field allows but one byte.
    const Bytes largest =
        frame_of(WriteMultipleRequest{0, std::vector<std::uint16_t>(123, 0xBEEF)}, 1, 1);
    // 123 registers take 246 bytes, which with the 6 bytes before them make a PDU of 252. The 7
    // header bytes bring the frame to 259, and the unit byte brings the length field to 253, or 00
    // FD.
    EXPECT_EQ(largest.size(), 259u);
    EXPECT_EQ(Bytes(largest.begin() + 4, largest.begin() + 6), hex("00 FD"));
}

TEST(MbapAnswerHeader, GivesThePduSizeOnlyForItsOwnTransactionAndUnit) {
    const struct {
        std::string header;
        // The PDU size is the length field less the unit byte: 6 gives 5, and FE (254) gives 253,
        // the largest allowed. Lengths 0 and 1 leave no room for a function code. 01 06 is refused
        // as 262, which a check of the low byte alone would take for 6.
        std::expected<std::size_t, AnswerFault> verdict;
    } cases[] = {
        {"12 34 00 00 00 06 11", 5},
        {"12 34 00 00 00 02 11", 1},
        {"12 34 00 00 00 FE 11", 253},
        {"12 35 00 00 00 06 11", std::unexpected(AnswerFault::transaction)},
        {"34 12 00 00 00 06 11", std::unexpected(AnswerFault::transaction)},
        {"00 01 00 00 00 06 11", std::unexpected(AnswerFault::transaction)},
        {"12 34 00 01 00 06 11", std::unexpected(AnswerFault::protocol)},
        {"12 34 01 00 00 06 11", std::unexpected(AnswerFault::protocol)},
        {"12 34 00 00 00 00 11", std::unexpected(AnswerFault::length)},
        {"12 34 00 00 00 01 11", std::unexpected(AnswerFault::length)},
        {"12 34 00 00 00 FF 11", std::unexpected(AnswerFault::length)},
        {"12 34 00 00 01 06 11", std::unexpected(AnswerFault::length)},
        {"12 34 00 00 00 06 12", std::unexpected(AnswerFault::unit)},
        {"12 34 00 00 00 06 FF", std::unexpected(AnswerFault::unit)},
    };
    for (const auto& c : cases) {
        const Bytes header = hex(c.header);
        // Turning a vector into a span of fixed size is not checked at run time, so each row must
        // spell out exactly the seven header bytes.
        EXPECT_EQ(check_answer_header(std::span<const std::uint8_t, mbap_header_size>(header),
                                      0x1234, 0x11),
                  c.verdict)
            << c.header;
    }
}

TEST(MbapAnswer, IsTakenOnlyWhenItIsTheRequestsOwnOrItsException) {
    // These three wrap a row's outcome into the full Verdict type, so that the table can state
    // values, an exception code or a fault side by side.
    const auto values = [](std::vector<std::uint16_t> read) { return Verdict(std::move(read)); };
    const auto exception = [](std::uint8_t code) { return Verdict(DeviceException{code}); };
    const auto fault = [](AnswerFault why) { return Verdict(std::unexpected(why)); };
    // An exception answer carries the request's function code with the top bit set: 03 becomes 83,
    // 06 becomes 86 and 10 becomes 90. The rows also fix which fault wins. An empty answer is a
    // wrong function, and a byte count that fits its own data but not the three registers asked
    // for is byte_count, while the right count with too few or too many bytes after it is size.
    const struct {
        Request request;
        std::string pdu;
        Verdict verdict;
    } cases[] = {
        // Right answers and exceptions, any exception byte included.
        {read_three, "03 06 02 2B 00 00 00 64", values({0x022B, 0, 0x64})},
        {ReadHoldingRequest{0, 0}, "03 00", values({})},
        {write_one, "06 00 01 00 03", values({})},
        {write_two, "10 00 01 00 02", values({})},
        {read_three, "83 02", exception(0x02)},
        {write_one, "86 0B", exception(0x0B)},
        {write_two, "90 00", exception(0x00)},
        {write_two, "90 FF", exception(0xFF)},
        // Another function, or its exception.
        {read_three, "04 06 02 2B 00 00 00 64", fault(AnswerFault::function)},
        {read_three, "84 02", fault(AnswerFault::function)},
        {read_three, "06 00 01 00 03", fault(AnswerFault::function)},
        {write_one, "10 00 01 00 03", fault(AnswerFault::function)},
        {write_two, "06 00 01 00 02", fault(AnswerFault::function)},
        {read_three, "", fault(AnswerFault::function)},
        // An exception without its byte, or with more.
        {read_three, "83", fault(AnswerFault::size)},
        {write_one, "86 02 00", fault(AnswerFault::size)},
        // A read's byte count, and the bytes that follow it.
        {read_three, "03 04 02 2B 00 00", fault(AnswerFault::byte_count)},
        {read_three, "03 08 02 2B 00 00 00 64 00 00", fault(AnswerFault::byte_count)},
        {read_three, "03 06 02 2B 00 00 00", fault(AnswerFault::size)},
        {read_three, "03 06 02 2B 00 00 00 64 00", fault(AnswerFault::size)},
        {read_three, "03", fault(AnswerFault::size)},
        // A write's echo: its own address and value, or address and quantity, and nothing more.
        {write_one, "06 00 02 00 03", fault(AnswerFault::echo)},
        {write_one, "06 00 01 00 04", fault(AnswerFault::echo)},
        {write_one, "06 01 00 00 03", fault(AnswerFault::echo)},
        {write_two, "10 00 02 00 02", fault(AnswerFault::echo)},
        {write_two, "10 00 01 00 03", fault(AnswerFault::echo)},
        {write_two, "10 00 01 00 02 00", fault(AnswerFault::size)},
        {write_one, "06 00 01 00", fault(AnswerFault::size)},
    };
    // The message names the request by its function code, the first byte of its PDU, turned into
    // an int so that it prints as a number.
    for (const auto& c : cases)
        EXPECT_EQ(verdict_on(c.request, c.pdu), c.verdict)
            << "answer " << c.pdu << " to function "
            << std::visit([](const auto& body) { return int(request_pdu(body)[0]); }, c.request);
}

// Every other code, checked by the fields its request tells or by the header's length alone.
TEST(MbapAnswer, OfAnyCodeIsCheckedByWhatItsRequestTells) {
    // check_answer itself hands out no values, so one NormalAnswer serves for each accepted row,
    // whatever its data.
    const auto normal = std::expected<CheckedAnswer, AnswerFault>(NormalAnswer{});
    const auto exception = [](std::uint8_t code) {
        return std::expected<CheckedAnswer, AnswerFault>(DeviceException{code});
    };
    const auto fault = [](AnswerFault why) {
        return std::expected<CheckedAnswer, AnswerFault>(std::unexpected(why));
    };
    // Bits are rounded up to whole bytes: 0x13 is 19 coils and needs 3 bytes, 8 coils need 1, and
    // 0x16 is 22 inputs and needs 3. For code 17 the read quantity counts, not the write: 6
    // registers make 0C, and the row answering 06, the size of the 3 registers written, is
    // refused.
    const struct {
        // Written as raw PDU bytes, because most of these codes have no request type among the
        // three in the Request variant.
        std::string request;
        // How much is echoed depends on the code. For 05 and 16 the answer is the whole request,
        // but for 0F it is just the first five bytes, function, address and quantity, so a sixth
        // byte is already a size fault.
        std::string answer;
        // For a code whose request does not tell the answer's length, such as 41 or 2B, a normal
        // answer of any length here is accepted. The function code and the two-byte form of an
        // exception are still checked: 42 is refused as function, and a lone C1 as size.
        std::expected<CheckedAnswer, AnswerFault> verdict;
    } cases[] = {
        // Coils and discrete inputs: one byte per eight, the last one partly used.
        {"01 00 13 00 13", "01 03 CD 6B 05", normal},
        {"01 00 13 00 08", "01 01 CD", normal},
        {"01 00 13 00 13", "01 02 CD 6B", fault(AnswerFault::byte_count)},
        {"01 00 13 00 13", "01 03 CD 6B", fault(AnswerFault::size)},
        {"02 00 C4 00 16", "02 03 AC DB 35", normal},
        {"02 00 C4 00 16", "02 04 AC DB 35 00", fault(AnswerFault::byte_count)},
        {"02 00 C4 00 16", "02", fault(AnswerFault::size)},
        // Input registers, and the read of a combined read and write.
        {"04 00 08 00 01", "04 02 00 0A", normal},
        {"04 00 08 00 01", "04 04 00 0A 00 0B", fault(AnswerFault::byte_count)},
        {"17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
         "17 0C 00 FE 0A CD 00 01 00 03 00 0D 00 FF", normal},
        {"17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", "17 06 00 FF 00 FF 00 FF",
         fault(AnswerFault::byte_count)},
        // Coil writes and the mask write echo their request.
        {"05 00 AC FF 00", "05 00 AC FF 00", normal},
        {"05 00 AC FF 00", "05 00 AC 00 00", fault(AnswerFault::echo)},
        {"0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A", normal},
        {"0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A 02", fault(AnswerFault::size)},
        {"0F 00 13 00 0A 02 CD 01", "0F 00 14 00 0A", fault(AnswerFault::echo)},
        {"16 00 04 00 F2 00 25", "16 00 04 00 F2 00 25", normal},
        {"16 00 04 00 F2 00 25", "16 00 04 00 F2 00 24", fault(AnswerFault::echo)},
        {"16 00 04 00 F2 00 25", "16 00 04 00 F2", fault(AnswerFault::size)},
        // Device identification, vendor codes and the rest: whatever length the header gave.
        {"2B 0E 01 00", "2B 0E 01 01 00 00 01 00 03 61 62 63", normal},
        {"41", "41", normal},
        {"41 01 02", "41 AA BB CC DD", normal},
        {"08 00 00 12 34", "08 00 00 12 34", normal},
        // Exceptions and other functions, as for every code.
        {"41 01", "C1 01", exception(0x01)},
        {"2B 0E 01 00", "AB 02", exception(0x02)},
        {"41 01", "C1", fault(AnswerFault::size)},
        {"41 01", "42 01", fault(AnswerFault::function)},
        {"04 00 08 00 01", "03 02 00 0A", fault(AnswerFault::function)},
        {"04 00 08 00 01", "", fault(AnswerFault::function)},
    };
    // Calls check_answer directly, not through verdict_on, which accepts only typed requests and
    // would go on to extract register values.
    for (const auto& c : cases)
        EXPECT_EQ(check_answer(hex(c.request), hex(c.answer)), c.verdict)
            << "answer " << c.answer << " to " << c.request;
}

}  // namespace
}  // namespace tarn_wick::modbus
