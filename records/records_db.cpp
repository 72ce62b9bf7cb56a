#include "records/records_db.h"

#include <sqlite3.h>
#include <unistd.h>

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
static constexpr std::array<std::string_view, 2> migrations = {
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
};

int records_db::schema_version() { return static_cast<int>(migrations.size()); }

// Other writers hold the database for one short transaction at a time.
static constexpr int busy_timeout_ms = 10000;

// ---- statements --------------------------------------------------------------------

namespace {

std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The database file and what SQLite last said about it.
std::string failure_of(const fs::path& file, sqlite3* db) { return file.string() + ": " + error_of(db); }

// A prepared statement with bound parameters, finalised on scope exit.
class statement {
public:
    statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK)
            stmt_ = nullptr;
    }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    statement& bind(int at, const std::string& text) {
        if (stmt_) sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    statement& bind(int at, long long value) {
        if (stmt_) sqlite3_bind_int64(stmt_, at, value);
        return *this;
    }
    template <typename T>
    statement& bind(int at, const std::optional<T>& value) {
        if (!stmt_) return *this;
        if (value) return bind(at, static_cast<long long>(*value));
        sqlite3_bind_null(stmt_, at);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    std::string text(int column) {
        const unsigned char* value = sqlite3_column_text(stmt_, column);
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    long long integer(int column) { return sqlite3_column_int64(stmt_, column); }
    // Every remaining row, column names kept.
    std::optional<std::vector<record_line>> rows() {
        std::vector<record_line> out;
        for (;;) {
            int state = step();
            if (state == SQLITE_DONE) return out;
            if (state != SQLITE_ROW) return std::nullopt;
            record_line line;
            const int count = sqlite3_column_count(stmt_);
            for (int i = 0; i < count; ++i) {
                std::optional<std::string> value;
                const int type = sqlite3_column_type(stmt_, i);
                if (type != SQLITE_NULL) value = text(i);
                line.columns.emplace_back(sqlite3_column_name(stmt_, i), std::move(value));
                line.integer.push_back(type == SQLITE_INTEGER);
            }
            out.push_back(std::move(line));
        }
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql, std::string* why) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (why) *why = message ? message : error_of(db);
    sqlite3_free(message);
    return false;
}

void set(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

const std::optional<std::string>* record_line::find(const std::string& name) const {
    for (const auto& [column, value] : columns)
        if (column == name) return &value;
    return nullptr;
}

// ---- connection --------------------------------------------------------------------

records_db::records_db(fs::path file) : file_(std::move(file)) {}

records_db::~records_db() { close_locked(); }

records_db& records_db::in_directory(const fs::path& directory) {
    static std::mutex mutex;
    // Never destroyed: jobs may still record while the process ends.
    static auto* open = new std::map<fs::path, std::unique_ptr<records_db>>();
    std::lock_guard lock(mutex);
    const fs::path key = fs::absolute(directory).lexically_normal();
    auto& db = (*open)[key];
    if (!db) db = std::make_unique<records_db>(file_in(key));
    return *db;
}

fs::path records_db::file_in(const fs::path& directory) {
    return directory / "records.sqlite";
}

records_db& records_db::process() { return in_directory(layout::data_dir()); }

void records_db::close_locked() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool records_db::ready(std::string* why) {
    std::lock_guard lock(mutex_);
    return open_locked(why);
}

bool records_db::open_locked(std::string* why) {
    if (db_) return true;
    std::string reason;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    auto fail = [&](std::string text) {
        set(why, file_.string() + ": " + text);
        close_locked();
        return false;
    };
    if (sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        return fail(error_of(db_));
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    sqlite3_extended_result_codes(db_, 1);
    {
        statement mode(db_, "PRAGMA journal_mode=WAL");
        if (mode.step() != SQLITE_ROW || mode.text(0) != "wal")
            return fail("cannot use WAL mode: " + error_of(db_));
    }
    if (!exec(db_, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", &reason)) return fail(reason);

    // Migrations run in one write transaction, so two processes opening a new
    // database at once migrate it once.
    if (!exec(db_, "BEGIN IMMEDIATE", &reason)) return fail(reason);
    long long version = -1;
    {
        statement read(db_, "PRAGMA user_version");
        if (read.step() == SQLITE_ROW) version = read.integer(0);
    }
    if (version < 0 || version > schema_version()) {
        exec(db_, "ROLLBACK", nullptr);
        return fail(version < 0 ? "cannot read the schema version"
                                : "schema version " + std::to_string(version) +
                                      " is newer than this program's " +
                                      std::to_string(schema_version()));
    }
    for (auto step = static_cast<std::size_t>(version); step < migrations.size(); ++step) {
        if (!exec(db_, std::string(migrations[step]).c_str(), &reason)) {
            exec(db_, "ROLLBACK", nullptr);
            return fail("migration to version " + std::to_string(step + 1) + " failed: " + reason);
        }
    }
    // The version is this program's own constant, never outside text.
    const std::string set_version = "PRAGMA user_version=" + std::to_string(schema_version());
    if (!exec(db_, set_version.c_str(), &reason) || !exec(db_, "COMMIT", &reason)) {
        exec(db_, "ROLLBACK", nullptr);
        return fail(reason);
    }
    return true;
}

// ---- writing -------------------------------------------------------------------------

allocation_outcome records_db::allocate(const allocation_row& row, bool refuse_reuse,
                                        const std::function<bool()>& save_counter) {
    std::lock_guard lock(mutex_);
    allocation_outcome out;
    if (!open_locked(&out.why)) return out;
    auto unavailable = [&](bool rollback) {
        out = {};
        out.why = failure_of(file_, db_);
        if (rollback) exec(db_, "ROLLBACK", nullptr);
        return out;
    };
    if (!exec(db_, "BEGIN IMMEDIATE", nullptr)) return unavailable(false);
    const std::string now = record_time_now();
    const std::string process_name = record_process();

    statement earlier(db_, "SELECT id, device_id, time, process FROM allocations WHERE address = ?1");
    earlier.bind(1, row.address);
    const int found = earlier.step();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return unavailable(true);
    if (found == SQLITE_ROW) {
        out.earlier_device_id = earlier.text(1);
        out.earlier_time = earlier.text(2);
        out.earlier_process = earlier.text(3);
        if (refuse_reuse) {
            exec(db_, "ROLLBACK", nullptr);
            out.what = allocation_outcome::refused;
            return out;
        }
        statement insert(db_,
                         "INSERT INTO reuses (address, device_id, address_base, counter, mode, "
                         "time, process, earlier_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insert.bind(1, row.address).bind(2, row.device_id).bind(3, row.address_base);
        insert.bind(4, row.counter).bind(5, row.mode).bind(6, now).bind(7, process_name);
        insert.bind(8, earlier.integer(0));
        if (!insert.run()) return unavailable(true);
        out.what = allocation_outcome::reused;
    } else {
        statement insert(db_,
                         "INSERT INTO allocations (address, device_id, address_base, counter, "
                         "mode, time, process) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.bind(1, row.address).bind(2, row.device_id).bind(3, row.address_base);
        insert.bind(4, row.counter).bind(5, row.mode).bind(6, now).bind(7, process_name);
        if (!insert.run()) return unavailable(true);
        out.what = allocation_outcome::recorded;
    }
    out.id = sqlite3_last_insert_rowid(db_);
    if (!save_counter()) {
        exec(db_, "ROLLBACK", nullptr);
        out.what = allocation_outcome::not_saved;
        return out;
    }
    if (!exec(db_, "COMMIT", &out.why)) {
        exec(db_, "ROLLBACK", nullptr);
        out.why = file_.string() + ": " + out.why + " (the counter moved past the address)";
        out.what = allocation_outcome::unavailable;
        out.counter_saved = true;
    }
    return out;
}

std::optional<std::int64_t> records_db::add_operation(const operation_row& row, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    statement insert(
        db_,
        "INSERT INTO operations (started, ended, duration_ms, mode, operation, slot, device, "
        "chip, usb_serial, image_path, image_size, image_fingerprint, allocation_id, address, "
        "device_id, psm_names, rf_result, dcxo_trim, freq_drift, rf_power, gyro, verification, "
        "error_code, error_message, process) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
    insert.bind(1, row.started).bind(2, row.ended).bind(3, row.duration_ms).bind(4, row.mode);
    insert.bind(5, row.operation).bind(6, static_cast<long long>(row.slot)).bind(7, row.device);
    insert.bind(8, row.chip).bind(9, row.usb_serial).bind(10, row.image_path);
    insert.bind(11, row.image_size).bind(12, row.image_fingerprint).bind(13, row.allocation_id);
    insert.bind(14, row.address).bind(15, row.device_id).bind(16, row.psm_names);
    insert.bind(17, row.rf_result).bind(18, row.dcxo_trim).bind(19, row.freq_drift);
    insert.bind(20, row.rf_power).bind(21, row.gyro).bind(22, row.verification);
    insert.bind(23, static_cast<long long>(row.error_code)).bind(24, row.error_message);
    insert.bind(25, row.process);
    if (!insert.run()) {
        set(why, failure_of(file_, db_));
        return std::nullopt;
    }
    return sqlite3_last_insert_rowid(db_);
}

bool records_db::set_verdict(std::int64_t operation_id, const std::string& verdict,
                             std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return false;
    statement update(db_, "UPDATE operations SET verdict = ?1 WHERE id = ?2");
    update.bind(1, verdict).bind(2, static_cast<long long>(operation_id));
    if (update.run()) return true;
    set(why, failure_of(file_, db_));
    return false;
}

// ---- reading -------------------------------------------------------------------------

namespace {

// The operations query of a filter: only the conditions asked for (so that
// each can use its index), every value a bound parameter, in `values` order.
struct operations_query {
    std::string sql;
    std::vector<std::string> values;
};

operations_query query_of(const operation_filter& filter) {
    operations_query query{
        "SELECT o.id, o.started, o.ended, o.duration_ms, o.mode, o.operation, o.slot, o.device, "
        "o.chip, o.usb_serial, o.image_path, o.image_size, o.image_fingerprint, o.address, "
        "o.device_id, o.allocation_id, a.time AS allocated, a.address_base, a.counter, "
        "o.psm_names, o.rf_result, o.dcxo_trim, o.freq_drift, o.rf_power, o.gyro, "
        "o.verification, o.error_code, o.error_message, o.verdict, o.process "
        "FROM operations o LEFT JOIN allocations a ON a.id = o.allocation_id",
        {}};
    std::string where;
    const auto add = [&](const char* condition) { where += (where.empty() ? " WHERE " : " AND ") + std::string(condition); };
    const auto add_value = [&](const char* condition, const std::string& value) {
        if (value.empty()) return;
        add(condition);
        query.values.push_back(value);
    };
    add_value("o.ended >= ?", filter.since);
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
    statement query(db_, built.sql);
    for (std::size_t i = 0; i < built.values.size(); ++i) query.bind(static_cast<int>(i + 1), built.values[i]);
    auto rows = query.rows();
    if (!rows) set(why, failure_of(file_, db_));
    return rows;
}

std::optional<std::vector<std::string>> records_db::query_plan(const std::string& sql, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    statement query(db_, "EXPLAIN QUERY PLAN " + sql);
    auto rows = query.rows();
    if (!rows) {
        set(why, failure_of(file_, db_));
        return std::nullopt;
    }
    std::vector<std::string> details;
    for (const auto& row : *rows)
        if (const auto* detail = row.find("detail"); detail && *detail) details.push_back(**detail);
    return details;
}

std::string records_db::operations_sql(const operation_filter& filter) { return query_of(filter).sql; }

std::optional<std::vector<record_line>> records_db::table(const std::string& name,
                                                          std::string* why) {
    // Only the two fixed queries: the name selects, it is never part of the SQL.
    const char* sql = name == "allocations" ? "SELECT * FROM allocations ORDER BY id"
                      : name == "reuses"    ? "SELECT * FROM reuses ORDER BY id"
                                            : nullptr;
    if (!sql) {
        set(why, "no table " + name);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    statement query(db_, sql);
    auto rows = query.rows();
    if (!rows) set(why, failure_of(file_, db_));
    return rows;
}

std::optional<std::vector<record_line>> records_db::duplicates(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!open_locked(why)) return std::nullopt;
    statement query(
        db_,
        "WITH given AS (SELECT 'allocation' AS source, id, address, device_id, mode, time, "
        "process FROM allocations UNION ALL SELECT 'reuse', id, address, device_id, mode, time, "
        "process FROM reuses) "
        "SELECT 'address' AS kind, address AS value, source, id, address, device_id, mode, time, "
        "process FROM given WHERE address IN (SELECT address FROM given GROUP BY address HAVING "
        "COUNT(*) > 1) "
        "UNION ALL SELECT 'device_id', device_id, source, id, address, device_id, mode, time, "
        "process FROM given WHERE device_id IN (SELECT device_id FROM given GROUP BY device_id "
        "HAVING COUNT(*) > 1) ORDER BY kind, value, time");
    auto rows = query.rows();
    if (!rows) set(why, failure_of(file_, db_));
    return rows;
}

// ---- times and processes ---------------------------------------------------------------

std::string record_time(std::int64_t unix_milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_milliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + used, sizeof text - used, ".%03dZ",
                  static_cast<int>(unix_milliseconds % 1000));
    return text;
}

std::string record_time_now() {
    return record_time(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

std::string record_process() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(::getpid());
}

}  // namespace corvane
