#include "replication/replicator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "base/logging.hpp"
#include "base/worker_thread.hpp"
#include "replication/connection_text.hpp"
#include "replication/local_rows.hpp"
#include "replication/pg_failure.hpp"
#include "replication/retry_pause.hpp"
#include "replication/server_table.hpp"

namespace tarn_wick {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto refused_retry = 30s;
// How long an idle replication waits for the logger's next row before it looks again, for rows
// that another program may have stored.
constexpr auto idle_look = 1s;
// The longest wait for the end of the logger's pass whose rows are to go in one batch.
constexpr auto batch_wait = 1s;

struct Fault {
    enum class Kind {
        unreachable,  // the server could not be reached, went away, is busy or was too slow
        refused,      // the server refused the login or the statement
        local,        // the local database cannot be read
        replaced,     // the server holds rows that the local database does not have
        overlap,      // the server held some rows of a batch already: look again from its end
    };
    Kind kind;
    std::string message;
    // The server answered that it is starting up, shutting down or in recovery: it is there.
    bool server_there = false;
    // The server is there but has no slot free or its transaction met another: each try costs
    // it work, so the pause may grow to its longest.
    bool server_busy = false;
};

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// "5 min", "90 s", "1.5 s": a duration as the records say it.
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration >= 1min && duration % 1min == 0ms) return fmt::format("{} min", duration / 1min);
    if (duration % 1s == 0ms) return fmt::format("{} s", duration / 1s);
    return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

class Replicator {
  public:
    Replicator(const ReplicationSettings& settings, const LoggerStatus& logger,
               ReplicationStatus& status, std::stop_token stop)
        : settings_(settings),
          timings_(settings.timings),
          server_name_(masked_connection_text(settings.connection)),
          logger_(logger),
          status_(status),
          stop_(std::move(stop)),
          retry_(timings_.longest_pause, timings_.longest_pause_away) {}

    void run() {
        logs::replication().info("Replicating the rows of {} to {} as {}", settings_.filename,
                                 server_name_, settings_.gateway);
        while (!stop_.stop_requested()) {
            auto fault = step();
            if (!fault) continue;
            server_.reset();
            if (fault->kind == Fault::Kind::replaced) return stop(*fault);
            pause(after(*fault));
        }
    }

  private:
    // One batch: rows to send, a connection to send them on, sent.
    std::optional<Fault> step() {
        if (!local_) {
            auto opened = LocalRows::open(settings_.filename);
            if (!opened) return Fault{Fault::Kind::local, std::move(opened.error())};
            local_.emplace(std::move(*opened));
        }
        // A slot given up in turn is taken again only for rows to send.
        if (!server_ && server_last_ && count_waiting() == 0) {
            logger_.wait_for_more_than(logger_.rows_stored(), idle_look);
            return std::nullopt;
        }
        if (!server_)
            if (auto fault = open_server()) return fault;
        wait_for_batch();
        auto rows = local_->after(*server_last_, static_cast<int>(insert_batch_rows));
        if (!rows) return local_fault(std::move(rows.error()));
        if (!rows->empty())
            if (auto fault = send(*rows)) return fault;
        if (server_ && Clock::now() - opened_at_ >= timings_.turn) take_turns();
        return std::nullopt;
    }

    // While the server has no slot free, some box waits for one: this one gives its slot up, for
    // at least the time a batch takes to gather, since a box with rows always waiting would
    // otherwise take it back at once. Through a pool, or with slots to spare, the connection
    // stays: a box without one could not wait in the pool's queue through an outage.
    void take_turns() {
        opened_at_ = Clock::now();
        if (!server_slots_full(*server_)) return;
        server_.reset();
        pause(batch_wait);
    }

    std::optional<Fault> open_server() {
        auto server = PgConnection::connect(
            settings_.connection,
            {timings_.statement_limit,
             [this](std::chrono::milliseconds waited) { return server_waits(waited); }});
        if (!server) return server_fault(server.error());
        auto last = server_last_id(*server, settings_.gateway);
        if (!last) return server_fault(last.error());
        if (auto differs = check_same_rows(*server, *last)) return differs;
        server_.emplace(std::move(*server));
        opened_at_ = Clock::now();
        server_last_ = *last;
        retry_.server_seen();
        if (count_waiting() == 0) rows_flow(0);
        return std::nullopt;
    }

    // The server's last row for our name must be our local row of that id: otherwise its rows
    // are not ours, and sending ours after them would mix two databases under one name.
    std::optional<Fault> check_same_rows(PgConnection& server, std::int64_t last) {
        if (last == 0) return std::nullopt;
        auto row = local_->at(last);
        if (!row) return local_fault(std::move(row.error()));
        if (!*row)
            return Fault{Fault::Kind::replaced,
                         fmt::format("the server holds rows up to local id {} for \"{}\" and the "
                                     "local database {} has no row {}",
                                     last, settings_.gateway, settings_.filename, last)};
        auto holds = server_holds(server, settings_.gateway, **row);
        if (!holds) return server_fault(holds.error());
        if (!*holds)
            return Fault{Fault::Kind::replaced,
                         fmt::format("the server's row {} for \"{}\" differs from row {} of the "
                                     "local database {}",
                                     last, settings_.gateway, last, settings_.filename)};
        return std::nullopt;
    }

    // Rows go together once the logger's pass that stores them has ended, or at the latest a
    // second after: one commit for a pass, not one for each row.
    void wait_for_batch() {
        const std::uint64_t stored = logger_.rows_stored();
        const std::uint64_t waiting = count_waiting();
        if (waiting >= insert_batch_rows) return;
        if (waiting == 0) logger_.wait_for_more_than(stored, idle_look);
        logger_.wait_for_pass_end(batch_wait);
    }

    std::optional<Fault> send(const std::vector<LocalRow>& rows) {
        const std::uint64_t to_send = std::max<std::uint64_t>(status_.rows_waiting(), rows.size());
        auto inserted = insert_rows(*server_, settings_.gateway, rows);
        if (!inserted) return server_fault(inserted.error());
        server_last_ = rows.back().id;
        status_.replicated(static_cast<std::uint64_t>(*inserted));
        count_waiting();
        rows_flow(to_send);
        if (static_cast<std::size_t>(*inserted) != rows.size())
            return Fault{Fault::Kind::overlap, ""};
        return std::nullopt;
    }

    // The server takes rows, `to_send` of them waiting: every word of trouble goes.
    void rows_flow(std::uint64_t to_send) {
        if (away_ || !refusal_.empty())
            logs::replication().info("The server {} takes rows again; {} rows to send",
                                     server_name_, to_send);
        away_ = slow_ = server_seen_back_ = false;
        refusal_.clear();
        local_error_.clear();
        trouble_since_.reset();
        long_trouble_told_ = false;
        status_.held(nullptr);
    }

    // Called while the server keeps a login or a statement waiting: the rows waiting are
    // counted on, and a server that takes long is said to be slow.
    bool server_waits(std::chrono::milliseconds waited) {
        if (stop_.stop_requested()) return false;
        count_waiting();
        if (waited >= timings_.slow && !slow_) {
            slow_ = true;
            logs::replication().warn(
                "The server {} has not answered for {}; rows wait in the local database",
                server_name_, duration_text(timings_.slow));
            status_.held("server slow");
            trouble("the server is slow", Clock::now() - waited);
        }
        tell_long_trouble();
        return true;
    }

    // Reports the fault once, not at every try, and gives the pause before the next try.
    std::chrono::milliseconds after(const Fault& fault) {
        switch (fault.kind) {
            case Fault::Kind::unreachable:
                if (!away_)
                    logs::replication().warn("Cannot reach the server {}: {}; trying again",
                                             server_name_, fault.message);
                away_ = true;
                status_.held("server away");
                trouble(fault.message, Clock::now());
                // Seen back, if only starting: the first retry after that goes at once.
                if (fault.server_there && !server_seen_back_) retry_.server_seen();
                server_seen_back_ = fault.server_there;
                return fault.server_busy ? retry_.next() : retry_.next_while_away();
            case Fault::Kind::refused:
                if (refusal_ != fault.message)
                    logs::replication().error(
                        "Replication to {} refused: {}; trying again every {} s", server_name_,
                        fault.message, refused_retry.count());
                refusal_ = fault.message;
                status_.held("server refused");
                trouble(fault.message, Clock::now());
                return refused_retry;
            case Fault::Kind::local:
                if (local_error_ != fault.message)
                    logs::replication().warn("Cannot read the local database {}: {}",
                                             settings_.filename, fault.message);
                local_error_ = fault.message;
                status_.held("local database");
                trouble(fault.message, Clock::now());
                return retry_.next();
            case Fault::Kind::replaced:
            case Fault::Kind::overlap:
                break;
        }
        return 0ms;
    }

    // Something keeps the rows from the server since `since`, or since earlier.
    void trouble(std::string what, Clock::time_point since) {
        if (!trouble_since_) trouble_since_ = since;
        trouble_ = std::move(what);
        tell_long_trouble();
    }

    // One Error, which the service's level shows, once rows have been kept from the server long.
    void tell_long_trouble() {
        if (!trouble_since_ || long_trouble_told_ ||
            Clock::now() - *trouble_since_ < timings_.long_outage)
            return;
        long_trouble_told_ = true;
        logs::replication().error(
            "Replication to {} has sent no rows for {}: {}; {} rows wait in the local database",
            server_name_, duration_text(timings_.long_outage), trouble_, status_.rows_waiting());
    }

    void stop(const Fault& fault) {
        status_.held("replaced");
        logs::replication().error(
            "Replication stopped: {}. The local database was replaced, or another box replicates "
            "as \"{}\": give this box a new replicate_as to send its rows under that name",
            fault.message, settings_.gateway);
    }

    // Keeps the count of waiting rows fresh while no row can be sent.
    void pause(std::chrono::milliseconds pause) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        for (const auto end = Clock::now() + pause; Clock::now() < end;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            woken.wait_for(lock, stop_, std::min<std::chrono::milliseconds>(left, 1s),
                           [] { return false; });
            if (stop_.stop_requested()) return;
            if (local_) count_waiting();
            tell_long_trouble();
        }
    }

    // The rows after the server's last one (every row before the first login), counted from
    // the local side; the last count when the local database cannot be read.
    std::uint64_t count_waiting() {
        if (!local_) return status_.rows_waiting();
        auto last = local_->last_id();
        if (last)
            status_.waiting(static_cast<std::uint64_t>(
                std::max<std::int64_t>(*last - server_last_.value_or(0), 0)));
        return status_.rows_waiting();
    }

    Fault server_fault(const PgFailure& failure) const {
        return {failure.lasting ? Fault::Kind::refused : Fault::Kind::unreachable,
                without_passwords(failure.message, settings_.connection),
                failure.sqlstate == "57P03", server_busy(failure.sqlstate)};
    }

    // The connection is dropped, so that the next try opens the database afresh.
    Fault local_fault(std::string message) {
        local_.reset();
        return {Fault::Kind::local, std::move(message)};
    }

    const ReplicationSettings settings_;
    const ReplicationTimings timings_;
    const std::string server_name_;  // the connection text, its password masked
    const LoggerStatus& logger_;
    ReplicationStatus& status_;
    const std::stop_token stop_;
    std::optional<LocalRows> local_;
    std::optional<PgConnection> server_;
    Clock::time_point opened_at_;
    std::optional<std::int64_t> server_last_;  // the last local id that the server holds
    RetryPause retry_;
    bool away_ = false;
    bool slow_ = false;
    bool server_seen_back_ = false;  // the last try found the server starting up
    std::string refusal_;            // the server's last refusal, reported once
    std::string local_error_;        // the local database's last error, reported once
    std::optional<Clock::time_point> trouble_since_;  // since when no row could be sent
    std::string trouble_;                             // the last word of why
    bool long_trouble_told_ = false;
};
}  // namespace

std::optional<ReplicationSettings> replication_settings(const DBSettings& settings) {
    if (!settings.replicate_to) return std::nullopt;
    return ReplicationSettings{settings.filename, *settings.replicate_to,
                               settings.replicate_as.value_or(host_name())};
}

void run_replication_until_stopped(const ReplicationSettings& settings, const LoggerStatus& logger,
                                   ReplicationStatus& status, std::stop_token stop) {
    try {
        Replicator(settings, logger, status, std::move(stop)).run();
    } catch (const std::exception& failure) {
        status.held("failure");
        report_thread_end(fmt::format("replication: {}", failure.what()));
    }
}

void run_replication(const ReplicationSettings& settings, const LoggerStatus& logger,
                     ReplicationStatus& status) {
    run_replication_until_stopped(settings, logger, status, std::stop_token{});
}

}  // namespace tarn_wick
