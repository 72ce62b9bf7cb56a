/*
 * Keeps a registry of simulated serial ports as one JSON file per port in a "ports" directory.
 * Registering writes the port's details and the calling process's id; listing reads the files back
 * and returns the ports whose owner is still running and whose device path exists. The port name
 * doubles as the file name, so the functions that take a name check it before building a path.
 * Stale or malformed entries are passed over when listing, not deleted.
 */
#include "runtime/virtual_ports.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_name_length = 64;
// A registry entry is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t max_entry_size = 64 * 1024;
constexpr std::string_view entry_suffix = ".json";

// Does not check the name itself. Callers must have passed it through is_valid_port_name, or a '/'
// could lead out of the directory.
fs::path entry_path(const fs::path& sim_dir, std::string_view port_name) {
    return virtual_port_dir(sim_dir) / (std::string(port_name) + std::string(entry_suffix));
}

bool process_alive(long pid) {
    // To kill, 0 and negative numbers mean process groups, so they would look alive here.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and just tests for existence. EPERM means the process exists but
    // belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint16_t> usb_id(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
    auto value = it->get<std::uint64_t>();
    // USB ids have 16 bits: 65535 is kept, while 65536 counts as absent instead of being cut down
    // to 0.
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec || size > max_entry_size) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

fs::path virtual_port_dir(const fs::path& sim_dir) { return sim_dir / "ports"; }

bool is_valid_port_name(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and keeps port names apart from the temporary
    // files, which start with one.
    if (name.empty() || name.size() > max_name_length || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::string format_virtual_port(const port_info& port, long owner_pid) {
    nlohmann::ordered_json entry{{"name", port.port_name},
                                 {"device", port.device},
                                 {"description", port.description},
                                 {"vid", nullptr},
                                 {"pid", nullptr},
                                 {"serial_number", port.serial_number},
                                 {"owner_pid", owner_pid}};
    // The null placeholders above fix the member order; an id that is known replaces its null in
    // place.
    if (port.vendor_id) entry["vid"] = *port.vendor_id;
    if (port.product_id) entry["pid"] = *port.product_id;
    return entry.dump(2) + "\n";
}

std::optional<virtual_port_entry> parse_virtual_port(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
    // refused by the next check.
    auto entry = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object()) return std::nullopt;
    for (const char* key : {"name", "device", "description", "serial_number"}) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return std::nullopt;
    }
    auto owner = entry.find("owner_pid");
    if (owner == entry.end() || !owner->is_number_integer()) return std::nullopt;

    virtual_port_entry result;
    result.port.port_name = entry["name"].get<std::string>();
    result.port.device = entry["device"].get<std::string>();
    result.port.description = entry["description"].get<std::string>();
    result.port.serial_number = entry["serial_number"].get<std::string>();
    result.port.vendor_id = usb_id(entry, "vid");
    result.port.product_id = usb_id(entry, "pid");
    result.owner_pid = owner->get<long>();
    if (!is_valid_port_name(result.port.port_name) || result.port.device.empty()) {
        return std::nullopt;
    }
    return result;
}

// Returns an empty string on success and the error text otherwise. An existing entry of the same
// name is replaced.
std::string register_virtual_port(const fs::path& sim_dir, const port_info& port) {
    if (!is_valid_port_name(port.port_name)) return "invalid port name: " + port.port_name;
    std::error_code ec;
    fs::create_directories(virtual_port_dir(sim_dir), ec);
    if (ec) return "cannot create " + virtual_port_dir(sim_dir).string() + ": " + ec.message();

    auto final_path = entry_path(sim_dir, port.port_name);
    // Written beside the final file and renamed over it, so readers see the
    // old entry, the new one or none, never a partial one.
    auto temp_path = virtual_port_dir(sim_dir) /
                     ("." + port.port_name + "." + std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
        out << format_virtual_port(port, static_cast<long>(::getpid()));
        // Closed before the check, because buffered bytes may fail to be written only now. The
        // stream keeps its failed state, so one check covers opening, writing and closing.
        out.close();
        if (!out) {
            fs::remove(temp_path, ec);
            return "cannot write " + temp_path.string();
        }
    }
    fs::rename(temp_path, final_path, ec);
    if (ec) {
        // A separate code, so that the cleanup does not overwrite the rename error reported below.
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        return "cannot register " + final_path.string() + ": " + ec.message();
    }
    return {};
}

// False covers an invalid name, a failed removal and an entry that was not there.
bool unregister_virtual_port(const fs::path& sim_dir, std::string_view port_name) {
    if (!is_valid_port_name(port_name)) return false;
    std::error_code ec;
    return fs::remove(entry_path(sim_dir, port_name), ec);
}

// Looks just for the file. An entry left by a process that has ended still counts here, though
// list_virtual_ports skips it.
bool is_virtual_port_registered(const fs::path& sim_dir, std::string_view port_name) {
    if (!is_valid_port_name(port_name)) return false;
    std::error_code ec;
    return fs::exists(entry_path(sim_dir, port_name), ec);
}

std::vector<port_info> list_virtual_ports(const fs::path& sim_dir) {
    std::vector<port_info> ports;
    std::error_code ec;
    fs::directory_iterator it(virtual_port_dir(sim_dir), ec);
    // A missing directory means that nothing is registered yet, so the list is empty.
    if (ec) return ports;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        // Also skips the temporary files of a registration in progress, which end in ".tmp".
        if (path.extension() != entry_suffix) continue;
        auto text = read_small_file(path);
        if (!text) continue;
        auto entry = parse_virtual_port(*text);
        // The file name is the key; an entry claiming another name is not trusted.
        if (!entry || entry->port.port_name != path.stem().string()) continue;
        if (!process_alive(entry->owner_pid)) continue;
        std::error_code exists_ec;
        if (!fs::exists(entry->port.device, exists_ec)) continue;
        ports.push_back(std::move(entry->port));
    }
    // Directory order is unspecified. Names compare character by character, so "COM10" comes
    // before "COM2".
    std::sort(ports.begin(), ports.end(),
              [](const port_info& a, const port_info& b) { return a.port_name < b.port_name; });
    return ports;
}

}  // namespace corvane
