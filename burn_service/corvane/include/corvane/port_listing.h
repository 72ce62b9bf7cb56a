#pragma once
// The one list of serial ports both port pollers scan: the system's own ports
// and, when CORVANE_SIM names a running simulator's folder, the virtual ports
// it has registered there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The serial number a port of a multi-port FTDI chip (FT2232, FT4232H) goes
// by. The chip has one USB serial number for all its ports; the chip maker's
// driver names each port by it followed by the port's letter, A for USB
// interface 0, B for 1 and so on, and the fixture's burn ports are told apart
// by that letter ("TZ0001" + "C"). Linux reports the bare serial number on
// every port, so the letter is added here from the interface number. Any
// other port, or one whose interface is unknown, keeps `serial_number`.
std::string ftdi_port_serial_number(std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id,
                                    const std::string& serial_number, std::optional<int> interface_number);

// The USB interface number of the tty `port_name` ("ttyUSB2") as sysfs
// below `sysfs_root` gives it; nothing for a port that is no USB interface's.
std::optional<int> usb_interface_number(const std::filesystem::path& sysfs_root, std::string_view port_name);

// A serial port that is really a Bluetooth link: the system's description
// says so, or on Linux it is an rfcomm device.
bool is_bluetooth_link(const port_info& port);

}  // namespace corvane
