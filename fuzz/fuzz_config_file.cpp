// The configuration store loading an arbitrary file against the developer
// defaults: the load rule takes the file's object only when it has exactly the
// defaults' top-level keys and their version, the saved file loads back to the
// same settings in a second store, and changes by key path (taken from the
// file) either apply and survive a reload or change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "runtime/config_json_file.h"
#include "runtime/utility.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path store_path;

bool same_top_level_keys(const json& a, const json& b) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
        if (!b.contains(it.key())) return false;
    return true;
}

// Key paths to change: each string member of the file's object names a path
// ("a/b"), and a few fixed ones.
std::vector<std::vector<std::string>> key_paths(const json& stored) {
    std::vector<std::vector<std::string>> paths{{"firmware_bt_incr"}, {"bron_slot", "current"}, {"nothing"}, {}};
    if (!stored.is_object()) return paths;
    for (auto it = stored.begin(); it != stored.end() && paths.size() < 12; ++it) {
        if (!it.value().is_string()) continue;
        std::vector<std::string> path;
        std::string key;
        for (char c : it.value().get<std::string>()) {
            if (c == '/') {
                path.push_back(key);
                key.clear();
            } else {
                key.push_back(c);
            }
        }
        path.push_back(key);
        // A changed version makes the next load take the defaults, by design.
        if (path.front() != "cfg_version") paths.push_back(path);
    }
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    store_path = fuzz::scratch_folder("fuzz_config_file") / "dev_config.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream file(store_path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) std::abort();
    }
    const json& defaults = dev_config_defaults();
    const json stored = json::parse(data, data + size, nullptr, false);
    const bool taken = !stored.is_discarded() && same_top_level_keys(stored, defaults) &&
                       stored.value("cfg_version", json()) == defaults["cfg_version"];

    config_json_file store(store_path, defaults);
    const json loaded = store.get_all();
    if (loaded != (taken ? stored : defaults)) std::abort();
    {
        config_json_file second(store_path, defaults);
        if (second.get_all() != loaded) std::abort();
    }

    for (const auto& path : key_paths(stored)) {
        const json before = store.read(path);
        const json value = json{{"fuzz", path.size()}};
        const bool changed = store.modify_and_save(value, path);
        // Only an existing, non-null path changes, and only its value.
        if (changed != (!path.empty() && !before.is_null())) std::abort();
        if (store.read(path) != (changed ? value : before)) std::abort();
        config_json_file reloaded(store_path, defaults);
        if (reloaded.get_all() != store.get_all()) std::abort();
    }
    if (stored.is_object()) store.set_values(stored);
    (void)read_counter(store.read({"firmware_bt_incr"}));
    return 0;
}
