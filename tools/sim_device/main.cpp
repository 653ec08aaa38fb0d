// tarn-wick-sim-device: a simulated Modbus TCP device for trying the gateway without hardware.
// Holding register 0 counts seconds, 1 holds the seconds of the current minute and 2 a slow
// sawtooth; every other register keeps what was last written to it. With --delay-ms, every answer
// leaves that long after its request, as from a slow device.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "sim_device/tcp_device.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) {
    stop_requested = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarn-wick-sim-device [--address ADDRESS] [--port PORT] [--delay-ms MS]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    long port = 5502;
    long delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--address")
            address = argv[++i];
        else if (arg == "--port")
            port = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--delay-ms")
            delay_ms = std::strtol(argv[++i], nullptr, 10);
        else
            return usage();
    }
    if (port < 0 || port > 65535 || delay_ms < 0 || delay_ms > 3600000) return usage();
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        tarn_wick::sim::TcpDevice device(address, static_cast<std::uint16_t>(port));
        device.answer_after(std::chrono::milliseconds(delay_ms));
        std::printf("simulated Modbus TCP device listening on %s\n", device.host().c_str());
        std::fflush(stdout);
        for (std::uint16_t seconds = 0; !stop_requested; ++seconds) {
            device.set_register(0, seconds);
            device.set_register(1, seconds % 60);
            device.set_register(2, static_cast<std::uint16_t>((seconds % 100) * 100));
            for (int tick = 0; tick < 10 && !stop_requested; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarn-wick-sim-device: %s\n", e.what());
        return 1;
    }
    return 0;
}
