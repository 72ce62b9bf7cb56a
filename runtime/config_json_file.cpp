#include "runtime/config_json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "runtime/bt_address.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/utility.h"

namespace corvane {
namespace fs = std::filesystem;

static std::set<std::string> top_level_keys(const json& map) {
    std::set<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.insert(it.key());
    return keys;
}

// A stored file is accepted whole or not at all: the same top-level keys and the same cfg_version.
// With defaults at 1.2.0, a file at 1.1.9 is ignored. The object test comes first because value()
// throws on other types, and defaults must contain cfg_version because a const operator[] cannot
// add it.
static bool file_replaces_defaults(const json& stored, const json& defaults) {
    return stored.is_object() && top_level_keys(stored) == top_level_keys(defaults) &&
           stored.value("cfg_version", json()) == defaults["cfg_version"];
}

// ---- the hold ------------------------------------------------------------------

// A lock holder that died leaves no lock behind (the system drops it with the
// descriptor); a live one holds it only across one read-modify-save. Waiting
// longer than this means something is wrong with the other process.
static constexpr auto file_lock_patience = std::chrono::seconds(10);

config_hold::config_hold(const config_json_file& store)
    : store_(&store), mutex_(store.mutex_) {
    // A store without a path has nothing to share, so the hold counts as complete. It leaves
    // hold_depth_ alone, and the destructor skips such stores to match.
    if (store.path_.empty()) {
        across_processes_ = true;
        return;
    }
    // Only the outermost hold locks and reloads. In modify_and_save the depth goes to 1, save
    // raises it to 2 and drops it back to 1, and the file stays locked until it reaches 0.
    if (store.hold_depth_++ > 0) {
        across_processes_ = store.file_locked_;
        if (!across_processes_) why_ = "the lock file could not be locked";
        return;
    }
    across_processes_ = store.lock_file(&why_);
    // Without the lock the file is still the best knowledge of what others saved.
    store.reload();
}

// Clearing other.store_ makes the moved-from destructor do nothing, so one hold lowers the depth
// exactly once.
config_hold::config_hold(config_hold&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      mutex_(std::move(other.mutex_)),
      across_processes_(other.across_processes_),
      why_(std::move(other.why_)) {}

// The body runs before the members are destroyed, so the mutex still guards the depth and the
// unlocking.
config_hold::~config_hold() {
    if (!store_ || store_->path_.empty()) return;
    if (--store_->hold_depth_ == 0) store_->unlock_file();
}

bool config_json_file::lock_file(std::string* why) const {
    if (lock_fd_ < 0) {
        const fs::path lock_path = this->lock_path();
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (lock_fd_ < 0) {
            *why = lock_path.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + file_lock_patience;
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = std::string("cannot lock ") + path_.string() + ".lock: " + std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = path_.string() + ".lock is held by another process for too long";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    file_locked_ = true;
    return true;
}

void config_json_file::unlock_file() const {
    if (!file_locked_) return;
    ::flock(lock_fd_, LOCK_UN);
    file_locked_ = false;
}

// ---- the store ---------------------------------------------------------------------

// A configuration file is a few kilobytes; anything far larger is not one.
static constexpr std::uint64_t config_file_limit = 16u * 1024 * 1024;

// What tells one saved state of the file from another without reading it
// (every save renames a new file into place).
static std::optional<config_json_file::file_stamp> stamp_of(const fs::path& path) {
    struct stat info {};
    // A missing file has no stamp, and reload does not treat that as unchanged.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return config_json_file::file_stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                                        info.st_mtim.tv_nsec};
}

void config_json_file::reload() const {
    // Unchanged since this store last read or wrote it: nothing to take.
    const auto stamp = stamp_of(path_);
    if (stamp && known_ && *stamp == *known_) return;
    auto content = read_regular_file(path_, nullptr, config_file_limit);
    if (!content) return;
    // The stamp was taken before the read. If the file is replaced in between, the older stamp no
    // longer matches and the next reload reads again. It is kept even for unusable content, which
    // is then not parsed again until the file changes.
    known_ = stamp;
    json stored = json::parse(content->begin(), content->end(), nullptr, false);
    if (stored.is_discarded() || !file_replaces_defaults(stored, settings_)) return;
    if (changed_.empty()) {
        // The load rule: the file's object replaces the map, exactly as stored.
        settings_ = std::move(stored);
        return;
    }
    // Merging is by top-level key. If this store changed rf_check while another process saved a
    // new customer_code, the new code is taken and the local rf_check stays.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (!changed_.count(it.key())) settings_[it.key()] = it.value();
}

config_json_file::config_json_file(fs::path path, json defaults)
    : path_(std::move(path)), settings_(std::move(defaults)) {
    // Null defaults clear the path too, so holds and saves leave the disk alone. The object is
    // empty, and modify finds no key to change.
    if (path_.empty() || settings_.is_null()) {
        path_.clear();
        settings_ = json::object();
        return;
    }
    // The hold applies the load rule (the file against the defaults) and keeps
    // another process from saving between this load and the save below.
    auto hold = lock();
    // Writes the file even if nothing was loaded, so a missing or rejected one is replaced by the
    // defaults.
    save();
}

config_json_file::~config_json_file() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Returns a copy of memory without looking at the file; another process's save becomes visible
// after the next outermost hold.
json config_json_file::get_all() const {
    std::lock_guard guard(mutex_);
    return settings_;
}

json config_json_file::read(std::initializer_list<std::string_view> keys) const {
    std::lock_guard guard(mutex_);
    return dict_read(settings_, keys);
}

json config_json_file::read(const std::vector<std::string>& keys) const {
    std::lock_guard guard(mutex_);
    return dict_read(settings_, keys);
}

json config_json_file::modify(const json& value, std::initializer_list<std::string_view> keys) {
    return modify(value, std::vector<std::string>(keys.begin(), keys.end()));
}

// Replaces an existing value in memory and returns the last key, or null on failure. It adds no
// keys, and a stored null counts as missing.
json config_json_file::modify(const json& value, const std::vector<std::string>& keys) {
    if (keys.empty()) return nullptr;
    std::lock_guard guard(mutex_);
    json* node = &settings_;
    for (const auto& key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end() || it->is_null()) return nullptr;
        node = &*it;
    }
    *node = value;
    // Only the top-level key is marked, because reload merges at that level.
    changed_.insert(keys.front());
    return keys.back();
}

bool config_json_file::save() {
    if (path_.empty()) return true;
    // Taking the hold reloads first, so the text written below includes what other processes saved
    // under keys not changed here.
    auto hold = lock();
    std::string why;
    if (write_file_atomically(path_, config_file_text(settings_), &why)) {
        changed_.clear();
        // Remembering the stamp of its own write spares the next hold a needless read. After a
        // failed write the marks stay, so a reload cannot overwrite the unsaved edits.
        known_ = stamp_of(path_);
        return true;
    }
    console_line("Error: cannot save " + path_.string() + ": " + why +
                 " (settings kept in memory)");
    return false;
}

bool config_json_file::modify_and_save(const json& value, const std::vector<std::string>& keys) {
    auto hold = lock();
    const json previous = dict_read(settings_, keys);
    // An earlier unsaved edit under the same top-level key must keep its mark if this save fails.
    const bool was_changed = !keys.empty() && changed_.count(keys.front()) > 0;
    if (modify(value, keys).is_null()) return false;
    if (save()) return true;
    modify(previous, keys);
    // The modify call above marks the key again, so the mark can only be removed after it.
    if (!was_changed) changed_.erase(keys.front());
    return false;
}

bool config_json_file::replace_all_and_save(const json& settings) {
    auto hold = lock();
    if (!settings.is_object() || top_level_keys(settings) != top_level_keys(settings_))
        return false;
    json previous = std::exchange(settings_, settings);
    auto previous_changed = changed_;
    changed_ = top_level_keys(settings_);
    if (save()) return true;
    settings_ = std::move(previous);
    changed_ = std::move(previous_changed);
    return false;
}

bool restore_defaults(config_json_file& store, const json& defaults,
                      const std::vector<std::string>& kept, std::string* why, json* saved) {
    auto hold = store.lock();
    if (!hold.across_processes()) {
        if (why) *why = "the settings cannot be locked: " + hold.why();
        return false;
    }
    // Read under the hold: the values in force after any allocation saved meanwhile.
    json fresh = defaults;
    for (const auto& key : kept) {
        json value = store.read({key});
        if (!value.is_null() && fresh.contains(key)) fresh[key] = std::move(value);
    }
    if (!store.replace_all_and_save(fresh)) {
        if (why) *why = "the settings could not be saved to " + store.path().string();
        return false;
    }
    if (saved) *saved = std::move(fresh);
    return true;
}

void config_json_file::set_values(const json& payload) {
    if (!payload.is_object()) return;
    auto hold = lock();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // A plain value for bron_slot goes to its "current" member, leaving min and max in place.
        // customer_code is a bare string, so the first call returns null and the second replaces
        // it. Unknown keys fail both calls and are skipped.
        if (modify(it.value(), {it.key(), "current"}).is_null()) modify(it.value(), {it.key()});
    }
    save();
}

std::string config_file_text(const json& settings) {
    // Non-ASCII characters are written as escapes, and invalid UTF-8 is replaced rather than
    // making dump throw.
    return settings.dump(4, ' ', true, json::error_handler_t::replace);
}

std::optional<long long> read_counter(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    // The cast drops the fraction, so 7.9 gives 7.
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    long long result = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    // The whole text must be a number in range: "12" gives 12, while "12a" or a value too large
    // for long long gives nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return result;
}

static std::mt19937& random_source() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

// An address drawn at random from `lowest` to `highest`, as the store keeps it.
static std::string random_address(std::uint64_t lowest, std::uint64_t highest) {
    std::uniform_int_distribution<std::uint64_t> pick(lowest, highest);
    return bt_address::from_value(pick(random_source()))->text();
}

static json choice(json current, json selects) {
    return json{{"current", std::move(current)}, {"selects", std::move(selects)}};
}

static json range(int current, int min, int max) {
    return json{{"current", current}, {"min", min}, {"max", max}};
}

static json on_off(bool current) { return choice(current, json::array({true, false})); }

const json& dev_config_defaults() {
    static const json table = [] {
        json t;
        t["cfg_version"] = "1.2.0";
        t["cfg_mode"] = "dev";
        t["bron_up_file_url"] = "";
        t["bron_slot"] = range(8, 1, 32);
        t["bron_threading"] = range(8, 1, 8);
        t["bron_mode"] = choice("usb", json::array({"usb"}));
        t["bron_uart_bitrate"] =
            choice(1500000, json::array({115200, 230400, 921600, 1500000, 3000000}));
        t["rf_check"] = on_off(false);
        t["gyroscope_check"] = on_off(false);
        t["firmware_bt_addr"] = random_address(0xAAAA'AAAA'A000, 0xAAAA'AAAA'AFFF);
        t["firmware_bt_incr"] = 0;
        t["customer_code"] = "DEBUG";
        t["product_model"] = "";
        t["chip_model"] = "";
        t["product_code"] = "";
        t["back_fill"] = "{}";
        t["auto_download"] = on_off(false);
        t["erase_only"] = on_off(false);
        t["restart_after_burn"] = on_off(false);
        t["flash_size"] = choice(1024, json::array({1024, 2048, 4096}));
        t["restore_factory"] = on_off(false);
        return t;
    }();
    return table;
}

const json& fac_config_defaults() {
    static const json table = [] {
        json t;
        t["cfg_version"] = "1.1.9";
        t["cfg_mode"] = "fac";
        t["bron_up_file_url"] = "";
        t["bron_slot"] = range(6, 1, 32);
        t["bron_threading"] = range(4, 1, 8);
        t["bron_mode"] = choice("uart", json::array({"uart"}));
        t["bron_uart_bitrate"] = choice(1500000, json::array({115200, 230400, 921600, 1500000}));
        t["rf_check"] = on_off(true);
        t["gyroscope_check"] = on_off(false);
        t["firmware_bt_addr"] = random_address(0, bt_address::largest);
        t["firmware_bt_incr"] = 0;
        t["customer_code"] = "";
        t["product_model"] = "";
        t["chip_model"] = "";
        t["product_code"] = "";
        t["back_fill"] = "{}";
        return t;
    }();
    return table;
}

fs::path config_lock_path(const fs::path& config_path) {
    if (config_path.empty()) return {};
    fs::path lock = config_path;
    lock += ".lock";
    return lock;
}

fs::path dev_config_path() {
    return layout::data_dir() / "dev_config.json";
}
fs::path fac_config_path() {
    return layout::data_dir() / "fac_config.json";
}

config_json_file& dev_config() {
    static config_json_file store(dev_config_path(), dev_config_defaults());
    return store;
}

config_json_file& fac_config() {
    static config_json_file store(fac_config_path(), fac_config_defaults());
    return store;
}

}  // namespace corvane
