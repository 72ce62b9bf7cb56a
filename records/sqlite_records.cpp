// The records in one SQLite file: WAL mode and a busy time-out let several
// processes write at once, each in short transactions.

#include <sqlite3.h>

#include "records/records_backend.h"

namespace corvane {
namespace fs = std::filesystem;
namespace {

// Other writers hold the database for one short transaction at a time.
constexpr int busy_timeout_ms = 10000;

std::string error_of(sqlite3* db) {
    // SQLite leaves the handle null when it cannot allocate the connection, and then there is
    // nothing to ask for a message.
    return db ? sqlite3_errmsg(db) : "out of memory";
}

void set(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// A prepared statement, finalised on scope exit.
class statement {
public:
    // A failed prepare leaves stmt_ null. bind() then does nothing and rows() returns null, so
    // callers need to check only the result of rows().
    statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK)
            stmt_ = nullptr;
    }
    ~statement() { sqlite3_finalize(stmt_); }
    // A copy would finalise the same statement twice.
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void bind(int at, const record_value& value) {
        if (!stmt_) return;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the value need not
        // outlive this call.
        if (const auto* text = std::get_if<std::string>(&value))
            sqlite3_bind_text(stmt_, at, text->data(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        else if (const auto* number = std::get_if<long long>(&value))
            sqlite3_bind_int64(stmt_, at, *number);
        else
            sqlite3_bind_null(stmt_, at);
    }
    // Every row, column names kept; null on an error.
    std::optional<std::vector<record_line>> rows() {
        std::vector<record_line> out;
        if (!stmt_) return std::nullopt;
        for (;;) {
            // Any state other than a row or the end, such as a lock still held after the busy
            // time-out, drops the rows read so far, so a caller never gets a partial result.
            const int state = sqlite3_step(stmt_);
            if (state == SQLITE_DONE) return out;
            if (state != SQLITE_ROW) return std::nullopt;
            record_line line;
            const int count = sqlite3_column_count(stmt_);
            for (int i = 0; i < count; ++i) {
                std::optional<std::string> value;
                // The type is read before the text, because sqlite3_column_text may convert the
                // value and the type is undefined after that. The integer flag below needs the
                // stored type.
                const int type = sqlite3_column_type(stmt_, i);
                if (type != SQLITE_NULL) {
                    const unsigned char* text = sqlite3_column_text(stmt_, i);
                    value = text ? reinterpret_cast<const char*>(text) : "";
                }
                line.columns.emplace_back(sqlite3_column_name(stmt_, i), std::move(value));
                line.integer.push_back(type == SQLITE_INTEGER);
            }
            out.push_back(std::move(line));
        }
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection to one file. The constructor only keeps the path; open() must succeed before any
// query or transaction.
class sqlite_backend final : public records_backend {
public:
    explicit sqlite_backend(fs::path file) : file_(std::move(file)) {}
    ~sqlite_backend() override { close(); }

    std::string where() const override { return file_.string(); }
    bool is_open() const override { return db_ != nullptr; }
    void close() override {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    // Does nothing if the connection is already open. A failure leaves db_ null, so is_open()
    // stays false and a later call starts again from the beginning.
    bool open(std::string* why) override {
        if (db_) return true;
        auto fail = [&](const std::string& text) {
            set(why, file_.string() + ": " + text);
            close();
            return false;
        };
        // NOFOLLOW refuses a path that contains a symbolic link. NOMUTEX turns off SQLite's own
        // locking of the connection, so callers must not use one backend from two threads at once.
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
        // The message is built before fail() closes the handle, since SQLite can return a handle
        // that carries the reason even when opening fails.
        if (sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            return fail(error_of(db_));
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        sqlite3_extended_result_codes(db_, 1);
        {
            statement mode(db_, "PRAGMA journal_mode=WAL");
            const auto rows = mode.rows();
            const auto* value =
                rows && rows->size() == 1 ? rows->front().find("journal_mode") : nullptr;
            if (!value || !*value || **value != "wal")
                return fail("cannot use WAL mode: " + error_of(db_));
        }
        std::string reason;
        // Both settings belong to the connection and not to the file, so they are set on every
        // open. FULL syncs the log at each commit, so a committed record survives a power loss.
        if (!exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", &reason)) return fail(reason);
        return true;
    }

    // IMMEDIATE takes the write lock at the start, so the wait for other writers happens here and
    // not halfway through, when a reading transaction turns into a writing one.
    bool begin_write(std::string* why) override { return exec("BEGIN IMMEDIATE", why, true); }
    bool commit(std::string* why) override { return exec("COMMIT", why, true); }
    // The result is dropped: SQLite may already have rolled back by itself after an error, and
    // then this statement fails harmlessly.
    void rollback() override { exec("ROLLBACK", nullptr); }

    // SQLite keeps user_version in the file header, and it is 0 in a new file.
    std::optional<long long> schema_version(std::string* why) override {
        statement read(db_, "PRAGMA user_version");
        const auto rows = read.rows();
        if (!rows || rows->size() != 1 || rows->front().columns.empty() ||
            !rows->front().columns[0].second) {
            set(why, failure());
            return std::nullopt;
        }
        return std::stoll(*rows->front().columns[0].second);
    }
    bool set_schema_version(int version, std::string* why) override {
        // The version is this program's own number, never outside text.
        return exec("PRAGMA user_version=" + std::to_string(version), why);
    }
    // Runs several statements separated by semicolons and stops at the first error. Those before
    // it stay in effect unless the caller has opened a transaction around the call.
    bool migrate(std::string_view statements, std::string* why) override {
        return exec(std::string(statements), why);
    }

    std::optional<std::vector<record_line>> query(std::string_view sql,
                                                  const std::vector<record_value>& values,
                                                  std::string* why) override {
        statement stmt(db_, sql);
        // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
        for (std::size_t i = 0; i < values.size(); ++i)
            stmt.bind(static_cast<int>(i + 1), values[i]);
        auto rows = stmt.rows();
        if (!rows) set(why, failure());
        return rows;
    }

    std::optional<std::vector<std::string>> plan(std::string_view sql, std::string* why) override {
        // SQLite explains the statement without running it, so its parameters can stay unbound.
        auto rows = query("EXPLAIN QUERY PLAN " + std::string(sql), {}, why);
        if (!rows) return std::nullopt;
        std::vector<std::string> details;
        for (const auto& row : *rows)
            if (const auto* detail = row.find("detail"); detail && *detail)
                details.push_back(**detail);
        return details;
    }

private:
    std::string failure() const { return file_.string() + ": " + error_of(db_); }
    // `with_file`: the reason names the database file.
    bool exec(const std::string& sql, std::string* why, bool with_file = false) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        // The text is copied before the message is freed; sqlite3_free accepts null.
        const std::string text = message ? message : error_of(db_);
        sqlite3_free(message);
        set(why, with_file ? file_.string() + ": " + text : text);
        return false;
    }

    fs::path file_;
    sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<records_backend> sqlite_records(fs::path file) {
    return std::make_unique<sqlite_backend>(std::move(file));
}

}  // namespace corvane
