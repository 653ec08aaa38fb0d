// tarn-wick-rtu-master: a Modbus RTU master that sends one request on a serial line and prints
// the answer, to try the gateway by hand or from a script.

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tarn-wick-rtu-master [--baud BAUD] DEVICE UNIT COMMAND ARGUMENTS\n"
                 "  read ADDRESS COUNT           0x03 Read Holding Registers\n"
                 "  write ADDRESS VALUE          0x06 Write Single Register\n"
                 "  write-many ADDRESS VALUE...  0x10 Write Multiple Registers\n"
                 "The line runs 8N1; the answer waits at most 5 seconds.\n");
    return 2;
}

// A decimal number within [0, max], or -1.
long number(const char* text, long max) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) return -1;
    return value;
}

int failed(const std::string& what) {
    std::printf("%s: %s\n", what.c_str(), modbus_strerror(errno));
    return 1;
}

int run(modbus_t* ctx, const std::string& command, const std::vector<long>& args) {
    if (command == "read" && args.size() == 2) {
        std::vector<std::uint16_t> values(static_cast<std::size_t>(args[1]));
        const std::string what =
            "read " + std::to_string(args[1]) + " from " + std::to_string(args[0]);
        if (modbus_read_registers(ctx, args[0], args[1], values.data()) < 0) return failed(what);
        std::printf("%s:", what.c_str());
        for (auto value : values) std::printf(" %u", value);
        std::printf("\n");
        return 0;
    }
    if (command == "write" && args.size() == 2) {
        const std::string what =
            "write " + std::to_string(args[1]) + " to " + std::to_string(args[0]);
        if (modbus_write_register(ctx, args[0], static_cast<std::uint16_t>(args[1])) < 0)
            return failed(what);
        std::printf("%s: done\n", what.c_str());
        return 0;
    }
    if (command == "write-many" && args.size() >= 2) {
        const std::vector<std::uint16_t> values(args.begin() + 1, args.end());
        const std::string what =
            "write " + std::to_string(values.size()) + " from " + std::to_string(args[0]);
        if (modbus_write_registers(ctx, args[0], static_cast<int>(values.size()), values.data()) <
            0)
            return failed(what);
        std::printf("%s: done\n", what.c_str());
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    long baud = 19200;
    if (argc > 2 && std::string(argv[1]) == "--baud") {
        baud = number(argv[2], 4000000);
        first = 3;
    }
    if (argc - first < 3 || baud <= 0) return usage();
    const char* device = argv[first];
    const long unit = number(argv[first + 1], 255);
    const std::string command = argv[first + 2];
    std::vector<long> args;
    for (int i = first + 3; i < argc; ++i) {
        args.push_back(number(argv[i], 65535));
        if (args.back() < 0) return usage();
    }
    if (unit < 0) return usage();

    modbus_t* ctx = modbus_new_rtu(device, static_cast<int>(baud), 'N', 8, 1);
    if (ctx == nullptr) return failed("cannot use " + std::string(device));
    modbus_set_slave(ctx, static_cast<int>(unit));
    modbus_set_response_timeout(ctx, 5, 0);
    int status = 1;
    if (modbus_connect(ctx) == 0) {
        status = run(ctx, command, args);
        modbus_close(ctx);
    } else {
        failed("cannot open " + std::string(device));
    }
    modbus_free(ctx);
    return status;
}
