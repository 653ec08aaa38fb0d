// The RTU codec against frames whose CRC was computed by an independent implementation (the
// first two are the examples of the Modbus documents), fed as a serial line delivers them.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "modbus/crc16.hpp"
#include "modbus/limits.hpp"
#include "modbus/request_length.hpp"
#include "modbus/rtu_framer.hpp"
#include "modbus/rtu_request.hpp"
#include "modbus/rtu_response.hpp"
#include "modbus/rtu_silence.hpp"
#include "support/hex_bytes.hpp"

namespace tarn_wick::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

using tarn_wick::testing::hex;

// Takes the first sequence by value, so the append works on a copy: the caller's bytes stay as
// they were, and joining a sequence to itself would not insert a vector into itself.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a frame from address, function and data by adding the two CRC bytes at the end. The body
// must not carry a CRC yet, or the new one is computed over the old one as well.
Bytes with_crc(Bytes body) {
    append_crc(body);
    return body;
}

// Calls next_frame() until it returns nothing, so the result holds the frames in delivery order
// and the framer has no complete frame left to hand out. Comparing the whole list catches an extra
// frame as well as a missing one.
std::vector<Bytes> drain(RtuFramer& framer) {
    std::vector<Bytes> frames;
    while (auto frame = framer.next_frame()) frames.push_back(std::move(*frame));
    return frames;
}

// Whole frames, CRC included. Several tests feed these without any silence and expect delivery, so
// a request belongs here only if its length follows from its own bytes; one with a function code
// such as 0x41 would break them.
const std::vector<std::string> published_requests = {
    "01 03 00 00 00 0A C5 CD",
    "11 03 00 6B 00 03 76 87",
    "11 06 00 01 00 03 9A 9B",
    "11 10 00 01 00 02 04 00 0A 01 02 C6 F0",
    "11 01 00 13 00 25 0E 84",
    "11 02 00 C4 00 16 BA A9",
    "11 04 00 08 00 01 B2 98",
    "11 05 00 AC FF 00 4E 8B",
    "11 0F 00 13 00 0A 02 CD 01 BF 0B",
    "11 11 CD EC",
    "11 16 00 04 00 F2 00 25 66 E2",
    "11 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF 4B 54",
    "01 2B 0E 01 00 70 77",
    "00 03 00 00 00 01 85 DB",
    "01 03 FF FF 00 01 84 2E",
};

// Slave answers, exceptions among them, which are run through the CRC check only. They stay apart
// from the requests because the framer cuts by request lengths: an answer to 0x10 has no byte
// count where a request has one.
const std::vector<std::string> published_responses = {
    "01 03 04 12 34 AB CD 00 20",
    "11 06 00 01 00 03 9A 9B",
    "11 10 00 01 00 02 12 98",
    "01 83 01 80 F0",
    "01 86 02 C3 A1",
    "01 90 04 4D C3",
    "11 84 01 83 05",
};

TEST(Crc16, AgreesWithPublishedFramesAndCatchesOneFlippedBit) {
    auto all = published_requests;
    all.insert(all.end(), published_responses.begin(), published_responses.end());
    for (const auto& text : all) {
        Bytes frame = hex(text);
        EXPECT_TRUE(crc_matches(frame)) << text;
        // Recomputing the CRC over all but the last two bytes must give back the same frame, which
        // pins the byte order of the appended CRC as well as its value.
        EXPECT_EQ(with_crc(Bytes(frame.begin(), frame.end() - 2)), frame) << text;
        // Flips one bit of the function code and leaves the CRC alone. A CRC detects every
        // single-bit error, so the check has to fail for each frame, whatever its length.
        frame[1] ^= 0x04;
        EXPECT_FALSE(crc_matches(frame)) << text;
    }
}

// The expected length is that of the whole frame, address and CRC included. With a byte count it
// is header plus count plus 2: 0x10 with count 04 gives 7 + 4 + 2 = 13, 0x14 with count 0E gives 3
// + 14 + 2 = 19, and 0x17 with count 06 gives 11 + 6 + 2 = 19. A head that stops just before its
// count must ask for more, and 0x2B is decided by the byte after it.
TEST(RequestLength, FromFunctionCodeAndByteCount) {
    using Kind = RequestLength::Kind;
    const struct {
        std::string head;
        RequestLength expected;
    } cases[] = {
        {"", {Kind::NeedMore}},
        {"01", {Kind::NeedMore}},
        {"01 01", {Kind::Known, 8}},
        {"01 02", {Kind::Known, 8}},
        {"01 03", {Kind::Known, 8}},
        {"01 04", {Kind::Known, 8}},
        {"01 05", {Kind::Known, 8}},
        {"01 06", {Kind::Known, 8}},
        {"01 07", {Kind::Known, 4}},
        {"01 08", {Kind::Known, 8}},
        {"01 0B", {Kind::Known, 4}},
        {"01 0C", {Kind::Known, 4}},
        {"01 0F 00 13 00 0A", {Kind::NeedMore}},
        {"01 0F 00 13 00 0A 02", {Kind::Known, 11}},
        {"01 10 00 01 00 02", {Kind::NeedMore}},
        {"01 10 00 01 00 02 04", {Kind::Known, 13}},
        {"01 10 00 01 00 7B F6", {Kind::Known, 255}},
        {"01 11", {Kind::Known, 4}},
        {"01 14", {Kind::NeedMore}},
        {"01 14 0E", {Kind::Known, 19}},
        {"01 15 0D", {Kind::Known, 18}},
        {"01 16", {Kind::Known, 10}},
        {"01 17 00 03 00 06 00 0E 00 03", {Kind::NeedMore}},
        {"01 17 00 03 00 06 00 0E 00 03 06", {Kind::Known, 19}},
        {"01 18", {Kind::Known, 6}},
        {"01 2B", {Kind::NeedMore}},
        {"01 2B 0E", {Kind::Known, 7}},
        {"01 2B 0D", {Kind::Unknown}},
        {"01 00", {Kind::Unknown}},
        {"01 09", {Kind::Unknown}},
        {"01 41", {Kind::Unknown}},
        {"01 83", {Kind::Unknown}},
    };
    for (const auto& c : cases) EXPECT_EQ(request_length(hex(c.head)), c.expected) << c.head;
}

TEST(RtuSilence, ThreeAndAHalfCharactersWithTheFastLineFloor) {
    using std::chrono::microseconds;
    // A character counts as 11 bits, so 3.5 of them are 38.5 bits: at 9600 baud 4010.4
    // microseconds, cut to 4010. At 38400 baud the sum would be about 1002, so the floor of 1750
    // applies.
    EXPECT_EQ(inter_frame_silence(9600), microseconds{4010});
    EXPECT_EQ(inter_frame_silence(19200), microseconds{2005});
    EXPECT_EQ(inter_frame_silence(38400), microseconds{1750});
    // Baud rate 0 must not reach a division; it yields the floor here and a wire time of zero
    // below.
    EXPECT_EQ(inter_frame_silence(0), microseconds{1750});
    // Four inter-frame silences at 9600 baud are only about 16 ms, so the 250 ms minimum wins. At
    // 300 baud one silence is already about 128 ms, and four of them exceed that minimum.
    EXPECT_EQ(abandon_silence(9600), microseconds{250'000});
    EXPECT_EQ(abandon_silence(300), 4 * inter_frame_silence(300));
    // Eight characters of 11 bits are 88 bits, which take 4583.3 microseconds at 19200 baud; the
    // fraction is dropped.
    EXPECT_EQ(time_on_wire(8, 19200), microseconds{4583});
    EXPECT_EQ(time_on_wire(8, 0), microseconds{0});
}

TEST(RtuFramer, DeliversEachPublishedRequestWhenItsLastByteArrives) {
    for (const auto& text : published_requests) {
        const Bytes frame = hex(text);
        RtuFramer framer;
        // Stops one byte short of the end and asks after each byte, so a frame handed out early
        // fails at the exact position. No silence is signalled at all: the length read from the
        // request and the CRC have to suffice.
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
            framer.feed({&frame[i], 1});
            ASSERT_FALSE(framer.next_frame()) << text << " after byte " << i;
        }
        framer.feed({&frame.back(), 1});
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame}) << text;
        EXPECT_FALSE(framer.holds_partial());
    }
}

// No silence separates the requests, so each cut depends on the length computed for the request
// before it; one wrong length would shift those that follow. The four bytes at the end must
// survive the draining and be completed by the next chunk.
TEST(RtuFramer, CutsConcatenatedRequestsAndKeepsTheRest) {
    Bytes stream;
    std::vector<Bytes> frames;
    for (const auto& text : published_requests) {
        frames.push_back(hex(text));
        stream = concat(stream, frames.back());
    }
    const Bytes next = hex("01 03 00 00");
    RtuFramer framer;
    framer.feed(concat(stream, next));
    EXPECT_EQ(drain(framer), frames);
    EXPECT_TRUE(framer.holds_partial());
    framer.feed(hex("00 0A C5 CD"));
    EXPECT_EQ(drain(framer), std::vector<Bytes>{hex("01 03 00 00 00 0A C5 CD")});
}

TEST(RtuFramer, FrameSplitAcrossChunksSurvivesAdapterGaps) {
    const Bytes frame = hex("11 10 00 01 00 02 04 00 0A 01 02 C6 F0");
    // Tries all 12 places where the 13 bytes can be split into two non-empty chunks, including
    // those ahead of the byte count, where the length is still unknown when the silence comes.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        RtuFramer framer;
        framer.feed({frame.data(), cut});
        // An adapter's gap is longer than the inter-frame silence; only a far longer one gives up.
        framer.on_silence(Silence::InterFrame);
        framer.feed({frame.data() + cut, frame.size() - cut});
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame}) << "cut at " << cut;
    }
}

// Whether a silence is needed depends on what the garbage looks like as a request. FF followed by
// the frame's 01 reads as an 8-byte request whose CRC fails at once, so the search moves on. After
// the wrong CRC of the third row, the next start is 03 00, a function without a known length, and
// only a silence can end that.
TEST(RtuFramer, FindsTheValidFrameBehindGarbageOrAWrongCrc) {
    const Bytes frame = hex("01 03 00 00 00 0A C5 CD");
    const struct {
        std::string garbage;
        std::optional<Silence> needed;  // the silence after which the frame is found
    } cases[] = {
        {"FF", std::nullopt},
        {"FF 03", std::nullopt},
        {"01 03 00 00 00 0A C5 CE", Silence::InterFrame},  // wrong CRC
        {"11 06 00 01 00 03 9A", Silence::InterFrame},     // a request cut short
        {"00 00 00", Silence::InterFrame},  // no known length: the transmission's end
        {"41 42 43", Silence::InterFrame},
        {"07 10 00 00 00 7B F6 00", Silence::Abandon},  // claims 255 bytes
    };
    for (const auto& c : cases) {
        RtuFramer framer;
        framer.feed(concat(hex(c.garbage), frame));
        // An empty optional compares unequal to any Silence, so rows that need none skip this
        // block. For the 255-byte claim (7 + 246 + 2) the shorter silence comes first, to show
        // that it does not release the frame.
        if (c.needed == Silence::Abandon) {
            framer.on_silence(Silence::InterFrame);
            EXPECT_FALSE(framer.next_frame()) << c.garbage;
        }
        if (c.needed) {
            EXPECT_FALSE(framer.next_frame()) << c.garbage;
            framer.on_silence(*c.needed);
        }
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame}) << c.garbage;
    }
}

TEST(RtuFramer, WrongCrcIsNeverDelivered) {
    for (const auto& text : published_requests) {
        Bytes frame = hex(text);
        // Damages only the CRC, so the length still fits and the frame is rejected on its checksum
        // alone. Both silences follow, shorter one first, because the bytes left after the
        // rejected start may themselves look like an unfinished request.
        frame.back() ^= 0x01;
        RtuFramer framer;
        framer.feed(frame);
        framer.on_silence(Silence::InterFrame);
        framer.on_silence(Silence::Abandon);
        EXPECT_TRUE(drain(framer).empty()) << text;
        EXPECT_FALSE(framer.holds_partial()) << text;
    }
}

TEST(RtuFramer, UnknownFunctionIsDelimitedBySilence) {
    // The function codes here give no length: 0x2B counts as unknown because 0D follows it instead
    // of 0E, and 05 09 with its CRC is a frame of just four bytes.
    const Bytes frames[] = {with_crc(hex("01 41 DE AD BE EF")), with_crc(hex("01 2B 0D 00 01 02")),
                            with_crc(hex("05 09")), with_crc(hex("01 C1 00"))};
    for (const auto& frame : frames) {
        RtuFramer framer;
        framer.feed(frame);
        // All bytes are in and the CRC already fits, yet nothing may come out: without a known
        // length, more bytes could still belong to the frame.
        EXPECT_FALSE(framer.next_frame());
        framer.on_silence(Silence::InterFrame);
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame});
        EXPECT_FALSE(framer.holds_partial());
    }
    RtuFramer framer;
    Bytes damaged = with_crc(hex("01 41 DE AD BE EF"));
    // Changes a data byte (AD becomes 52) and keeps the CRC, so the silence marks an end but the
    // check fails and the bytes are dropped.
    damaged[3] ^= 0xFF;
    framer.feed(damaged);
    framer.on_silence(Silence::InterFrame);
    framer.on_silence(Silence::Abandon);
    EXPECT_TRUE(drain(framer).empty());
    EXPECT_FALSE(framer.holds_partial());
}

TEST(RtuFramer, PartialFrameIsKeptThroughGapsAndDroppedAfterALongSilence) {
    const Bytes frame = hex("11 06 00 01 00 03 9A 9B");
    RtuFramer framer;
    // Eight bytes of a request that announces 7 + 4 + 2 = 13. The first silence must keep them,
    // the second must clear them, so that the frame fed afterwards is not taken for the missing
    // rest.
    framer.feed(hex("01 10 00 01 00 02 04 00"));
    framer.on_silence(Silence::InterFrame);
    EXPECT_TRUE(framer.holds_partial());
    framer.on_silence(Silence::Abandon);
    EXPECT_FALSE(framer.holds_partial());
    framer.feed(frame);
    EXPECT_EQ(drain(framer), std::vector<Bytes>{frame});
}

TEST(RtuFramer, FindsAFrameAtTheEndOfALongNoise) {
    const Bytes frame = hex("01 03 00 00 00 0A C5 CD");
    RtuFramer framer;
    // One chunk eight times as long as the longest frame: feed() has to accept more than a frame's
    // worth at once and still keep the bytes that come after the noise.
    framer.feed(Bytes(8 * max_rtu_frame, 0x41));
    framer.feed(frame);
    framer.on_silence(Silence::InterFrame);
    EXPECT_EQ(drain(framer), std::vector<Bytes>{frame});
    EXPECT_FALSE(framer.holds_partial());
}

// A run's reason is its first byte's: the candidate frame that byte began, whose CRC is wrong
// (damaged), or too few bytes for any frame (noise).
TEST(RtuFramer, ReportsEachDiscardedRunOnceWithItsBytesAndWhy) {
    const Bytes frame = hex("01 03 00 00 00 0A C5 CD");
    using Run = std::pair<Bytes, DropReason>;
    // Three bytes are noise because the shortest frame has four; five could be a frame of unknown
    // function ended by the silence, so they count as damaged. In the last row the run starts at
    // FF 01, whose 8-byte candidate has a wrong CRC, and the bytes behind it join that run instead
    // of being reported separately.
    const struct {
        std::string before;             // fed ahead of the frame
        std::vector<Silence> silences;  // then, before the frame
        std::vector<Run> runs;
    } cases[] = {
        {"", {}, {}},
        {"FF", {}, {{hex("FF"), DropReason::Damaged}}},  // FF 01 begins a read of coils
        {"01 03 00 00 00 0A C5 CE",
         {Silence::InterFrame},
         {{hex("01 03 00 00 00 0A C5 CE"), DropReason::Damaged}}},
        {"41 42 43", {Silence::InterFrame}, {{hex("41 42 43"), DropReason::Noise}}},
        {"41 42 43 44 45", {Silence::InterFrame}, {{hex("41 42 43 44 45"), DropReason::Damaged}}},
        {"01 10 00 01 00 02 04 00",
         {Silence::InterFrame, Silence::Abandon},
         {{hex("01 10 00 01 00 02 04 00"), DropReason::Incomplete}}},
        {"FF 01 03 00 00 00 0A C5 CE 00 00",
         {Silence::InterFrame},
         {{hex("FF 01 03 00 00 00 0A C5 CE 00 00"), DropReason::Damaged}}},
    };
    for (const auto& c : cases) {
        // Declared before the framer, since the callback holds a reference to it and must not
        // outlive it. The callback copies the bytes because a span owns nothing and the list is
        // compared only after the framer has moved on.
        std::vector<Run> runs;
        RtuFramer framer([&](std::span<const std::uint8_t> run, DropReason reason) {
            runs.emplace_back(Bytes(run.begin(), run.end()), reason);
        });
        framer.feed(hex(c.before));
        for (const Silence silence : c.silences) framer.on_silence(silence);
        framer.feed(frame);
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame}) << c.before;
        EXPECT_EQ(runs, c.runs) << c.before;
    }
}

TEST(RtuFramer, ReportsEndlessNoiseInPiecesOfTheLongestFrame) {
    std::vector<std::size_t> runs;
    RtuFramer framer(
        [&](std::span<const std::uint8_t> run, DropReason) { runs.push_back(run.size()); });
    // With a longest frame of 256 bytes this is 600 bytes of noise, expected as 256, 256 and 88.
    // The sum also shows that no byte of the valid frame behind it is counted as noise.
    framer.feed(Bytes(2 * max_rtu_frame + 88, 0x41));
    framer.feed(hex("01 03 00 00 00 0A C5 CD"));
    framer.on_silence(Silence::InterFrame);
    EXPECT_EQ(drain(framer).size(), 1u);
    EXPECT_EQ(runs, (std::vector<std::size_t>{max_rtu_frame, max_rtu_frame, 88}));
}

// Another slave's answer on a shared bus is a whole frame, but no request: a 0x10 answer reads as
// a 0x10 request whose byte count is its CRC's low byte (0x85: 142 bytes), a 0x17 answer as one
// too short to tell its length. It ends at the silence behind it, or where a request follows it
// at once; the request behind it is taken as soon as its last byte is in.
TEST(RtuFramer, AWholeFrameThatIsNoRequestEndsAtTheSilenceOrTheRequestBehindIt) {
    const Bytes frame = hex("01 03 00 00 00 0A C5 CD");
    // Read as a request, 0x85 is a byte count of 133, hence 7 + 133 + 2 = 142 bytes. Its own CRC
    // fits after eight, which is what marks it as a whole frame.
    const Bytes write_answer = hex("02 10 14 50 00 03 85 DA");
    // The row with FF ahead of the answer expects two runs: a whole frame is reported on its own
    // and not merged into the damaged bytes before it. The last two rows have no fitting CRC at
    // their end, so they keep the reasons Damaged and Incomplete.
    const struct {
        Bytes before;
        std::vector<Silence> silences;  // then, before the frame
        std::vector<std::pair<Bytes, DropReason>> runs;
    } cases[] = {
        {write_answer, {Silence::InterFrame}, {{write_answer, DropReason::NotARequest}}},
        {write_answer, {}, {{write_answer, DropReason::NotARequest}}},
        {with_crc(hex("02 17 02 12 34")),
         {Silence::InterFrame},
         {{with_crc(hex("02 17 02 12 34")), DropReason::NotARequest}}},
        {concat(hex("FF"), write_answer),
         {Silence::InterFrame},
         {{hex("FF"), DropReason::Damaged}, {write_answer, DropReason::NotARequest}}},
        {hex("01 03 00 00 00 0A C5 CE"),
         {Silence::InterFrame},
         {{hex("01 03 00 00 00 0A C5 CE"), DropReason::Damaged}}},
        {hex("01 10 00 01 00 02 04 00"),
         {Silence::InterFrame, Silence::Abandon},
         {{hex("01 10 00 01 00 02 04 00"), DropReason::Incomplete}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Bytes, DropReason>> runs;
        RtuFramer framer([&](std::span<const std::uint8_t> run, DropReason reason) {
            runs.emplace_back(Bytes(run.begin(), run.end()), reason);
        });
        framer.feed(c.before);
        for (const Silence silence : c.silences) framer.on_silence(silence);
        framer.feed(frame);
        EXPECT_EQ(drain(framer), std::vector<Bytes>{frame}) << ::testing::PrintToString(c.before);
        EXPECT_EQ(runs, c.runs) << ::testing::PrintToString(c.before);
        EXPECT_FALSE(framer.holds_partial());
    }
    // Only bytes that end with their own CRC are a whole frame: the gaps of a request that comes
    // in pieces behind the answer are waited through.
    RtuFramer framer;
    // At the silence the buffer ends in 01 03 00, which is no CRC of what precedes it, so the
    // framer has to go on holding bytes until the other five complete the request.
    framer.feed(concat(write_answer, hex("01 03 00")));
    framer.on_silence(Silence::InterFrame);
    EXPECT_TRUE(framer.holds_partial());
    framer.feed(hex("00 00 0A C5 CD"));
    EXPECT_EQ(drain(framer), std::vector<Bytes>{frame});
}

// The header is written out for 123 registers (7B) and 246 data bytes (F6), so max_write_registers
// must equal 123 for it to match the loop. The frame has 7 + 246 + 2 = 255 bytes. Register i holds
// 0x1000 + i, and i stays below 256, so it fits the low byte.
Bytes largest_write_frame() {
    Bytes body = hex("01 10 00 00 00 7B F6");
    for (std::uint16_t i = 0; i < max_write_registers; ++i)
        body = concat(body, {0x10, static_cast<std::uint8_t>(i)});
    return with_crc(body);
}

TEST(DecodeRequest, IntoTheSharedRequestTypes) {
    std::vector<std::uint16_t> largest_values;
    // The same values that largest_write_frame() puts on the wire as 10 and i; the two loops must
    // change together.
    for (std::uint16_t i = 0; i < max_write_registers; ++i) largest_values.push_back(0x1000 | i);
    // Expected units are decimal, so 17 is the address byte 0x11. Registers arrive high byte
    // first: 00 0A becomes 0x000A. Functions without a type of their own keep their raw data,
    // without function code and CRC, so 11 11 leaves an empty list.
    const struct {
        Bytes frame;
        Request expected;
    } cases[] = {
        {hex("01 03 00 00 00 0A C5 CD"), {1, ReadHoldingRequest{0, 10}}},
        {hex("11 03 00 6B 00 03 76 87"), {17, ReadHoldingRequest{0x6B, 3}}},
        {hex("01 03 FF FF 00 01 84 2E"), {1, ReadHoldingRequest{0xFFFF, 1}}},
        {hex("00 03 00 00 00 01 85 DB"), {0, ReadHoldingRequest{0, 1}}},
        {with_crc(hex("01 03 00 00 00 7D")), {1, ReadHoldingRequest{0, 125}}},
        {hex("11 06 00 01 00 03 9A 9B"), {17, WriteSingleRequest{1, 3}}},
        {hex("11 10 00 01 00 02 04 00 0A 01 02 C6 F0"),
         {17, WriteMultipleRequest{1, {0x000A, 0x0102}}}},
        {largest_write_frame(), {1, WriteMultipleRequest{0, largest_values}}},
        {hex("11 04 00 08 00 01 B2 98"), {17, OtherRequest{0x04, {0x00, 0x08, 0x00, 0x01}}}},
        {hex("11 11 CD EC"), {17, OtherRequest{0x11, {}}}},
        {hex("01 2B 0E 01 00 70 77"), {1, OtherRequest{0x2B, {0x0E, 0x01, 0x00}}}},
    };
    for (const auto& c : cases) {
        RtuFramer framer;
        framer.feed(c.frame);
        auto frame = framer.next_frame();
        // Has to be an ASSERT: going on with an empty optional would dereference nothing in the
        // next line.
        ASSERT_TRUE(frame);
        EXPECT_EQ(decode_request(*frame), c.expected);
    }
}

// Each frame is sound as a frame, with a fitting CRC and a length that agrees with its byte count,
// so the framer delivers it and the decoder has to find the contradiction. In the first row count
// 02 gives 7 + 2 + 2 = 11 bytes, but two registers need four data bytes.
TEST(DecodeRequest, SelfContradictingPduBecomesAnInvalidRequestForIllegalDataValue) {
    const Bytes frames[] = {
        with_crc(hex("11 10 00 01 00 02 02 00 0A")),        // byte count not twice the quantity
        with_crc(hex("11 10 00 01 00 01 04 00 0A 01 02")),  // the same, the other way
        with_crc(hex("11 10 00 01 00 00 00")),              // no register
        with_crc(hex("11 03 00 01 00 00")),                 // no register
        with_crc(hex("11 03 00 01 00 7E")),                 // 126 registers
        with_crc(concat(hex("11 10 00 01 00 7C F8"), Bytes(248, 0))),  // 124 registers
    };
    for (const auto& frame : frames) {
        RtuFramer framer;
        framer.feed(frame);
        auto delivered = framer.next_frame();
        ASSERT_TRUE(delivered);
        // The rejected request keeps its function code, because the exception answer needs it:
        // 0x10 goes back as 0x90 and 0x03 as 0x83, each followed by exception code 3.
        const Request expected{0x11, InvalidRequest{frame[1], ExceptionCode::IllegalDataValue}};
        EXPECT_EQ(decode_request(*delivered), expected);
        EXPECT_EQ(function_code(expected.body), frame[1]);
        EXPECT_EQ(encode_response(0x11, frame[1], ExceptionCode::IllegalDataValue),
                  with_crc(Bytes{0x11, static_cast<std::uint8_t>(frame[1] | 0x80), 0x03}));
    }
}

TEST(EncodeResponse, MatchesPublishedFrames) {
    // An outcome is either a response or an exception code. Two registers give the byte count 04
    // and go out high byte first; an exception sets the top bit of the function, so 0x06 becomes
    // 86, and carries one code byte.
    const struct {
        std::uint8_t unit;
        std::uint8_t function;
        Outcome outcome;
        std::string expected;
    } cases[] = {
        {1, 0x03, ReadHoldingResponse{{0x1234, 0xABCD}}, "01 03 04 12 34 AB CD 00 20"},
        {17, 0x06, WriteSingleResponse{1, 3}, "11 06 00 01 00 03 9A 9B"},
        {17, 0x10, WriteMultipleResponse{1, 2}, "11 10 00 01 00 02 12 98"},
        {1, 0x03, ExceptionCode::IllegalFunction, "01 83 01 80 F0"},
        {1, 0x06, ExceptionCode::IllegalDataAddress, "01 86 02 C3 A1"},
        {1, 0x10, ExceptionCode::ServerDeviceFailure, "01 90 04 4D C3"},
        {17, 0x04, ExceptionCode::IllegalFunction, "11 84 01 83 05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_response(c.unit, c.function, c.outcome), hex(c.expected));
}

TEST(EncodeResponse, LargestReadResponseFillsAWholeFrame) {
    std::vector<std::uint16_t> values(max_read_registers);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::uint16_t>(0xA500 + i);
    const Bytes frame = encode_response(7, 0x03, ReadHoldingResponse{values});
    // 125 registers make 3 + 250 + 2 = 255 bytes. One byte of the 256 stays unused, since a
    // further register would need two. The ASSERT also guards the indexing below.
    ASSERT_EQ(frame.size(), max_rtu_frame - 1);
    EXPECT_EQ(frame[2], 250);
    EXPECT_EQ(frame[3], 0xA5);
    // The last data byte, at 3 + 249: the low byte of 0xA500 + 124, which is 0xA57C. It shows that
    // the final register is neither lost nor overwritten by the CRC.
    EXPECT_EQ(frame[252], 124);
    EXPECT_TRUE(crc_matches(frame));
}

}  // namespace
}  // namespace tarn_wick::modbus
