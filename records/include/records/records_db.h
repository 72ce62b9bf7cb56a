#pragma once
// Burn records: the SQLite database "records.sqlite" in the data directory that
// keeps every address the allocator handed out and every finished device
// operation, so a device can be traced from its address to the image, the
// time and the outcome. WAL mode and a busy time-out let several processes
// (and stations sharing one data directory) write at once; a process keeps one
// connection, shared by its threads under one mutex. Every statement is
// prepared with bound parameters: no text from outside becomes SQL.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/records_backend.h"

namespace corvane {

// One address handed out by the allocator.
struct allocation_row {
    std::string address;       // "AA:AA:AA:AA:A1:23"
    std::string device_id;
    std::string address_base;  // firmware_bt_addr
    long long counter = 0;     // firmware_bt_incr the address was made from
    std::string mode;          // "dev" or "fac"
    std::string origin;        // a line station's own id of the row (empty: none)
};

// What recording an allocation came to.
struct allocation_outcome {
    enum kind {
        recorded,       // a new address, recorded; the counter saved
        reused,         // the address was given out before; recorded as a reuse; the counter saved
        refused,        // the address was given out before and reuse is refused; nothing changed
        not_saved,      // the counter could not be saved; nothing recorded
        unavailable,    // the database cannot be opened or written; nothing recorded or saved
    } what = unavailable;
    std::int64_t id = 0;  // the allocations row (recorded) or the reuses row (reused)
    // For reused and refused: the earlier allocation of the address.
    std::string earlier_device_id;
    std::string earlier_time;
    std::string earlier_process;
    std::string why;  // unavailable: the reason
    // unavailable after the counter was saved (the commit failed): the
    // address is skipped, never handed out.
    bool counter_saved = false;
};

// One finished device operation.
struct operation_row {
    std::string started, ended;  // UTC, "2026-12-18T12:00:00.123Z"
    long long duration_ms = 0;
    std::string mode;            // "dev" or "fac"
    std::string operation;       // "burn", "erase", "read_back"
    int slot = -1;
    std::string device;          // USB volume or burn port
    std::string chip;
    std::string usb_serial;
    std::string image_path;
    std::optional<long long> image_size;
    std::string image_fingerprint;
    std::optional<std::int64_t> allocation_id;
    std::string address;
    std::string device_id;
    std::string psm_names;       // the PSM variables written, comma-separated
    std::string rf_result;       // "", "passed", "failed"
    std::optional<long long> dcxo_trim, freq_drift, rf_power;
    std::string gyro;            // JSON object of the six offsets, "" when not read
    std::string verification;    // "", "passed", "failed"
    int error_code = 0;
    std::string error_message;
    std::string process;
    std::string origin;          // a line station's own id of the row (empty: none)
};

// A block of consecutive counters of an address base, leased to one station:
// the counters first_counter .. first_counter + size - 1 are its own, whoever
// else allocates from the base. A lease is never handed out twice; the rest
// of one whose station stops is left unused.
struct address_lease {
    std::int64_t id = 0;
    std::string address_base;
    long long first_counter = 0;
    long long size = 0;
    std::string station;
    std::string time;
    std::string process;  // the process it was leased to: the only one that uses it
    long long used = 0;  // counters taken from it by this process
    // The next counter of the lease, or null when it is spent.
    std::optional<long long> take();
};

// Records of a line station's outbox, oldest first: the columns the server
// stores (operations also "allocation_origin", the origin of their allocation).
struct outbox_batch {
    std::vector<record_line> allocations;
    std::vector<record_line> operations;
    bool empty() const { return allocations.empty() && operations.empty(); }
};

struct operation_filter {
    std::string since;    // keep operations that ended at or after this UTC time text
    bool failed = false;  // only operations with a non-zero error_code
    std::string address;  // only this address (with colons, upper case)
    std::string image_path;
    std::string operation;
};

// Which burns `records stats` counts. Empty members select everything.
struct stats_filter {
    std::string since;       // burns that ended at or after this UTC time text
    std::string station;     // burns of this station
    std::string image_path;  // burns of this image
};

class records_db {
public:
    // The SQLite database in `file`, opened (and created, migrated) on first
    // use; its rows name `station` (empty: the host name).
    explicit records_db(std::filesystem::path file, std::string station = {});
    // The records at `location` (an invalid one fails every use with its reason).
    explicit records_db(const records_location& location);
    ~records_db();
    records_db(const records_db&) = delete;
    records_db& operator=(const records_db&) = delete;

    // The process's one connection to the records of `directory` (the folder
    // of the configuration file whose allocations it records): see locate_records.
    static records_db& in_directory(const std::filesystem::path& directory);
    // The records of the configuration file `store_file`'s folder (its
    // allocations and operations); null for an empty path (a store without a file).
    static records_db* beside(const std::filesystem::path& store_file);
    // The database file of `directory` ("records.sqlite").
    static std::filesystem::path file_in(const std::filesystem::path& directory);
    // The same for the data directory.
    static records_db& process();

    // The SQLite file (empty on a server).
    const std::filesystem::path& file() const { return file_; }
    // The file, or the server's URL without its password.
    std::string where() const { return where_; }
    // The station whose records this process writes (in every row it adds).
    const std::string& station() const { return station_; }

    // Opens the database when it is not open yet; false with the reason when
    // it cannot be opened, is not a records database or is newer than this program.
    bool ready(std::string* why = nullptr);

    // Records an allocation and, in the same transaction, runs `save_counter`
    // (the configuration's counter step, made under the caller's lock): the
    // allocation is committed only when the counter was saved, and the counter
    // is saved only when the allocation could be recorded. An address already
    // given out is recorded as a reuse, or refused when `refuse_reuse`.
    allocation_outcome allocate(const allocation_row& row, bool refuse_reuse,
                                const std::function<bool()>& save_counter);

    // Adds one operation; its row id, or null with the reason.
    std::optional<std::int64_t> add_operation(const operation_row& row, std::string* why = nullptr);
    // Leases the next `size` counters of `address_base` to `station` in one
    // transaction (past every earlier lease of the base and every address
    // recorded from it) and records the lease; null with the reason.
    std::optional<address_lease> lease_addresses(const std::string& address_base, long long size,
                                                 const std::string& station, std::string* why = nullptr);
    // ---- a line station's own file (its outbox) ----
    // Keeps an allocation the line's server recorded (queued false) or is to
    // record (queued true, in the outbox); its row id here.
    std::optional<std::int64_t> keep_allocation(const allocation_row& row, bool queued,
                                                std::string* why = nullptr);
    // Keeps an operation in the outbox (its allocation_id a row of this file).
    std::optional<std::int64_t> keep_operation(const operation_row& row, std::string* why = nullptr);
    // Sets a kept operation's verdict and queues it again.
    bool keep_verdict(std::int64_t operation_id, const std::string& verdict, std::string* why = nullptr);
    // Keeps a lease the server gave this station, before its first address is used.
    bool keep_lease(const address_lease& lease, std::string* why = nullptr);
    // Up to `limit` queued allocations, then (when all of those fit) up to
    // `limit` queued operations.
    std::optional<outbox_batch> queued(long long limit, std::string* why = nullptr);
    // How many records wait in the outbox.
    std::optional<long long> queued_count(std::string* why = nullptr);
    // Takes the records of `sent` off the outbox.
    bool dequeue(const outbox_batch& sent, std::string* why = nullptr);

    // ---- the line's server ----
    // Stores a station's outbox records in one transaction, each once however
    // often it comes (by its origin); an allocation whose address another
    // row holds is stored as a reuse of it; an operation sent again brings
    // its verdict.
    bool receive(const outbox_batch& batch, std::string* why = nullptr);

    // Sets the line client's verdict ("pass" or "fail") of an operation.
    bool set_verdict(std::int64_t operation_id, const std::string& verdict,
                     std::string* why = nullptr);

    // Operations (oldest first) with their allocation's address base, counter and time.
    std::optional<std::vector<record_line>> operations(const operation_filter& filter,
                                                       std::string* why = nullptr);
    // The SQL that `operations(filter)` runs (its values as "?" parameters).
    static std::string operations_sql(const operation_filter& filter);
    // The steps SQLite plans for `sql` (EXPLAIN QUERY PLAN), one text each:
    // whether a query finds its rows through an index or reads a whole table
    // (SQLite only).
    std::optional<std::vector<std::string>> query_plan(const std::string& sql, std::string* why = nullptr);
    // Every row of allocations or reuses ("allocations", "reuses"), oldest first.
    std::optional<std::vector<record_line>> table(const std::string& name,
                                                  std::string* why = nullptr);
    // Every allocation of an address or device id given out more than once:
    // "kind" (address, device_id), "value", then the allocation's columns
    // (with its station).
    std::optional<std::vector<record_line>> duplicates(std::string* why = nullptr);
    // The burns of `filter` counted (what `records stats` adds up): one row
    // per station, slot, image_path, hour ("2026-12-18T09"), error_code,
    // rejected (1: the code is 0 but the verdict "fail") and first_burn (1:
    // the device's first burn of the image in all the records), with their
    // number ("burns").
    std::optional<std::vector<record_line>> burn_counts(const stats_filter& filter,
                                                        std::string* why = nullptr);
    // The newest failed burns of `filter` (at most failed_burns_kept), newest first.
    std::optional<std::vector<record_line>> latest_failed_burns(const stats_filter& filter,
                                                                std::string* why = nullptr);
    static constexpr long long failed_burns_kept = 20;
    // The SQL the two run, and their values.
    static std::string burn_counts_sql(const stats_filter& filter, std::vector<record_value>* values);
    static std::string failed_burns_sql(const stats_filter& filter, std::vector<record_value>* values);

    // The schema version this program writes.
    static int schema_version();

private:
    bool open_locked(std::string* why);
    std::optional<std::int64_t> insert_operation_locked(const operation_row& row, std::string* why);

    std::filesystem::path file_;
    std::string where_;
    std::string station_;
    std::string invalid_;  // the reason every use fails, or empty
    std::mutex mutex_;
    std::unique_ptr<records_backend> backend_;
};

// UTC time text of a system clock point, with milliseconds.
std::string record_time(std::int64_t unix_milliseconds);
std::string record_time_now();
// "host:pid" of this process.
std::string record_process();

}  // namespace corvane
