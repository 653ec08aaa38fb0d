#include "service/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace tarn_wick {

std::function<void()> systemd_reporter(std::function<std::string()> status) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return {};
    return [status = std::move(status), ready = false]() mutable {
        const std::string state = (ready ? "" : "READY=1\n") + ("STATUS=" + status());
        ready = true;
        // A status that does not arrive is no reason to disturb the service.
        ::sd_notify(0, state.c_str());
    };
}

}  // namespace tarn_wick
