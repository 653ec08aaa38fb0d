/*
 * Forks a program with its output on two pipes, and lets a reader thread gather both streams into
 * strings that callers wait on. The mutex guards the strings and the closed flag; the condition
 * variable is notified after each read. The pid and status have no lock, so signalling and reaping
 * belong to one thread.
 */
#include "harness/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarn_wick::harness {

namespace {
// An exit code of 3 stays 3, while a process ended by SIGKILL (9) gives 128 + 9 = 137, as a shell
// reports it.
int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, since a child forked from a program with several threads should not
    // allocate memory before it calls exec.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_ = ::fork();
    // dup2 leaves its copies open across exec, while the close-on-exec originals go. execvp
    // returns only on failure, and the child then ends with 127, which wait_exit reports.
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("fork failed");
    }
    // The parent's write ends are closed by now; otherwise the reader would never see the end of
    // the output.
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
}

ChildProcess::~ChildProcess() {
    if (running()) {
        signal(SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    reader_.join();
}

void ChildProcess::collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&out_, &err_};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can show in revents without POLLIN, so any event leads to a read, whose 0
            // marks the end.
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ChildProcess::wait_for(const Readiness& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // ready runs with the mutex held, so it must not call out() or err(). It is asked again
    // because the wait also ends when the output closes, perhaps without the text.
    return changed_.wait_for(lock, timeout, [&] { return ready(out_, err_) || output_closed_; }) &&
           ready(out_, err_);
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout,
                                int count) {
    return wait_for(
        [&](const std::string& out, const std::string&) { return count_of(out, text) >= count; },
        timeout);
}

void ChildProcess::signal(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (status_ < 0) ::kill(pid_, signal);
}

bool ChildProcess::running() {
    if (status_ >= 0) return false;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return true;
    status_ = exit_status(wait_status);
    return false;
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // The output closes when the process ends (unless it handed it to a child of its own).
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return output_closed_; });
    }
    if (running()) {
        signal(SIGKILL);
        int wait_status = 0;
        ::waitpid(pid_, &wait_status, 0);
        status_ = exit_status(wait_status);
    }
    return status_;
}

int count_of(const std::string& haystack, const std::string& text) {
    int count = 0;
    // Moving on by one place counts overlaps: "aa" occurs twice in "aaa".
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++count;
    return count;
}

}  // namespace tarn_wick::harness
