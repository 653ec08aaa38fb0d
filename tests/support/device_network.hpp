#pragma once
// Network namespaces of the test's own, so that a device can lose power as a real one does:
// the gateway runs in one namespace, the simulated device in another, linked by a veth pair with
// private test addresses. Taking the device's namespace and link away leaves every connection to
// it open with nobody at the other end, no FIN or RST ever coming back; powering on again brings
// a fresh device, with a fresh TCP stack, at the same address. Nothing outside these namespaces
// is touched, and everything is removed at the end. Needs root and `ip netns`.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/child_process.hpp"

namespace tarn_wick::testing {

class DeviceNetwork {
  public:
    // Why the namespaces cannot be made here, or nullopt when they can.
    static std::optional<std::string> unavailable();

    // Creates the gateway's namespace; the device is off. Throws std::runtime_error.
    DeviceNetwork();
    // Ends the device and removes every namespace and link made here.
    ~DeviceNetwork();
    DeviceNetwork(const DeviceNetwork&) = delete;
    DeviceNetwork& operator=(const DeviceNetwork&) = delete;

    // `program` run with `args` inside the gateway's namespace.
    std::unique_ptr<harness::ChildProcess> start_in_gateway_namespace(
        const std::string& program, std::vector<std::string> args) const;

    // The device's address as the configuration writes it.
    static std::string device_host();

    // A fresh device in a fresh namespace, linked to the gateway's; returns once it can be
    // reached from the gateway's namespace.
    void power_on();
    // Stops the device's program, returning once each of its threads has stopped: its TCP stack
    // still accepts and acknowledges, nothing answers.
    void freeze();
    // The device's side of the connections open to it: how many, and how many hold a request that
    // it has not read.
    struct Connections {
        int open = 0;
        int unread = 0;
    };
    Connections connections() const;
    // The link goes, then the device and its namespace, without a word to any peer.
    void power_off();
    // The device's program dies while linked (its stack resets the connections) and starts again.
    void crash_and_restart();

  private:
    void start_device();
    void wait_until_reachable() const;
    void remove_device_namespace();

    std::string gateway_namespace_;
    std::string device_namespace_;  // empty while the power is off
    int power_cycles_ = 0;
    std::unique_ptr<harness::ChildProcess> device_;
};

// Open file descriptors, sockets among them, and threads of process `pid`.
struct ProcessResources {
    int descriptors = 0;
    int sockets = 0;
    int threads = 0;
    bool operator==(const ProcessResources&) const = default;
};
ProcessResources process_resources(pid_t pid);

}  // namespace tarn_wick::testing
