/*
 * Checks the logging layer from the flags that choose a level down to the bytes that reach a
 * descriptor. The first tests look at the process-wide targets, whose filter init_logging changes,
 * so the one that expects silence must run before any call to it. The later ones give a logger of
 * their own a RecordSink on a pipe or a pseudo-terminal and compare what comes out at the other
 * end. Reading there goes on until the writing side is closed, so each test closes it first or
 * reads in a separate thread.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/record_sink.hpp"

namespace tarn_wick {
namespace {

// A logger whose records go through the real sink into a pipe that the test reads back.
class PipeLog {
  public:
    explicit PipeLog(const std::string& target) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        log_ = std::make_unique<spdlog::logger>(target, std::make_shared<RecordSink>(fds_[1]));
        // A new spdlog logger starts at info, which would drop the debug and trace records.
        log_->set_level(spdlog::level::trace);
    }
    ~PipeLog() {
        ::close(fds_[0]);
        // -1 marks a writer already closed. Closing its old number again could hit a descriptor
        // opened since.
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    spdlog::logger& log() { return *log_; }
    int read_end() const { return fds_[0]; }
    // Log nothing after this call: the sink still holds the old descriptor number.
    void close_writer() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Everything written so far; ends the writing side.
    std::string text() {
        // With the write end open, read_all would wait forever. As nothing is read until now, the
        // records must fit into the pipe's buffer, or the logger itself would block.
        close_writer();
        return read_all(fds_[0]);
    }
    static std::string read_all(int fd) {
        std::string all;
        char buffer[4096];
        // End of file (0) and an error (-1) both end the loop, and what was read so far is kept.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

  private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<spdlog::logger> log_;
};

// Runs first in this file: nothing may be written before the facility is installed.
TEST(Logging, TargetsAreSilentBeforeInit) {
    // Critical is the highest level a record can have, so refusing it means refusing them all.
    for (auto* log : {&logs::main(), &logs::config(), &logs::registers()})
        EXPECT_FALSE(log->should_log(spdlog::level::critical)) << log->name();
}

TEST(Logging, OneFilterForEveryTarget) {
    init_logging(LogLevel::Warn);
    for (auto* log :
         {&logs::main(), &logs::config(), &logs::registers(), spdlog::default_logger_raw()}) {
        EXPECT_TRUE(log->should_log(spdlog::level::warn)) << log->name();
        EXPECT_FALSE(log->should_log(spdlog::level::info)) << log->name();
    }
}

TEST(Logging, LevelFromFlags) {
    struct Case {
        // Kept as int so that a failure prints numbers; std::uint8_t would be streamed as a
        // character.
        int verbose, quiet;
        LogLevel level;
    };
    // The flags offset each other, starting from Error: 2 v and 1 q leave one step up, Warn, and
    // 255 of both leave Error. The result stops at Trace above and Off below.
    for (const Case c :
         {Case{0, 0, LogLevel::Error}, Case{1, 0, LogLevel::Warn}, Case{2, 0, LogLevel::Info},
          Case{3, 0, LogLevel::Debug}, Case{4, 0, LogLevel::Trace}, Case{8, 0, LogLevel::Trace},
          Case{255, 0, LogLevel::Trace}, Case{0, 1, LogLevel::Off}, Case{0, 255, LogLevel::Off},
          Case{255, 255, LogLevel::Error}, Case{2, 1, LogLevel::Warn}})
        EXPECT_EQ(level_from_flags(static_cast<std::uint8_t>(c.verbose),
                                   static_cast<std::uint8_t>(c.quiet)),
                  c.level)
            << c.verbose << " v, " << c.quiet << " q";
}

TEST(Logging, RecordLineForEachLevel) {
    PipeLog pipe("tarn_wick");
    pipe.log().error("Bad thing");
    pipe.log().warn("Odd thing");
    pipe.log().info("Checking client info!");
    pipe.log().debug("detail {}", 7);
    pipe.log().trace("step");
    EXPECT_EQ(pipe.text(),
              "[ERROR tarn_wick] Bad thing\n"
              "[WARN  tarn_wick] Odd thing\n"
              "[INFO  tarn_wick] Checking client info!\n"
              "[DEBUG tarn_wick] detail 7\n"
              "[TRACE tarn_wick] step\n");
}

TEST(Logging, EmptyTargetAndContinuationLines) {
    // Without a target the separating space goes too, but the level keeps its padding to five
    // characters.
    PipeLog untargeted("");
    untargeted.log().info("no target");
    EXPECT_EQ(untargeted.text(), "[INFO ] no target\n");

    PipeLog config("tarn_wick::config");
    config.log().error("Unable to load data from \n[client]\nhost = 1\n");
    EXPECT_EQ(config.text(),
              "[ERROR tarn_wick::config] Unable to load data from \n"
              "    [client]\n"
              "    host = 1\n"
              "    \n");
}

TEST(Logging, ColourOnlyOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode turns off output processing, which would otherwise make the newline arrive as
    // "\r\n".
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    {
        spdlog::logger log("tarn_wick", std::make_shared<RecordSink>(slave));
        log.error("on a terminal");
    }
    ::close(slave);
    const std::string line = PipeLog::read_all(master);  // ends with EIO once the slave is gone
    ::close(master);
    EXPECT_EQ(line,
              "\x1b[90m[\x1b[0m\x1b[31mERROR\x1b[0m tarn_wick\x1b[90m]\x1b[0m on a terminal\n");
}

TEST(Logging, LinesOfConcurrentThreadsStayWhole) {
    PipeLog pipe("tarn_wick");
    const std::string message(10000, 'x');  // larger than what a pipe writes atomically
    std::string received;
    // Must read while the others write: 800 messages of 10,000 bytes are far more than a pipe
    // holds, and the writers would block for good.
    std::thread reader([&] { received = PipeLog::read_all(pipe.read_end()); });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) pipe.log().error(message);
        });
    for (auto& writer : writers) writer.join();
    // After the writers are done, and before reader.join(), since the reader returns only at end
    // of file.
    pipe.close_writer();
    reader.join();

    std::istringstream lines(received);
    int whole = 0, broken = 0;
    for (std::string line; std::getline(lines, line);)
        ++(line == "[ERROR tarn_wick] " + message ? whole : broken);
    EXPECT_EQ(whole, 800);
    EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace tarn_wick
