#include "replication/replicator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "base/logging.hpp"
#include "base/worker_thread.hpp"
#include "replication/connection_text.hpp"
#include "replication/local_rows.hpp"
#include "replication/server_table.hpp"

namespace tarn_wick {

namespace {
using namespace std::chrono_literals;

constexpr auto refused_retry = 30s;
constexpr auto longest_pause = 30s;
// How long an idle replication waits for the logger's next row before it looks again, for rows
// that another program may have stored.
constexpr auto idle_look = 1s;

struct Fault {
    enum class Kind {
        unreachable,  // the server could not be reached or went away
        refused,      // the server refused the login or the statement
        local,        // the local database cannot be read
        replaced,     // the server holds rows that the local database does not have
        overlap,      // the server held some rows of a batch already: look again from its end
    };
    Kind kind;
    std::string message;
};

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

class Replicator {
  public:
    Replicator(const ReplicationSettings& settings, const LoggerStatus& logger,
               ReplicationStatus& status)
        : settings_(settings),
          server_name_(masked_connection_text(settings.connection)),
          logger_(logger),
          status_(status) {}

    void run() {
        logs::replication().info("Replicating the rows of {} to {} as {}", settings_.filename,
                                 server_name_, settings_.gateway);
        for (;;) {
            const Fault fault = session();
            if (fault.kind == Fault::Kind::replaced) return stop(fault);
            wait(after(fault));
        }
    }

  private:
    // One connection to the server, from its start to the fault that ends it.
    Fault session() {
        if (!local_) {
            auto opened = LocalRows::open(settings_.filename);
            if (!opened) return {Fault::Kind::local, std::move(opened.error())};
            local_.emplace(std::move(*opened));
        }
        auto server = PgConnection::connect(settings_.connection);
        if (!server) return server_fault(server.error());
        auto last = server_last_id(*server, settings_.gateway);
        if (!last) return server_fault(last.error());
        if (auto differs = check_same_rows(*server, *last)) return std::move(*differs);
        server_last_ = *last;
        connected();
        return ship(*server);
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

    Fault ship(PgConnection& server) {
        for (;;) {
            const std::uint64_t seen = logger_.rows_stored();
            auto rows = local_->after(server_last_, static_cast<int>(insert_batch_rows));
            if (!rows) return local_fault(std::move(rows.error()));
            if (rows->empty()) {
                status_.waiting(0);
                logger_.wait_for_more_than(seen, idle_look);
                continue;
            }
            auto inserted = insert_rows(server, settings_.gateway, *rows);
            if (!inserted) return server_fault(inserted.error());
            server_last_ = rows->back().id;
            status_.replicated(static_cast<std::uint64_t>(*inserted));
            if (static_cast<std::size_t>(*inserted) != rows->size())
                return {Fault::Kind::overlap, ""};
            count_waiting();
        }
    }

    void connected() {
        count_waiting();
        if (away_ || !refusal_.empty())
            logs::replication().info("The server {} takes rows again; {} rows to send",
                                     server_name_, status_.rows_waiting());
        away_ = false;
        refusal_.clear();
        local_error_.clear();
        pause_ = 0s;
        status_.held(nullptr);
    }

    // Reports the fault once, not at every try, and gives the pause before the next try.
    std::chrono::seconds after(const Fault& fault) {
        switch (fault.kind) {
            case Fault::Kind::unreachable:
                if (!away_)
                    logs::replication().warn("Cannot reach the server {}: {}; trying again",
                                             server_name_, fault.message);
                away_ = true;
                status_.held("server away");
                return longer_pause();
            case Fault::Kind::refused:
                if (refusal_ != fault.message)
                    logs::replication().error(
                        "Replication to {} refused: {}; trying again every {} s", server_name_,
                        fault.message, refused_retry.count());
                refusal_ = fault.message;
                status_.held("server refused");
                return refused_retry;
            case Fault::Kind::local:
                if (local_error_ != fault.message)
                    logs::replication().warn("Cannot read the local database {}: {}",
                                             settings_.filename, fault.message);
                local_error_ = fault.message;
                status_.held("local database");
                return longer_pause();
            case Fault::Kind::replaced:
            case Fault::Kind::overlap:
                break;
        }
        return 0s;
    }

    std::chrono::seconds longer_pause() {
        pause_ = std::clamp(pause_ * 2, std::chrono::seconds(1), longest_pause);
        return pause_;
    }

    void stop(const Fault& fault) {
        status_.held("replaced");
        logs::replication().error(
            "Replication stopped: {}. The local database was replaced, or another box replicates "
            "as \"{}\": give this box a new replicate_as to send its rows under that name",
            fault.message, settings_.gateway);
    }

    // Keeps the count of waiting rows fresh while no row can be sent.
    void wait(std::chrono::seconds pause) {
        for (auto left = pause; left > 0s; left -= 1s) {
            if (local_) count_waiting();
            std::this_thread::sleep_for(1s);
        }
    }

    void count_waiting() {
        auto last = local_->last_id();
        if (last)
            status_.waiting(
                static_cast<std::uint64_t>(std::max<std::int64_t>(*last - server_last_, 0)));
    }

    Fault server_fault(const PgFailure& failure) const {
        return {failure.lasting ? Fault::Kind::refused : Fault::Kind::unreachable,
                without_passwords(failure.message, settings_.connection)};
    }

    // The connection is dropped, so that the next try opens the database afresh.
    Fault local_fault(std::string message) {
        local_.reset();
        return {Fault::Kind::local, std::move(message)};
    }

    const ReplicationSettings settings_;
    const std::string server_name_;  // the connection text, its password masked
    const LoggerStatus& logger_;
    ReplicationStatus& status_;
    std::optional<LocalRows> local_;
    std::int64_t server_last_ = 0;  // the last local id that the server holds
    bool away_ = false;
    std::string refusal_;      // the server's last refusal, reported once
    std::string local_error_;  // the local database's last error, reported once
    std::chrono::seconds pause_{0};
};
}  // namespace

std::optional<ReplicationSettings> replication_settings(const DBSettings& settings) {
    if (!settings.replicate_to) return std::nullopt;
    return ReplicationSettings{settings.filename, *settings.replicate_to,
                               settings.replicate_as.value_or(host_name())};
}

void run_replication(const ReplicationSettings& settings, const LoggerStatus& logger,
                     ReplicationStatus& status) {
    try {
        Replicator(settings, logger, status).run();
    } catch (const std::exception& failure) {
        status.held("failure");
        report_thread_end(fmt::format("replication: {}", failure.what()));
    }
}

}  // namespace tarn_wick
