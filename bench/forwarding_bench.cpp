// What one forwarded request costs: a worker thread and a new TCP connection to the device.
#include <benchmark/benchmark.h>

#include "gateway/forwarding_service.hpp"
#include "sim_device/tcp_device.hpp"
#include "upstream/operations.hpp"

namespace {

using namespace tarn_wick;

void UpstreamReadOneRegister(benchmark::State& state) {
    sim::TcpDevice device;
    for (auto _ : state) benchmark::DoNotOptimize(upstream_read_holding(device.host(), 0, 1));
}
BENCHMARK(UpstreamReadOneRegister)->UseRealTime();

// One device and one configuration for every run: like CONFIG, the cell is filled only once.
const ConfigCell& upstream_config() {
    static sim::TcpDevice device;
    static ConfigCell config;
    config.offer({ModbusTCPClient{"tcp", device.host(), 0, 255}, {}, {}});
    return config;
}

void ForwardedRead(benchmark::State& state) {
    const ForwardingService service(1, upstream_config());
    const auto quantity = static_cast<std::uint16_t>(state.range(0));
    for (auto _ : state) {
        const auto outcome = service.call({1, modbus::ReadHoldingRequest{0, quantity}});
        if (!std::holds_alternative<modbus::ReadHoldingResponse>(outcome))
            state.SkipWithError("the request failed");
    }
}
BENCHMARK(ForwardedRead)->Arg(1)->Arg(125)->UseRealTime();

// The same read of input registers, forwarded as its PDU and answered with the device's own:
// a line's `functions` cost nothing beside the codes decoded.
void ForwardedPassThroughRead(benchmark::State& state) {
    const ForwardingService service(
        {1, OtherUnits::answer, nullptr, default_functions | FunctionSet(1 << 4)},
        upstream_config());
    const auto quantity = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state) {
        const auto outcome = service.call({1, modbus::OtherRequest{0x04, {0, 0, 0, quantity}}});
        if (!std::holds_alternative<modbus::PassedAnswer>(outcome))
            state.SkipWithError("the request failed");
    }
}
BENCHMARK(ForwardedPassThroughRead)->Arg(1)->Arg(125)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
