// Registry entries of simulated serial ports come from files anyone can
// write: parsing must reject garbage cleanly, and whatever it accepts must be
// a usable entry that survives a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/virtual_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = corvane::parse_virtual_port(text);
    if (!entry) return 0;
    if (!corvane::is_valid_port_name(entry->port.port_name) || entry->port.device.empty()) std::abort();
    auto again = corvane::parse_virtual_port(corvane::format_virtual_port(entry->port, entry->owner_pid));
    if (!again || again->port != entry->port || again->owner_pid != entry->owner_pid) std::abort();
    return 0;
}
