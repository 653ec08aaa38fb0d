// Cost of the RTU codec per frame: the CRC, cutting and decoding requests, encoding a response.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "modbus/crc16.hpp"
#include "modbus/rtu_framer.hpp"
#include "modbus/rtu_request.hpp"
#include "modbus/rtu_response.hpp"

namespace {
using namespace tarn_wick::modbus;
using Bytes = std::vector<std::uint8_t>;

Bytes with_crc(Bytes body) {
    append_crc(body);
    return body;
}

// A 0x10 write of 0x7B = 123 registers, whose byte count 0xF6 is 246 = 2 * 123. With 7 bytes
// before the values and 2 of CRC the frame is 255 bytes long.
Bytes largest_write() {
    Bytes body{0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6};
    for (int i = 0; i < 2 * 123; ++i) body.push_back(static_cast<std::uint8_t>(i));
    return with_crc(std::move(body));
}

void BM_Crc16(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(crc16(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 6 bytes are a read request without its CRC, 254 the longest RTU frame of 256 without its own.
BENCHMARK(BM_Crc16)->Arg(6)->Arg(254);

// `frame` must be one whole request with a right CRC, since what next_frame() returns is
// dereferenced unchecked. One framer serves the whole run, and each pass takes out the frame it
// fed in.
void frame_and_decode(benchmark::State& state, const Bytes& frame) {
    RtuFramer framer;
    for (auto _ : state) {
        framer.feed(frame);
        auto cut = framer.next_frame();
        benchmark::DoNotOptimize(decode_request(*cut));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_FrameAndDecodeReadHolding(benchmark::State& state) {
    frame_and_decode(state, with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}));
}
BENCHMARK(BM_FrameAndDecodeReadHolding);

void BM_FrameAndDecodeWriteMultiple123(benchmark::State& state) {
    frame_and_decode(state, largest_write());
}
BENCHMARK(BM_FrameAndDecodeWriteMultiple123);

// The outcome is built before the loop, so only the encoding is timed: 125 registers give 250
// value bytes.
void BM_EncodeReadResponse125(benchmark::State& state) {
    const Outcome outcome = ReadHoldingResponse{std::vector<std::uint16_t>(125, 0xA55A)};
    for (auto _ : state) benchmark::DoNotOptimize(encode_response(1, 0x03, outcome));
}
BENCHMARK(BM_EncodeReadResponse125);
}  // namespace

BENCHMARK_MAIN();
