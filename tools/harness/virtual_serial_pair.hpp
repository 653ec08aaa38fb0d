#pragma once
// Two pseudo-terminals linked by socat: what one side writes, the other reads, like the two ends
// of a serial cable. The gateway opens one side, an RTU master the other.

#include <filesystem>
#include <memory>
#include <string>

#include "harness/child_process.hpp"

namespace tarn_wick::harness {

class VirtualSerialPair {
  public:
    // Creates the links `directory`/`name`-gateway and `directory`/`name`-master. Throws when
    // socat does not come up.
    VirtualSerialPair(const std::filesystem::path& directory, const std::string& name);

    const std::filesystem::path& gateway_side() const { return gateway_; }
    const std::filesystem::path& master_side() const { return master_; }

    // Ends socat: both pseudo-terminals go away, as when a cable adapter is unplugged.
    void unplug();

  private:
    std::filesystem::path gateway_, master_;
    std::unique_ptr<ChildProcess> socat_;
};

}  // namespace tarn_wick::harness
