#pragma once
// The registry of virtual serial ports: a running simulator announces each pty
// it serves as one small JSON file in <simulator folder>/ports/, and the port
// listing reads them beside the system's own ports. Both sides use these
// functions, so the file format lives only here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One serial port as the pollers see it.
struct port_info {
    std::string port_name;    // short name and registry key: "ttyUSB0", "console1"
    std::string device;       // what to open: "/dev/ttyUSB0", "/dev/pts/7"
    std::string description;  // what the user picks the port by
    std::optional<std::uint16_t> vendor_id;   // USB ids, when the port is a USB one
    std::optional<std::uint16_t> product_id;
    std::string serial_number;  // USB serial number, empty when none

    bool operator==(const port_info&) const = default;
};

// <simulator folder>/ports
std::filesystem::path virtual_port_dir(const std::filesystem::path& sim_dir);

// A registry key is a plain file name: letters, digits, '.', '_', '-', not
// starting with '.', at most 64 characters. Anything else could name a file
// outside the registry.
bool is_valid_port_name(std::string_view name);

// Registry file text of a port owned by process `owner_pid`, and back.
// Parsing gives nullopt for anything that is not a complete, well-formed entry.
std::string format_virtual_port(const port_info& port, long owner_pid);
struct virtual_port_entry {
    port_info port;
    long owner_pid = 0;
};
std::optional<virtual_port_entry> parse_virtual_port(std::string_view text);

// Writes the port's registry file (atomically: a reader never sees half a
// file) on behalf of this process. Returns an error text, empty on success.
std::string register_virtual_port(const std::filesystem::path& sim_dir, const port_info& port);
// Removes the port's registry file; false when there was none (or the name is invalid).
bool unregister_virtual_port(const std::filesystem::path& sim_dir, std::string_view port_name);
// True while the port's registry file exists.
bool is_virtual_port_registered(const std::filesystem::path& sim_dir, std::string_view port_name);

// The live registered ports, sorted by name. Entries that do not parse, whose
// owner process is gone or whose device node no longer exists are left out,
// so a simulator that was killed leaves no ghosts behind.
std::vector<port_info> list_virtual_ports(const std::filesystem::path& sim_dir);

}  // namespace corvane
