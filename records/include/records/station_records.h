#pragma once
// What a burn station writes to the burn records: the allocation of each
// device's address, each finished operation and its verdict.
//
// Without a server they go to the records of the data directory as they
// always did. On a line's PostgreSQL server the station takes its addresses
// from a lease of the line's base (a block of consecutive counters leased to
// this process alone) and writes through its own records.sqlite, its outbox:
// what the server cannot take at once (it is away) waits there and is sent
// when the server is back, each row stored once however often it is sent.
// A lease is used by the process that leased it only: the rest of a lease of
// an earlier process (one that crashed, or whose data directory was restored
// from a backup) is abandoned, never handed out again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "records/records_db.h"

namespace corvane {

class station_records {
public:
    // The records of `central` (opened at the data directory's location
    // `location`, so that both name the location's station in their rows); on
    // a server, with the station's own file `own_file` as its outbox, whose
    // rows carry the station's name to the server.
    station_records(records_db& central, const records_location& location, std::filesystem::path own_file);
    station_records(const station_records&) = delete;
    station_records& operator=(const station_records&) = delete;

    // The station of a data directory, one per process (never destroyed).
    static station_records& in_directory(const std::filesystem::path& directory);
    // The station of the configuration file `store_file`'s folder; null for
    // an empty path (a store without a file records nowhere).
    static station_records* beside(const std::filesystem::path& store_file);

    // Addresses come from leases and records go through the outbox.
    bool on_line() const { return own_ != nullptr; }
    // The records' file or server (without a password).
    std::string where() const { return central_.where(); }

    // Without a server: records_db::allocate.
    allocation_outcome allocate(const allocation_row& row, bool refuse_reuse,
                                const std::function<bool()>& save_counter);

    // On a line: the next address of this process's lease of `address_base`
    // (a new lease first when it holds none of that base or is spent),
    // recorded on the server or, while it is away, in the outbox. `row_at`
    // makes the row of a counter (null: no address there). The outcome's id
    // is the allocation's row in the station's own file. Unavailable (with the
    // reason) when no lease can be had.
    struct leased_allocation {
        allocation_outcome outcome;
        allocation_row row;
        bool queued = false;  // kept in the outbox: the server is away
    };
    leased_allocation allocate_leased(const std::string& address_base, bool refuse_reuse,
                                      const std::function<std::optional<allocation_row>(long long)>& row_at);

    // An operation; its row id (on a line: in the station's own file).
    std::optional<std::int64_t> add_operation(const operation_row& row, std::string* why = nullptr);
    // The verdict of an operation of add_operation.
    bool set_verdict(std::int64_t operation_id, const std::string& verdict, std::string* why = nullptr);

    // Sends what waits in the outbox; how many records still wait (0 off a
    // line), or null with the reason.
    std::optional<long long> send_outbox(std::string* why = nullptr);

private:
    std::optional<long long> send_locked(std::string* why);
    // After a failed use of the server the station writes to its outbox for a
    // while without asking the server (a server that does not answer costs
    // its connect time-out each time).
    bool resting() const { return std::chrono::steady_clock::now() < rest_until_; }
    void rest();

    records_db& central_;
    std::unique_ptr<records_db> own_;
    std::string station_;
    long long lease_size_ = 64;
    std::mutex mutex_;
    std::optional<address_lease> lease_;
    std::chrono::steady_clock::time_point rest_until_{};
};

// A new origin: 128 random bits as hex, unique to the row it names.
std::string new_record_origin();

}  // namespace corvane
