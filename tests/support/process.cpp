/*
 * Runs a program with fork and execv and collects its output through two pipes. The parent reads
 * both pipes in one poll loop, so that the child cannot block on a full one while the other is
 * being read. The loop ends when both pipes have closed or the deadline has passed; then the child
 * is reaped and its status translated.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tarn_wick::testing {

namespace {
void drain(int fd, std::string& into, bool& open) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file and a read error both mark the stream as finished.
    if (n > 0)
        into.append(buffer, static_cast<std::size_t>(n));
    else
        open = false;
}
}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory, int timeout_seconds) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The pointers refer to the caller's strings, which outlive the call. execv takes non-const
    // pointers but does not change the text.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so only the three standard streams pass to the
        // program; the original pipe ends close at exec.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // 126 reports a directory that cannot be entered, 127 a program that cannot be started.
        // _exit leaves the parent's buffered output and exit handlers alone.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    ProcessResult result;
    bool out_open = true, err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and reports no events for them, so a finished stream
        // does not wake the loop again.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // After a timeout or an interrupting signal the deadline is checked again above.
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        if (fds[0].revents) drain(out[0], result.out, out_open);
        if (fds[1].revents) drain(err[0], result.err, err_open);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed at the deadline gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace tarn_wick::testing
