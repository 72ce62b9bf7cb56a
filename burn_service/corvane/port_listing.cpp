/*
 * Converts Qt's serial port entries to port_info and appends the simulator's virtual ports. On
 * Linux each system port's USB interface number is looked up in sysfs and, for a multi-port FTDI
 * chip, becomes a letter on its serial number. A failed lookup yields an empty optional, which
 * leaves the serial number as reported and the port in the list. Bluetooth links are not filtered
 * out here; callers apply that test themselves.
 */
#include "corvane/port_listing.h"

#include <QSerialPortInfo>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace corvane {

namespace {

std::string describe(const QSerialPortInfo& info) {
    std::string name = info.portName().toStdString();
    std::string description = info.description().trimmed().toStdString();
    if (description.empty()) return name;
    return description + " (" + name + ")";
}

// Ports of each multi-port FTDI chip, by USB product id.
int ftdi_port_count(std::uint16_t product_id) {
    // The default of 1 also covers unknown products, whose serial numbers then stay unchanged.
    switch (product_id) {
        case 0x6010: return 2;  // FT2232C/D/H
        case 0x6011: return 4;  // FT4232H
        default: return 1;
    }
}

}  // namespace

std::string ftdi_port_serial_number(std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id,
                                    const std::string& serial_number, std::optional<int> interface_number) {
    // An empty vendor_id compares unequal to 0x0403 and is refused too. The check for fewer than 2
    // ports matters for interface 0 of a single-port chip, which would pass the range check and
    // gain an "A".
    if (vendor_id != 0x0403 || !product_id || !interface_number || serial_number.empty() || *interface_number < 0 ||
        *interface_number >= ftdi_port_count(*product_id) || ftdi_port_count(*product_id) < 2) {
        return serial_number;
    }
    return serial_number + static_cast<char>('A' + *interface_number);
}

std::optional<int> usb_interface_number(const std::filesystem::path& sysfs_root, std::string_view port_name) {
    namespace fs = std::filesystem;
    // The name becomes a path component, so a slash or leading dot is refused before it can step
    // out of class/tty.
    if (port_name.empty() || port_name.find('/') != std::string_view::npos || port_name.starts_with(".")) {
        return std::nullopt;
    }
    std::error_code ec;
    // A USB serial driver's port sits below its interface (ttyUSB2 in
    // 1-1:1.2); an ACM port's device is the interface itself.
    const fs::path device = fs::canonical(sysfs_root / "class" / "tty" / std::string(port_name) / "device", ec);
    if (ec) return std::nullopt;
    // The device folder is tried before its parent: ttyACM0 matches at once, ttyUSB2 one level up.
    // Only a failed open moves on; an unreadable or malformed value ends the search.
    for (const fs::path& dir : {device, device.parent_path()}) {
        // read(2), not a stream: the attribute of a port that is leaving fails
        // with ENODEV, which a stream would throw for.
        const int fd = ::open((dir / "bInterfaceNumber").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[16];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) return std::nullopt;
        std::string text(buffer, static_cast<std::size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        int number = 0;
        // The text is hexadecimal and must be consumed whole: "0a" gives 10, "zz" gives nothing.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 16);
        if (error != std::errc() || end != text.data() + text.size() || number < 0 || number > 0xFF) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

std::vector<port_info> list_system_ports() {
    // The system listing goes through libudev, which is not safe to use from
    // two threads at once; the USB and the control-board pollers both list.
    static std::mutex listing;
    const std::lock_guard<std::mutex> hold(listing);
    std::vector<port_info> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        port_info port;
        port.port_name = info.portName().toStdString();
        port.device = info.systemLocation().toStdString();
        port.description = describe(info);
        if (info.hasVendorIdentifier()) port.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier()) port.product_id = info.productIdentifier();
        port.serial_number = info.serialNumber().toStdString();
#ifdef __linux__
        // Runs after the ids and serial number are filled in, since it reads all three.
        port.serial_number = ftdi_port_serial_number(port.vendor_id, port.product_id, port.serial_number,
                                                     usb_interface_number("/sys", port.port_name));
#endif
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<port_info> list_serial_ports() {
    std::vector<port_info> ports = list_system_ports();
    // Read on each call, so a change shows at the next listing; an empty value counts as unset.
    const char* sim_dir = std::getenv("CORVANE_SIM");
    if (sim_dir != nullptr && *sim_dir != '\0') {
        auto virtual_ports = list_virtual_ports(sim_dir);
        ports.insert(ports.end(), std::make_move_iterator(virtual_ports.begin()),
                     std::make_move_iterator(virtual_ports.end()));
    }
    return ports;
}

bool is_bluetooth_link(const port_info& port) {
    // A substring search, because describe appends the port name, as in " (COM9)".
    if (port.description.find(bluetooth_link_description) != std::string::npos) return true;
#ifdef __linux__
    if (port.port_name.starts_with("rfcomm")) return true;
#endif
    return false;
}

}  // namespace corvane
