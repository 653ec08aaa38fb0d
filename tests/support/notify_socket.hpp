#pragma once
// The socket systemd listens on for a Type=notify service: each datagram is one notification.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn_wick::testing {

class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next notification, if one comes within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    // Notifications until one holds `text` or `timeout` has passed: that one, or nothing.
    std::optional<std::string> receive_holding(const std::string& text,
                                               std::chrono::milliseconds timeout);

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int fd_;
};

}  // namespace tarn_wick::testing
