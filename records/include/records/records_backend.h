#pragma once
// The store under the burn records: one connection to SQLite (records.sqlite
// in the data directory) or to a PostgreSQL server shared by a line. The
// records code above speaks one SQL over it (placeholders "?1" or "?", every
// value bound, never spliced); a back end only connects, runs statements,
// keeps one writer at a time and keeps the schema version. Not thread-safe:
// records_db serialises its use.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// A row of a query, column name to text (null columns are empty).
struct record_line {
    std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    std::vector<bool> integer;  // per column: the value is an integer
    const std::optional<std::string>* find(const std::string& name) const;
};

// A bound value: null, an integer or text.
using record_value = std::variant<std::monostate, long long, std::string>;

class records_backend {
public:
    virtual ~records_backend() = default;

    // Where the records are, for messages: the file, or the server's URL
    // without its password.
    virtual std::string where() const = 0;

    // Connects when not connected; false with the reason.
    virtual bool open(std::string* why) = 0;
    virtual bool is_open() const = 0;
    virtual void close() = 0;

    // A transaction that is the only writer of the records until commit or
    // rollback (across processes and, on a server, across the line).
    virtual bool begin_write(std::string* why) = 0;
    virtual bool commit(std::string* why) = 0;
    virtual void rollback() = 0;

    // The schema version (0 for an empty store), inside begin_write.
    virtual std::optional<long long> schema_version(std::string* why) = 0;
    virtual bool set_schema_version(int version, std::string* why) = 0;
    // Runs one migration (several statements), inside begin_write.
    virtual bool migrate(std::string_view statements, std::string* why) = 0;

    // Runs one statement with bound values; its rows (none for a statement
    // without a result), or null with the reason.
    virtual std::optional<std::vector<record_line>> query(std::string_view sql,
                                                          const std::vector<record_value>& values,
                                                          std::string* why) = 0;

    // The steps the store plans for `sql`, one text each (SQLite only).
    virtual std::optional<std::vector<std::string>> plan(std::string_view sql,
                                                         std::string* why) = 0;
};

// The SQLite records in `file`.
std::unique_ptr<records_backend> sqlite_records(std::filesystem::path file);
// The records on the PostgreSQL server of `url` (postgresql:// or postgres://).
std::unique_ptr<records_backend> postgresql_records(std::string url);

// Where a data directory keeps its records: the environment variable
// CORVANE_RECORDS_URL, else "records_url" in the station settings file
// "station.json" of the directory, else records.sqlite in the directory.
// The station's name is "station" in station.json, else the host name.
// A station.json that is not a JSON object, or whose records_url, station or
// lease_size does not fit, makes the location invalid.
struct records_location {
    enum kind { sqlite, postgresql, invalid } what = sqlite;
    std::filesystem::path file;  // sqlite: the database file
    std::string url;             // postgresql: the URL (may hold a password: never shown)
    std::string why;             // invalid: the reason
    // From station.json: the station's name in every row it writes and in its
    // leases ("station", default the host name; empty: the host name) and how
    // many addresses one lease on a server holds ("lease_size", default 64).
    std::string station;
    long long lease_size = 64;
    // For messages and logs: the file, or the URL without its password.
    std::string shown() const;
};
records_location locate_records(const std::filesystem::path& directory);
// The station settings file of a directory.
std::filesystem::path station_settings_file(const std::filesystem::path& directory);
// The name of a station without one in its station.json: the host name.
std::string default_station_name();
// `url` with any password (user:password@, password=...) removed.
std::string url_without_password(const std::string& url);

}  // namespace corvane
