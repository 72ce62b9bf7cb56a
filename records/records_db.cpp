/*
 * Keeps burn records in one SQLite file or on one PostgreSQL server: address allocations, reuses,
 * operations with verdicts, leases, and an outbox of rows that a server has still to take.
 * Database calls lock mutex_, pass open_locked, which opens the backend and migrates its schema on
 * first use, and then run SQL through backend_. On a line two objects work together: the station's
 * own file keeps and queues rows, queued reads a batch from it, receive stores that batch on the
 * server, and dequeue clears it from the file, in that order. Changes that belong together share
 * one write transaction, rolled back on failure.
 */
#include "records/records_db.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/layout.h"

namespace corvane {
namespace fs = std::filesystem;

// ---- schema ----------------------------------------------------------------------

// Migration i brings a database from version i to version i + 1. A released
// migration is never changed: a new schema is a new entry at the end.
static constexpr std::array<std::string_view, 5> migrations = {
    R"sql(
CREATE TABLE allocations (
    id           INTEGER PRIMARY KEY,
    address      TEXT NOT NULL UNIQUE,
    device_id    TEXT NOT NULL,
    address_base TEXT NOT NULL,
    counter      INTEGER NOT NULL,
    mode         TEXT NOT NULL,
    time         TEXT NOT NULL,
    process      TEXT NOT NULL
);
CREATE TABLE reuses (
    id           INTEGER PRIMARY KEY,
    address      TEXT NOT NULL,
    device_id    TEXT NOT NULL,
    address_base TEXT NOT NULL,
    counter      INTEGER NOT NULL,
    mode         TEXT NOT NULL,
    time         TEXT NOT NULL,
    process      TEXT NOT NULL,
    earlier_id   INTEGER NOT NULL REFERENCES allocations(id)
);
CREATE INDEX reuses_address ON reuses(address);
CREATE TABLE operations (
    id                INTEGER PRIMARY KEY,
    started           TEXT NOT NULL,
    ended             TEXT NOT NULL,
    duration_ms       INTEGER NOT NULL,
    mode              TEXT NOT NULL,
    operation         TEXT NOT NULL,
    slot              INTEGER,
    device            TEXT NOT NULL,
    chip              TEXT NOT NULL,
    usb_serial        TEXT NOT NULL,
    image_path        TEXT NOT NULL,
    image_size        INTEGER,
    image_fingerprint TEXT NOT NULL,
    allocation_id     INTEGER REFERENCES allocations(id),
    address           TEXT NOT NULL,
    device_id         TEXT NOT NULL,
    psm_names         TEXT NOT NULL,
    rf_result         TEXT NOT NULL,
    dcxo_trim         INTEGER,
    freq_drift        INTEGER,
    rf_power          INTEGER,
    gyro              TEXT NOT NULL,
    verification      TEXT NOT NULL,
    error_code        INTEGER NOT NULL,
    error_message     TEXT NOT NULL,
    verdict           TEXT,
    process           TEXT NOT NULL
);
CREATE INDEX operations_ended ON operations(ended);
CREATE INDEX operations_address ON operations(address);
CREATE INDEX operations_device ON operations(device, image_path);
)sql",
    // The documented queries (a device id, failed verifications, an image's
    // burns) and the filters of `records` (--failed) each have an index.
    R"sql(
CREATE INDEX allocations_device_id ON allocations(device_id);
CREATE INDEX reuses_device_id ON reuses(device_id);
CREATE INDEX operations_device_id ON operations(device_id);
CREATE INDEX operations_image ON operations(image_path, ended);
CREATE INDEX operations_verification ON operations(verification);
CREATE INDEX operations_failed ON operations(error_code) WHERE error_code <> 0;
)sql",
    // Address leases of a line: a station takes a block of consecutive
    // counters of an address base and hands its addresses out.
    R"sql(
CREATE TABLE leases (
    id            INTEGER PRIMARY KEY,
    address_base  TEXT NOT NULL,
    first_counter INTEGER NOT NULL,
    size          INTEGER NOT NULL,
    station       TEXT NOT NULL,
    time          TEXT NOT NULL,
    UNIQUE (address_base, first_counter)
);
CREATE INDEX allocations_base ON allocations(address_base, counter);
)sql",
    // A line station's outbox: each row a station writes while on a server
    // carries an origin unique to it, so a row sent twice is stored once; the
    // station's own file queues what the server has not taken yet.
    R"sql(
ALTER TABLE allocations ADD COLUMN origin TEXT;
ALTER TABLE reuses ADD COLUMN origin TEXT;
ALTER TABLE operations ADD COLUMN origin TEXT;
ALTER TABLE leases ADD COLUMN process TEXT;
CREATE UNIQUE INDEX allocations_origin ON allocations(origin);
CREATE UNIQUE INDEX reuses_origin ON reuses(origin);
CREATE UNIQUE INDEX operations_origin ON operations(origin);
CREATE TABLE outbox (
    origin TEXT PRIMARY KEY,
    kind   TEXT NOT NULL,
    row_id INTEGER NOT NULL
);
)sql",
    // The station of each record, so a line's records (one server) tell
    // their stations apart: the station's name (station.json "station", else
    // the host name); rows written before it have ''. The newest failed burns
    // (records report) have an index.
    R"sql(
ALTER TABLE operations ADD COLUMN station TEXT NOT NULL DEFAULT '';
ALTER TABLE allocations ADD COLUMN station TEXT NOT NULL DEFAULT '';
ALTER TABLE reuses ADD COLUMN station TEXT NOT NULL DEFAULT '';
CREATE INDEX operations_failed_ended ON operations(ended) WHERE error_code <> 0 OR verdict = 'fail';
)sql",
};

// The number of migrations is the version, so adding an entry raises it without any other edit.
int records_db::schema_version() { return static_cast<int>(migrations.size()); }

namespace {

// `why` is optional throughout: a null pointer means the caller does not want the reason.
void set(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// An absent number is stored as SQL null, which keeps it distinct from a real 0.
template <typename T>
record_value value_of(const std::optional<T>& value) {
    if (!value.has_value()) return std::monostate{};
    return static_cast<long long>(value.value());
}

// Empty text as null: a row without an origin.
record_value text_or_null(const std::string& text) {
    // The origin indexes are unique, and a unique index admits many nulls but a single empty text,
    // so a second row without an origin would be refused if '' were stored.
    if (text.empty()) return std::monostate{};
    return text;
}

// The one integer of a statement's first row ("RETURNING id").
std::optional<std::int64_t> first_integer(const std::optional<std::vector<record_line>>& rows) {
    // Null stands for a failed query, a result without rows and a null first column alike. A
    // caller that must tell these apart looks at the rows too, as insert_operation_locked does.
    if (!rows || rows->empty() || rows->front().columns.empty() || !rows->front().columns[0].second)
        return std::nullopt;
    // Values are held as text whatever their column type, so the number is parsed here; text that
    // is no number makes stoll throw.
    return std::stoll(*rows->front().columns[0].second);
}

}  // namespace

// Two kinds of nothing: a null pointer means the line has no such column, while a pointer to an
// empty optional means the column is there and holds null.
const std::optional<std::string>* record_line::find(const std::string& name) const {
    for (const auto& [column, value] : columns)
        if (column == name) return &value;
    return nullptr;
}

// ---- connection --------------------------------------------------------------------

records_db::records_db(fs::path file, std::string station)
    : file_(file), where_(file.string()), station_(station.empty() ? default_station_name() : std::move(station)),
      backend_(sqlite_records(std::move(file))) {}

// Only chooses the backend; the database is opened by the first call that needs it, through
// open_locked.
records_db::records_db(const records_location& location)
    : where_(location.shown()),
      station_(location.station.empty() ? default_station_name() : location.station) {
    switch (location.what) {
    case records_location::sqlite:
        file_ = location.file;
        backend_ = sqlite_records(location.file);
        break;
    case records_location::postgresql: backend_ = postgresql_records(location.url); break;
    // No backend is made in this case. The reason is kept and given by each later call, and
    // open_locked has to test invalid_ before it touches backend_.
    case records_location::invalid: invalid_ = location.why; break;
    }
}

records_db::~records_db() = default;

// Callers naming the same directory share one object, and with it one backend and one mutex.
// Entries are never removed, so the returned reference stays valid for the life of the process.
records_db& records_db::in_directory(const fs::path& directory) {
    static std::mutex mutex;
    // Never destroyed: jobs may still record while the process ends.
    static auto* open = new std::map<fs::path, std::unique_ptr<records_db>>();
    // Held over both lookup and construction, so two threads that ask for a new directory at once
    // get the same object.
    std::lock_guard lock(mutex);
    // Makes one key of different spellings: "data" and "./data" both become the absolute path of
    // data. The path is treated as text only, so symbolic links are not followed.
    const fs::path key = fs::absolute(directory).lexically_normal();
    auto& db = (*open)[key];
    if (!db) db = std::make_unique<records_db>(locate_records(key));
    return *db;
}

records_db* records_db::beside(const fs::path& store_file) {
    if (store_file.empty()) return nullptr;
    return &in_directory(store_file.parent_path());
}

fs::path records_db::file_in(const fs::path& directory) {
    return directory / "records.sqlite";
}

records_db& records_db::process() { return in_directory(layout::data_dir()); }

// Opens and migrates the database now if that has not happened yet, without touching a record, so
// a caller learns of a bad location or schema before it has something to store.
bool records_db::ready(std::string* why) {
    std::lock_guard lock(mutex_);
    return open_locked(why);
}

// The caller must hold mutex_. Once the backend is open this costs one test; after a failed check
// or migration the backend is closed again, so the next call starts over from the beginning.
bool records_db::open_locked(std::string* why) {
    if (!invalid_.empty()) {
        set(why, invalid_);
        return false;
    }
    if (backend_->is_open()) return true;
    std::string reason;
    if (!backend_->open(why)) return false;
    // Undoes every migration step of this attempt before closing, so a failure half way leaves the
    // database at the version it had.
    auto fail = [&](const std::string& text) {
        backend_->rollback();
        backend_->close();
        set(why, text);
        return false;
    };
    // Migrations run in one write transaction, so two processes opening a new
    // database at once migrate it once.
    if (!backend_->begin_write(&reason)) return fail(reason);
    // Read inside the write transaction: another process may have migrated the database while this
    // one waited to begin, and a version read earlier would make the steps run twice.
    const auto version = backend_->schema_version(&reason);
    if (!version) return fail(where_ + ": cannot read the schema version: " + reason);
    // A version outside the known range is refused before anything is written: the tables of a
    // later schema are unknown here, and a negative number cannot index the migrations.
    if (*version < 0 || *version > schema_version())
        return fail(where_ + ": schema version " + std::to_string(*version) + " is newer than this program's " +
                    std::to_string(schema_version()));
    if (*version == schema_version()) {
        // Nothing was changed, so the rollback merely ends the transaction and lets other writers
        // in.
        backend_->rollback();
        return true;
    }
    // The stored version is the index of the first step to run. At version 3 of 5, entries 3 and 4
    // run, and a failure of entry 3 is reported as the migration to version 4.
    for (auto step = static_cast<std::size_t>(*version); step < migrations.size(); ++step)
        if (!backend_->migrate(migrations[step], &reason))
            return fail(where_ + ": migration to version " + std::to_string(step + 1) + " failed: " + reason);
    // The version is written in the same transaction as the steps, so tables and number change
    // together or not at all.
    if (!backend_->set_schema_version(schema_version(), &reason) || !backend_->commit(&reason))
        return fail(where_ + ": " + reason);
    return true;
}

// ---- writing -------------------------------------------------------------------------

allocation_outcome records_db::allocate(const allocation_row& row, bool refuse_reuse,
                                        const std::function<bool()>& save_counter) {
    // Lookup, insert, saving of the caller's counter and commit form one transaction, in that
    // order, so that a row is kept only when the counter was saved too.
    std::lock_guard lock(mutex_);
    allocation_outcome out;
    if (!open_locked(&out.why)) return out;
    std::string why;
    // Drops what was gathered about an earlier holder and leaves only the reason. `rollback` is
    // false just for the case where the transaction never began.
    auto unavailable = [&](bool rollback) {
        if (rollback) backend_->rollback();
        out = {};
        out.why = why;
        return out;
    };
    if (!backend_->begin_write(&why)) return unavailable(false);
    const std::string now = record_time_now();
    const std::string process_name = record_process();

    // Only allocations is searched, where an address is unique, so there is at most one row. A
    // third use of an address therefore refers to its first allocation, not to the reuse in
    // between.
    const auto earlier = backend_->query("SELECT id, device_id, time, process FROM allocations WHERE address = ?1",
                                         {row.address}, &why);
    if (!earlier) return unavailable(true);
    std::optional<std::vector<record_line>> inserted;
    if (!earlier->empty()) {
        const record_line& first = earlier->front();
        // The numbers are positions in the SELECT above: 0 id, 1 device_id, 2 time, 3 process.
        // Changing its column order means changing these.
        out.earlier_device_id = first.columns[1].second.value_or("");
        out.earlier_time = first.columns[2].second.value_or("");
        out.earlier_process = first.columns[3].second.value_or("");
        // A refusal writes nothing and does not call save_counter, so the counter stays where it
        // was. The earlier_ fields remain filled, which lets the caller name the first holder.
        if (refuse_reuse) {
            backend_->rollback();
            out.what = allocation_outcome::refused;
            return out;
        }
        // A repeated address cannot go into allocations, where it is UNIQUE, so it gets a row in
        // reuses that points at the first one. The outcome's id is then a row of reuses, and
        // `what` tells which table it belongs to.
        inserted = backend_->query(
            "INSERT INTO reuses (address, device_id, address_base, counter, mode, time, process, earlier_id, origin, "
            "station) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) RETURNING id",
            {row.address, row.device_id, row.address_base, row.counter, row.mode, now, process_name,
             std::stoll(first.columns[0].second.value_or("0")), text_or_null(row.origin), station_},
            &why);
        out.what = allocation_outcome::reused;
    } else {
        inserted = backend_->query(
            "INSERT INTO allocations (address, device_id, address_base, counter, mode, time, process, origin, station) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id",
            {row.address, row.device_id, row.address_base, row.counter, row.mode, now, process_name,
             text_or_null(row.origin), station_},
            &why);
        out.what = allocation_outcome::recorded;
    }
    const auto id = first_integer(inserted);
    if (!id) return unavailable(true);
    out.id = *id;
    // Called after the insert has succeeded, so a database error before this point leaves the
    // counter alone, and before the commit, so a counter that cannot be saved takes the row back
    // with it. It runs with mutex_ held, and other users of this object wait for it.
    if (!save_counter()) {
        backend_->rollback();
        out.what = allocation_outcome::not_saved;
        return out;
    }
    // The counter is already saved here and is not moved back. The address is skipped rather than
    // given out a second time, and counter_saved tells the caller so.
    if (!backend_->commit(&out.why)) {
        backend_->rollback();
        out.why += " (the counter moved past the address)";
        out.what = allocation_outcome::unavailable;
        out.counter_saved = true;
    }
    return out;
}

// A single INSERT, so no explicit transaction is needed. Nothing is put in the outbox;
// keep_operation is the variant that queues the row.
std::optional<std::int64_t> records_db::add_operation(const operation_row& row, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return insert_operation_locked(row, why);
}

// Shared by add_operation and keep_operation; the caller holds mutex_ and has passed open_locked.
// The value list must follow the column list position by position. The verdict is not among them:
// it stays null until set_verdict or keep_verdict fills it.
std::optional<std::int64_t> records_db::insert_operation_locked(const operation_row& row, std::string* why) {
    const auto rows = backend_->query(
        "INSERT INTO operations (started, ended, duration_ms, mode, operation, slot, device, "
        "chip, usb_serial, image_path, image_size, image_fingerprint, allocation_id, address, "
        "device_id, psm_names, rf_result, dcxo_trim, freq_drift, rf_power, gyro, verification, "
        "error_code, error_message, process, origin, station) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27) RETURNING id",
        {row.started, row.ended, row.duration_ms, row.mode, row.operation, static_cast<long long>(row.slot),
         row.device, row.chip, row.usb_serial, row.image_path, value_of(row.image_size), row.image_fingerprint,
         value_of(row.allocation_id), row.address, row.device_id, row.psm_names, row.rf_result, value_of(row.dcxo_trim),
         value_of(row.freq_drift), value_of(row.rf_power), row.gyro, row.verification,
         static_cast<long long>(row.error_code), row.error_message, row.process, text_or_null(row.origin),
         station_},
        why);
    const auto id = first_integer(rows);
    // The statement ran but gave no id, so a reason is supplied here; when the query itself
    // failed, its own reason is left in place.
    if (!id && rows) set(why, where_ + ": no row id returned");
    return id;
}

// Reserves a block of `size` consecutive counters of a base and records it under the station's
// name. The reads and the insert share one write transaction, and UNIQUE (address_base,
// first_counter) refuses a second lease with the same start.
std::optional<address_lease> records_db::lease_addresses(const std::string& address_base, long long size,
                                                         const std::string& station, std::string* why) {
    // An empty block would not move the end of the leases, so the next lease would get the same
    // first counter and be refused by the UNIQUE rule.
    if (size <= 0) {
        set(why, "a lease holds at least one address");
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    if (!backend_->begin_write(why)) return std::nullopt;
    auto fail = [&] {
        backend_->rollback();
        return std::nullopt;
    };
    // Past every lease of the base and every address already made from it.
    const auto past_leases = first_integer(backend_->query(
        "SELECT COALESCE(MAX(first_counter + size), 0) FROM leases WHERE address_base = ?1", {address_base}, why));
    if (!past_leases) return fail();
    // MAX over no rows is null, which first_integer would report as a failure; COALESCE turns it
    // into 0, so an unused base starts at counter 0.
    const auto past_allocations = first_integer(backend_->query(
        "SELECT COALESCE(MAX(counter) + 1, 0) FROM allocations WHERE address_base = ?1", {address_base}, why));
    if (!past_allocations) return fail();
    // The block starts at the larger of the two ends. With leases of 64 at 0 and 64 the leases end
    // at 128; if counter 130 was already allocated, allocations end at 131, and the new block of
    // 64 covers 131 to 194.
    address_lease lease{0,       address_base, std::max(*past_leases, *past_allocations), size, station,
                        record_time_now(), record_process()};
    const auto id = first_integer(backend_->query(
        "INSERT INTO leases (address_base, first_counter, size, station, time, process) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id",
        {address_base, lease.first_counter, size, station, lease.time, lease.process}, why));
    if (!id || !backend_->commit(why)) return fail();
    lease.id = *id;
    return lease;
}

// ---- a line station's outbox ------------------------------------------------------------

namespace {

// The columns a station's rows carry to the server (fixed names of ours,
// never outside text), and the row ids and references each side makes itself.
constexpr const char* allocation_columns[] = {"address", "device_id", "address_base", "counter", "mode",
                                              "time",    "process",   "origin",       "station"};
// The list drives the SELECT in queued, the INSERT in receive and the order of the bound values,
// so a new column of operations reaches the server only once it is named here.
constexpr const char* operation_columns[] = {
    "started",  "ended",     "duration_ms",  "mode",          "operation", "slot",       "device",
    "chip",     "usb_serial", "image_path",  "image_size",    "image_fingerprint",       "address",
    "device_id", "psm_names", "rf_result",   "dcxo_trim",     "freq_drift", "rf_power",  "gyro",
    "verification", "error_code", "error_message", "verdict", "process",   "origin",     "station"};

// With the prefix "a." the result begins "a.address, a.device_id"; without one it is the plain
// list an INSERT takes.
template <std::size_t n>
std::string column_list(const char* const (&columns)[n], const std::string& prefix = "") {
    std::string out;
    for (const char* column : columns) out += (out.empty() ? "" : ", ") + prefix + column;
    return out;
}

// Numbered marks for as many columns as the array has: nine columns give "?1, ?2" and so on to
// "?9". A caller that adds one more value numbers it as the array's size plus one.
template <std::size_t n>
std::string placeholders(const char* const (&)[n], std::size_t first = 1) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", ?" : "?") + std::to_string(first + i);
    return out;
}

// A row's columns as the values they were read as.
template <std::size_t n>
std::vector<record_value> values_in(const record_line& line, const char* const (&columns)[n]) {
    std::vector<record_value> out;
    for (const char* column : columns) {
        // A column that is missing or null leaves this at its default but is still pushed below,
        // so the values keep their places against the numbered marks.
        record_value value;
        for (std::size_t i = 0; i < line.columns.size(); ++i) {
            if (line.columns[i].first != column || !line.columns[i].second) continue;
            const std::string& text = *line.columns[i].second;
            // The type that was read decides the type that is bound: a counter goes out as an
            // integer, while a device id such as "0012" stays text and keeps its zeros.
            if (line.integer[i]) {
                value = std::stoll(text);
            } else {
                value = text;
            }
        }
        out.push_back(std::move(value));
    }
    return out;
}

// A missing column and a null one both give empty text; use find where the difference matters.
std::string text_in(const record_line& line, const std::string& column) {
    const auto* value = line.find(column);
    return value && *value ? **value : std::string();
}

}  // namespace

// Records in the station's own file an address that has already been decided. Unlike allocate it
// looks for no earlier holder: an address this file already has fails on the UNIQUE column.
// `queued` says whether the row still has to go to the server.
std::optional<std::int64_t> records_db::keep_allocation(const allocation_row& row, bool queued,
                                                        std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why) || !backend_->begin_write(why)) return std::nullopt;
    const auto id = first_integer(backend_->query(
        "INSERT INTO allocations (address, device_id, address_base, counter, mode, time, process, origin, station) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id",
        {row.address, row.device_id, row.address_base, row.counter, row.mode, record_time_now(),
         record_process(), text_or_null(row.origin), station_},
        why));
    // The row and its outbox entry are committed together; apart, a crash between them could leave
    // a row that is never sent. The origin is the outbox's key, so a queued row needs one of its
    // own.
    if (!id || (queued && !backend_->query("INSERT INTO outbox (origin, kind, row_id) VALUES (?1, 'allocation', ?2)",
                                           {row.origin, static_cast<long long>(*id)}, why)) ||
        !backend_->commit(why)) {
        backend_->rollback();
        return std::nullopt;
    }
    return id;
}

// Like add_operation, but the row is always queued as well, in the same transaction. The returned
// id is that of this file; the server numbers its own rows.
std::optional<std::int64_t> records_db::keep_operation(const operation_row& row, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why) || !backend_->begin_write(why)) return std::nullopt;
    const auto id = insert_operation_locked(row, why);
    if (!id ||
        !backend_->query("INSERT INTO outbox (origin, kind, row_id) VALUES (?1, 'operation', ?2)",
                         {row.origin, static_cast<long long>(*id)}, why) ||
        !backend_->commit(why)) {
        backend_->rollback();
        return std::nullopt;
    }
    return id;
}

// Stores the verdict and queues the operation again, because the server may already have taken the
// row without it. An entry still waiting is left as it is, since queued reads the row itself when
// sending. A row without an origin is not queued, as receive could not match it. An unknown id
// changes nothing and still returns true.
bool records_db::keep_verdict(std::int64_t operation_id, const std::string& verdict, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why) || !backend_->begin_write(why)) return false;
    const long long id = operation_id;
    // A statement that returns no rows still gives a value, an empty list, so these tests catch
    // failed statements and not empty results.
    if (!backend_->query("UPDATE operations SET verdict = ?1 WHERE id = ?2", {verdict, id}, why) ||
        !backend_->query("INSERT INTO outbox (origin, kind, row_id) SELECT origin, 'operation', id "
                         "FROM operations WHERE id = ?1 AND origin IS NOT NULL ON CONFLICT DO NOTHING",
                         {id}, why) ||
        !backend_->commit(why)) {
        backend_->rollback();
        return false;
    }
    return true;
}

// Keeps a copy of a lease in this file. The lease's own id is not stored: it belongs to the
// database that granted it, and this file numbers its rows itself.
bool records_db::keep_lease(const address_lease& lease, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return false;
    // The base and first counter are UNIQUE: a lease this file held before
    // (a server whose records were reset) is refused.
    return backend_
        ->query("INSERT INTO leases (address_base, first_counter, size, station, time, process) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {lease.address_base, lease.first_counter, lease.size, lease.station, lease.time, lease.process},
                why)
        .has_value();
}

// Reads the next batch and changes nothing: entries stay in the outbox until dequeue, so a batch
// that could not be delivered is simply read again. `limit` applies to allocations and operations
// separately.
std::optional<outbox_batch> records_db::queued(long long limit, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    outbox_batch batch;
    // A row_id has a meaning only together with its kind: allocation 5 and operation 5 are
    // different rows, so each query filters on the kind before it trusts the join.
    auto allocations = backend_->query(
        "SELECT " + column_list(allocation_columns, "a.") +
            " FROM outbox q JOIN allocations a ON a.id = q.row_id WHERE q.kind = 'allocation' "
            "ORDER BY q.row_id LIMIT ?1",
        {limit}, why);
    if (!allocations) return std::nullopt;
    batch.allocations = std::move(*allocations);
    // Operations only once their allocations are on their way: the server
    // finds an operation's allocation by its origin.
    if (static_cast<long long>(batch.allocations.size()) == limit) return batch;
    // The LEFT JOIN keeps operations that have no allocation; their allocation_origin is null. The
    // origin travels in place of allocation_id, which is a row number of this file alone.
    auto operations = backend_->query(
        "SELECT " + column_list(operation_columns, "o.") +
            ", a.origin AS allocation_origin FROM outbox q JOIN operations o ON o.id = q.row_id "
            "LEFT JOIN allocations a ON a.id = o.allocation_id WHERE q.kind = 'operation' "
            "ORDER BY q.row_id LIMIT ?1",
        {limit}, why);
    if (!operations) return std::nullopt;
    batch.operations = std::move(*operations);
    return batch;
}

// Counts rows of both kinds. An operation counts once however often its verdict changed, since its
// origin is the outbox's key.
std::optional<long long> records_db::queued_count(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return first_integer(backend_->query("SELECT COUNT(*) FROM outbox", {}, why));
}

// To be called with a batch that receive has accepted. Entries of other origins stay queued. If
// this fails, the whole batch remains and is sent again, which receive tolerates.
bool records_db::dequeue(const outbox_batch& sent, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why) || !backend_->begin_write(why)) return false;
    for (const auto* rows : {&sent.allocations, &sent.operations})
        for (const auto& row : *rows)
            if (!backend_->query("DELETE FROM outbox WHERE origin = ?1", {text_in(row, "origin")}, why)) {
                backend_->rollback();
                return false;
            }
    if (backend_->commit(why)) return true;
    backend_->rollback();
    return false;
}

// The server's side of the outbox: stores a batch in one transaction, so it is taken whole or not
// at all. Allocations come first, because the operations look theirs up by origin. Sending the
// same batch twice adds no second rows.
bool records_db::receive(const outbox_batch& batch, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why) || !backend_->begin_write(why)) return false;
    auto fail = [&] {
        backend_->rollback();
        return false;
    };
    // Without a named column, ON CONFLICT covers both the address and the origin. RETURNING gives
    // a row only for an insert that took place, which is how the loop below tells a stored row
    // from a skipped one.
    const std::string insert_allocation = "INSERT INTO allocations (" + column_list(allocation_columns) +
                                          ") VALUES (" + placeholders(allocation_columns) +
                                          ") ON CONFLICT DO NOTHING RETURNING id";
    // Takes the nine allocation columns plus earlier_id as ?10. Here the conflict is on the
    // origin, so a reuse that is sent again is not stored twice.
    const std::string insert_reuse = "INSERT INTO reuses (" + column_list(allocation_columns) +
                                     ", earlier_id) VALUES (" + placeholders(allocation_columns) + ", ?" +
                                     std::to_string(std::size(allocation_columns) + 1) +
                                     ") ON CONFLICT DO NOTHING";
    for (const auto& row : batch.allocations) {
        const auto values = values_in(row, allocation_columns);
        const auto inserted = backend_->query(insert_allocation, values, why);
        if (!inserted) return fail();
        if (!inserted->empty()) continue;
        // Not stored: sent before (the same origin), or the address is another's.
        const auto holder =
            backend_->query("SELECT id, origin FROM allocations WHERE address = ?1", {text_in(row, "address")}, why);
        if (!holder) return fail();
        // No holder means that the address was not what conflicted, so the origin is already
        // stored; a holder with the same origin is this very row, sent before. Any other holder,
        // including one with no origin, means the address was given twice, and the row goes on to
        // reuses.
        if (holder->empty() || text_in(holder->front(), "origin") == text_in(row, "origin")) continue;
        auto with_earlier = values;
        // The id is the holder's on this side, so earlier_id refers to a row of the same database
        // as the reuse.
        with_earlier.push_back(std::stoll(text_in(holder->front(), "id")));
        if (!backend_->query(insert_reuse, with_earlier, why)) return fail();
    }
    const std::size_t count = std::size(operation_columns);
    // The allocation is found by its origin, bound as ?28 after the 27 columns, and is null when
    // no allocation has that origin, as for one that was stored as a reuse. A row sent again
    // changes only the verdict: a stored 'fail' stays when the new row has none, and a new verdict
    // replaces the stored one.
    const std::string insert_operation =
        "INSERT INTO operations (" + column_list(operation_columns) + ", allocation_id) VALUES (" +
        placeholders(operation_columns) + ", (SELECT id FROM allocations WHERE origin = ?" +
        std::to_string(count + 1) +
        ")) ON CONFLICT (origin) DO UPDATE SET verdict = COALESCE(excluded.verdict, operations.verdict)";
    for (const auto& row : batch.operations) {
        auto values = values_in(row, operation_columns);
        // Must come last, to match the number after the columns. Empty text becomes null, and a
        // comparison with null finds no allocation.
        values.push_back(text_or_null(text_in(row, "allocation_origin")));
        if (!backend_->query(insert_operation, values, why)) return fail();
    }
    if (backend_->commit(why)) return true;
    return fail();
}

// Hands out the counters in order and null once the block is spent: a lease of 64 from 131 gives
// 131 to 194, and the 65th call gives null. The counter is used up by the call itself, whether or
// not it is recorded afterwards. There is no lock here, so callers have to take turns.
std::optional<long long> address_lease::take() {
    if (used >= size) return std::nullopt;
    return first_counter + used++;
}

// Changes the row in this database only and queues nothing, in contrast to keep_verdict. True
// means that the statement ran; an id without a row gives true as well.
bool records_db::set_verdict(std::int64_t operation_id, const std::string& verdict,
                             std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return false;
    return backend_->query("UPDATE operations SET verdict = ?1 WHERE id = ?2",
                           {verdict, static_cast<long long>(operation_id)}, why)
        .has_value();
}

// ---- reading -------------------------------------------------------------------------

namespace {

// The operations query of a filter: only the conditions asked for (so that
// each can use its index), every value a bound parameter, in `values` order.
struct operations_query {
    std::string sql;
    std::vector<std::string> values;
};

// The LEFT JOIN keeps operations without an allocation, with null for the allocation's time, base
// and counter.
operations_query query_of(const operation_filter& filter) {
    operations_query query{
        "SELECT o.id, o.started, o.ended, o.duration_ms, o.mode, o.operation, o.slot, o.device, "
        "o.chip, o.usb_serial, o.image_path, o.image_size, o.image_fingerprint, o.address, "
        "o.device_id, o.allocation_id, a.time AS allocated, a.address_base, a.counter, "
        "o.psm_names, o.rf_result, o.dcxo_trim, o.freq_drift, o.rf_power, o.gyro, "
        "o.verification, o.error_code, o.error_message, o.verdict, o.process, o.station "
        "FROM operations o LEFT JOIN allocations a ON a.id = o.allocation_id",
        {}};
    std::string where;
    const auto add = [&](const char* condition) { where += (where.empty() ? " WHERE " : " AND ") + std::string(condition); };
    const auto add_value = [&](const char* condition, const std::string& value) {
        // Empty means not asked for, so this filter cannot search for rows whose column is empty.
        if (value.empty()) return;
        add(condition);
        query.values.push_back(value);
    };
    // Times are compared as text, which works because record_time writes them in UTC at a fixed
    // width; a bare day as the start includes that whole day. The marks are unnumbered and take
    // the values in the order added here: since, failed and address give three conditions but two
    // values.
    add_value("o.ended >= ?", filter.since);
    // Looks at the error code alone; a burn that ended without an error but got the verdict 'fail'
    // is not included, whereas failed_burns_sql does include it.
    if (filter.failed) add("o.error_code <> 0");
    add_value("o.address = ?", filter.address);
    add_value("o.image_path = ?", filter.image_path);
    add_value("o.operation = ?", filter.operation);
    // With a filter, "+" keeps the id order from choosing a walk through the
    // whole table over the filter's index; the few rows found are sorted.
    query.sql += where + (where.empty() ? " ORDER BY o.id" : " ORDER BY +o.id");
    return query;
}

}  // namespace

std::optional<std::vector<record_line>> records_db::operations(const operation_filter& filter,
                                                               std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    const operations_query built = query_of(filter);
    return backend_->query(built.sql, {built.values.begin(), built.values.end()}, why);
}

std::optional<std::vector<std::string>> records_db::query_plan(const std::string& sql, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return backend_->plan(sql, why);
}

// Only the text with its marks, without the values. It opens nothing and needs no lock.
std::string records_db::operations_sql(const operation_filter& filter) { return query_of(filter).sql; }

std::optional<std::vector<record_line>> records_db::table(const std::string& name,
                                                          std::string* why) {
    // Only the two fixed queries: the name selects, it is never part of the SQL.
    const char* sql = name == "allocations" ? "SELECT * FROM allocations ORDER BY id"
                      : name == "reuses"    ? "SELECT * FROM reuses ORDER BY id"
                                            : nullptr;
    // Tested before the lock and the opening, so an unknown name fails without touching the
    // database.
    if (!sql) {
        set(why, "no table " + name);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return backend_->query(sql, {}, why);
}

// Allocations and reuses are put in one list first: an address is unique within allocations, so
// its repeats show only together with reuses. An address allocated once and reused twice gives
// three rows of kind 'address'. A row that shares both its address and its device id with others
// appears once under each kind.
std::optional<std::vector<record_line>> records_db::duplicates(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return backend_->query(
        "WITH given AS (SELECT 'allocation' AS source, id, address, device_id, mode, time, "
        "process, station FROM allocations UNION ALL SELECT 'reuse', id, address, device_id, mode, "
        "time, process, station FROM reuses) "
        "SELECT 'address' AS kind, address AS value, source, id, address, device_id, mode, time, "
        "process, station FROM given WHERE address IN (SELECT address FROM given GROUP BY address "
        "HAVING COUNT(*) > 1) "
        "UNION ALL SELECT 'device_id', device_id, source, id, address, device_id, mode, time, "
        "process, station FROM given WHERE device_id IN (SELECT device_id FROM given GROUP BY "
        "device_id HAVING COUNT(*) > 1) ORDER BY kind, value, time",
        {}, why);
}

namespace {

// Adds `condition` (its value bound) to `where` when `value` is asked for.
void add_condition(std::string& where, std::vector<record_value>& values, const char* condition,
                   const std::string& value) {
    // The condition and its value are left out together, which keeps the number of marks equal to
    // the number of values.
    if (value.empty()) return;
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
    values.emplace_back(value);
}

}  // namespace

// Builds the text and, if `values` is given, the values for its marks. The image condition goes
// inside the ranking, the window and the station outside it. For a device burned at 09:00 and
// 11:00 and a window from 10:00, the second burn keeps rank 2; with the window inside, it would
// wrongly count as a first burn.
std::string records_db::burn_counts_sql(const stats_filter& filter, std::vector<record_value>* values) {
    std::vector<record_value> bound;
    // Every burn of the image(s) is ranked per device, so that a first burn is
    // the first in all the records; the window and the station select after.
    std::string ranked = " WHERE operation = 'burn'", counted;
    add_condition(ranked, bound, "image_path = ?", filter.image_path);
    // The marks are unnumbered, so values are added in the order the text has them: the ranking's
    // image first, then the outer conditions.
    add_condition(counted, bound, "ended >= ?", filter.since);
    add_condition(counted, bound, "station = ?", filter.station);
    if (values) *values = std::move(bound);
    // A device is known by its USB serial, else its device id, else its address; a burn with none
    // of these counts as a device of its own. The prefixes keep a serial "12" apart from a device
    // id "12". Ranking is per image, so a device's first burn of another image is again a first.
    // `rejected` marks burns without an error whose verdict is 'fail', so it never overlaps an
    // error code. The hour is the time's first 13 characters, from the year to the hour.
    return "WITH burns AS (SELECT ended, station, slot, image_path, error_code, "
           "CASE WHEN error_code = 0 AND verdict = 'fail' THEN 1 ELSE 0 END AS rejected, "
           "ROW_NUMBER() OVER (PARTITION BY image_path, "
           "CASE WHEN usb_serial <> '' THEN 'usb ' || usb_serial "
           "WHEN device_id <> '' THEN 'id ' || device_id "
           "WHEN address <> '' THEN 'address ' || address "
           "ELSE 'operation ' || CAST(id AS TEXT) END ORDER BY ended, id) AS nth "
           "FROM operations" +
           ranked +
           ") SELECT station, slot, image_path, substr(ended, 1, 13) AS hour, error_code, rejected, "
           "CASE WHEN nth = 1 THEN 1 ELSE 0 END AS first_burn, COUNT(*) AS burns FROM burns" +
           counted + " GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4";
}

// Gives one line for each combination of station, slot, image, hour, error code, rejection and
// first burn, with its count; totals over fewer of these are sums of the lines.
std::optional<std::vector<record_line>> records_db::burn_counts(const stats_filter& filter, std::string* why) {
    std::vector<record_value> values;
    const std::string sql = burn_counts_sql(filter, &values);
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return backend_->query(sql, values, why);
}

// Newest first, with the id deciding between equal times. The condition on error code and verdict
// repeats that of the partial index operations_failed_ended; if the two differ, the index may no
// longer serve this query.
std::string records_db::failed_burns_sql(const stats_filter& filter, std::vector<record_value>* values) {
    std::vector<record_value> bound;
    std::string where = " WHERE operation = 'burn' AND (error_code <> 0 OR verdict = 'fail')";
    add_condition(where, bound, "image_path = ?", filter.image_path);
    add_condition(where, bound, "ended >= ?", filter.since);
    add_condition(where, bound, "station = ?", filter.station);
    // The limit's mark is the last one in the text, so its value has to be bound after the
    // filter's.
    bound.emplace_back(failed_burns_kept);
    if (values) *values = std::move(bound);
    return "SELECT ended, station, slot, device, device_id, address, image_path, error_code, verdict, "
           "error_message FROM operations" +
           where + " ORDER BY ended DESC, id DESC LIMIT ?";
}

std::optional<std::vector<record_line>> records_db::latest_failed_burns(const stats_filter& filter,
                                                                        std::string* why) {
    std::vector<record_value> values;
    const std::string sql = failed_burns_sql(filter, &values);
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    return backend_->query(sql, values, why);
}

// ---- times and processes ---------------------------------------------------------------

std::string record_time(std::int64_t unix_milliseconds) {
    // The whole seconds go to the calendar fields and the remainder to the fraction: 1234 ms is
    // second 1 and ".234Z". Both operations round toward zero, so the time is expected to be at or
    // after the epoch.
    const std::time_t seconds = static_cast<std::time_t>(unix_milliseconds / 1000);
    std::tm utc{};
    // Writes UTC into the caller's own struct, unlike gmtime, whose shared buffer other threads
    // could overwrite.
    gmtime_r(&seconds, &utc);
    char text[40];
    // The fixed width makes text order equal time order, which the window conditions, the sorting
    // by `ended` and the 13 characters of the hour in burn_counts_sql rely on.
    const size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + used, sizeof text - used, ".%03dZ",
                  static_cast<int>(unix_milliseconds % 1000));
    return text;
}

// Taken from the system clock, which can be set back, so a later row may carry an earlier time.
std::string record_time_now() {
    return record_time(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// Built from the default station name, not from the station_ of any object, so the two can differ
// in one row. The system may give a process number out again later, so the text tells apart
// processes running at the same time, not every run.
std::string record_process() { return default_station_name() + ":" + std::to_string(::getpid()); }

}  // namespace corvane
