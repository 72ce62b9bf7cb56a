#pragma once
// The configuration store: a JSON settings file with a built-in default table
// and a version, read and changed by key path.

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace corvane {

class config_json_file {
public:
    // Empty store that never touches a file.
    config_json_file() = default;
    // Loads `path` by the load rule against `defaults`, then saves.
    config_json_file(std::filesystem::path path, json defaults);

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
    // rename). Returns false when it could not, after one console line; the
    // store keeps working from memory.
    bool save();

    // Applies the (key, value) members of a request payload: tries
    // (key, "current") first, then (key); saves once.
    void set_values(const json& payload);

    // Holds the store's lock across a read-modify-save sequence.
    std::unique_lock<std::recursive_mutex> lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    json settings_ = json::object();
    mutable std::recursive_mutex mutex_;
};

// The file format: four-space indentation, "\uXXXX" for every non-ASCII character.
std::string config_file_text(const json& settings);

// Default tables (built once per process; the random address parts are drawn then).
const json& dev_config_defaults();
const json& fac_config_defaults();

// The two process-wide stores over "dev_config.json" and "fac_config.json" in
// the data directory, built on first use.
config_json_file& dev_config();
config_json_file& fac_config();

// Decimal parse of `firmware_bt_incr`, held as a number or as decimal text.
std::optional<long long> read_counter(const json& value);

}  // namespace corvane
