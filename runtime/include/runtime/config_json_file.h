#pragma once
// The configuration store: a JSON settings file with a built-in default table
// and a version, read and changed by key path.

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace corvane {

class config_json_file;

// The lock file that holds a store over `config_path` across processes.
std::filesystem::path config_lock_path(const std::filesystem::path& config_path);

// The store's lock, held across a read-modify-save sequence: the store's mutex
// in this process and, for a store with a file, an advisory lock on the lock
// file beside it ("dev_config.json.lock") across processes. Taking the
// outermost hold reloads what other processes saved meanwhile (every setting
// this process has not changed since its last save).
class config_hold {
public:
    config_hold(config_hold&& other) noexcept;
    config_hold& operator=(config_hold&&) = delete;
    config_hold(const config_hold&) = delete;
    ~config_hold();

    // True when the lock across processes is held (always for a store without a file).
    bool across_processes() const { return across_processes_; }
    // Why it is not held.
    const std::string& why() const { return why_; }

private:
    friend class config_json_file;
    explicit config_hold(const config_json_file& store);

    const config_json_file* store_;
    std::unique_lock<std::recursive_mutex> mutex_;
    bool across_processes_ = false;
    std::string why_;
};

class config_json_file {
public:
    // Empty store that never touches a file.
    config_json_file() = default;
    // Loads `path` by the load rule against `defaults`, then saves (both under the hold).
    config_json_file(std::filesystem::path path, json defaults);
    ~config_json_file();

    config_json_file(const config_json_file&) = delete;
    config_json_file& operator=(const config_json_file&) = delete;

    // A copy of the live settings map.
    json get_all() const;
    // dict_read on the settings map.
    json read(std::initializer_list<std::string_view> keys) const;
    json read(const std::vector<std::string>& keys) const;
    // Replaces the value at the end of an existing, non-null path; returns the
    // last key, or null (and changes nothing) when the path does not lead there.
    json modify(const json& value, std::initializer_list<std::string_view> keys);
    json modify(const json& value, const std::vector<std::string>& keys);
    // Writes the whole map to the file (atomically: temporary file, flush,
    // rename), under the hold, so settings other processes saved meanwhile are
    // kept. Returns false when it could not, after one console line; the store
    // keeps working from memory.
    bool save();
    // modify + save as one step: when the save fails the old value is back in
    // force, as if nothing had happened. False when the path does not lead to
    // a value or the save failed.
    bool modify_and_save(const json& value, const std::vector<std::string>& keys);

    // Replaces the whole settings map by `settings` (a map with the same
    // top-level keys) and saves, as one step under the hold: when the save
    // fails the previous map is back in force. False when the keys differ or
    // the save failed.
    bool replace_all_and_save(const json& settings);

    // Applies the (key, value) members of a request payload: tries
    // (key, "current") first, then (key); saves once.
    void set_values(const json& payload);

    // Holds the store's lock across a read-modify-save sequence (see config_hold).
    config_hold lock() const { return config_hold(*this); }

    const std::filesystem::path& path() const { return path_; }
    // The lock file beside the file ("dev_config.json.lock"); empty without a file.
    std::filesystem::path lock_path() const { return config_lock_path(path_); }

    // Device, inode, size and modification time of the file.
    struct file_stamp {
        unsigned long long device, inode;
        long long size, seconds, nanoseconds;
        bool operator==(const file_stamp&) const = default;
    };

private:
    friend class config_hold;
    // Cross-process part of the hold; called with mutex_ held.
    bool lock_file(std::string* why) const;
    void unlock_file() const;
    // Takes the values other processes saved, except those changed here since the last save.
    void reload() const;

    std::filesystem::path path_;
    mutable json settings_ = json::object();
    // Top-level keys changed since the last successful save.
    std::set<std::string> changed_;
    mutable std::recursive_mutex mutex_;
    mutable int hold_depth_ = 0;
    mutable int lock_fd_ = -1;
    mutable bool file_locked_ = false;
    // The file as this store last read or wrote it.
    mutable std::optional<file_stamp> known_;
};

// The file format: four-space indentation, "\uXXXX" for every non-ASCII character.
std::string config_file_text(const json& settings);

// Default tables (built once per process; the random address parts are drawn then).
const json& dev_config_defaults();
const json& fac_config_defaults();

// "dev_config.json" and "fac_config.json" in the data directory.
std::filesystem::path dev_config_path();
std::filesystem::path fac_config_path();

// The two process-wide stores over "dev_config.json" and "fac_config.json" in
// the data directory, built on first use.
config_json_file& dev_config();
config_json_file& fac_config();

// Puts `defaults` in force in `store` and saves, keeping the stored values of
// the top-level keys in `kept` (the address base and counter, say), all under
// the store's hold across processes: an allocation in another process runs
// wholly before or wholly after, so no address is lost or given twice. False,
// with the reason in `why`, when the hold or the save fails; nothing changes then.
// `saved`, when given, gets the settings as saved (read under the same hold,
// so they are the kept values, not those of an allocation that came after).
bool restore_defaults(config_json_file& store, const json& defaults,
                      const std::vector<std::string>& kept, std::string* why,
                      json* saved = nullptr);

// Decimal parse of `firmware_bt_incr`, held as a number or as decimal text.
std::optional<long long> read_counter(const json& value);

}  // namespace corvane
