#pragma once
// A second slave on a shared line: it answers 0x03 reads for its unit, register N holding
// 0x2000 + N, and 0x10 writes with the usual answer (their address and quantity; it keeps no
// values). Like a slave's framer it finds its requests by their CRC among whatever else the line
// carries, the other slaves' answers included.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarn_wick::harness {

class BusSlave {
  public:
    // Throws std::runtime_error when `path` cannot be opened.
    BusSlave(const std::string& path, std::uint8_t unit);
    ~BusSlave();
    BusSlave(const BusSlave&) = delete;
    BusSlave& operator=(const BusSlave&) = delete;

  private:
    void serve(const std::stop_token& stop);
    void answer_requests_in(std::vector<std::uint8_t>& heard);
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& heard, std::size_t at,
                                     std::size_t length) const;

    int fd_;
    std::uint8_t unit_;
    std::jthread thread_;
};

}  // namespace tarn_wick::harness
