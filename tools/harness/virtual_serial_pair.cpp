#include "harness/virtual_serial_pair.hpp"

#include <signal.h>

#include <stdexcept>

namespace tarn_wick::harness {

VirtualSerialPair::VirtualSerialPair(const std::filesystem::path& directory,
                                     const std::string& name)
    : gateway_(directory / (name + "-gateway")), master_(directory / (name + "-master")) {
    const auto side = [](const std::filesystem::path& link) {
        return "pty,raw,echo=0,link=" + link.string();
    };
    socat_ = std::make_unique<ChildProcess>(
        "socat", std::vector<std::string>{"-d", "-d", side(gateway_), side(master_)});
    if (!socat_->wait_for(
            [](const std::string&, const std::string& err) {
                return err.find("starting data transfer loop") != std::string::npos;
            },
            std::chrono::seconds(10)))
        throw std::runtime_error("socat did not link two pseudo-terminals: " + socat_->err());
}

void VirtualSerialPair::unplug() {
    socat_->signal(SIGTERM);
    socat_->wait_exit(std::chrono::seconds(10));
}

}  // namespace tarn_wick::harness
