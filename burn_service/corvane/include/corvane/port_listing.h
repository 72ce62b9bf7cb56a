#pragma once
// The one list of serial ports both port pollers scan: the system's own ports
// and, when CORVANE_SIM names a running simulator's folder, the virtual ports
// it has registered there.

#include <string_view>
#include <vector>

#include "runtime/virtual_ports.h"

namespace corvane {

// The system's description of a standard serial port over a Bluetooth link.
inline constexpr std::string_view bluetooth_link_description = "蓝牙链接上的标准串行";

// System ports first, in the order the system lists them, then virtual ports.
std::vector<port_info> list_serial_ports();

// The system's ports. A real port's description is its driver or USB product
// description followed by the port name in brackets ("FT4232H (ttyUSB2)"), so
// that two adapters of the same kind stay apart.
std::vector<port_info> list_system_ports();

// A serial port that is really a Bluetooth link: the system's description
// says so, or on Linux it is an rfcomm device.
bool is_bluetooth_link(const port_info& port);

}  // namespace corvane
