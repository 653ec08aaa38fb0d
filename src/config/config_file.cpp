#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config_limits.hpp"
#include "config/utf8.hpp"

namespace tarn_wick {

namespace {
std::unexpected<std::string> system_failure() {
    return std::unexpected(std::string(std::strerror(errno)));
}
}  // namespace

std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_failure();
    std::string text;
    char buffer[8192];
    // One byte beyond the limit tells the reader that the file is too large; reading stops there
    // (a device such as /dev/zero never ends).
    while (text.size() <= max_config_bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto failure = system_failure();
            ::close(fd);
            return failure;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > max_config_bytes) {
        text.resize(max_config_bytes + 1);
        return text;  // cut anywhere, maybe within a character: refused for its size alone
    }
    if (!is_valid_utf8(text)) return std::unexpected(std::string("file is not valid UTF-8 text"));
    return text;
}

}  // namespace tarn_wick
