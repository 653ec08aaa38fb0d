#pragma once
// A program run as a child process whose output is collected while it runs, so that a test or a
// benchmark can wait for the lines that tell it is ready. Ended by its pid, never by name.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn_wick::harness {

class ChildProcess {
  public:
    // Starts `program` (searched in PATH) with `args`; standard input is /dev/null. Throws when it
    // cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills the process if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until `ready(out, err)` holds or `timeout` has passed; returns whether it held.
    using Readiness = std::function<bool(const std::string& out, const std::string& err)>;
    bool wait_for(const Readiness& ready, std::chrono::milliseconds timeout);
    // Waits until standard output holds `text` at least `count` times.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout, int count = 1);

    // Sends `signal` to the process.
    void signal(int signal);
    // Waits for the end, killing the process after `timeout`; the exit status, or 128 + signal.
    int wait_exit(std::chrono::milliseconds timeout);
    // True until the process has ended and been reaped.
    bool running();

  private:
    void collect(int out_fd, int err_fd);

    pid_t pid_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool output_closed_ = false;
    std::thread reader_;
};

// Occurrences of `text` in `haystack`.
int count_of(const std::string& haystack, const std::string& text);

}  // namespace tarn_wick::harness
