/*
 * Lists the serial ports of the machine and, when CORVANE_SIM names a folder, the simulator's
 * virtual ports after them. Both kinds come back as the same port_info, so callers need not tell
 * them apart. A separate test recognises Bluetooth links, which the listing itself leaves in.
 */
#include "corvane/port_listing.h"

#include <QSerialPortInfo>
#include <cstdlib>
#include <mutex>

namespace corvane {

namespace {

// Gives "FT232R USB UART (ttyUSB0)" for a described port and the bare "ttyS0" for one without a
// description, so the text is not empty as long as the port has a name.
std::string describe(const QSerialPortInfo& info) {
    std::string name = info.portName().toStdString();
    std::string description = info.description().trimmed().toStdString();
    if (description.empty()) return name;
    return description + " (" + name + ")";
}

}  // namespace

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
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<port_info> list_serial_ports() {
    std::vector<port_info> ports = list_system_ports();
    const char* sim_dir = std::getenv("CORVANE_SIM");
    // The variable is read on each call, so setting or clearing it takes effect at the next
    // listing.
    if (sim_dir != nullptr && *sim_dir != '\0') {
        auto virtual_ports = list_virtual_ports(sim_dir);
        ports.insert(ports.end(), std::make_move_iterator(virtual_ports.begin()),
                     std::make_move_iterator(virtual_ports.end()));
    }
    return ports;
}

bool is_bluetooth_link(const port_info& port) {
    if (port.description.find(bluetooth_link_description) != std::string::npos) return true;
#ifdef __linux__
    // Such a port may carry only its name as description, so the text search above would miss it.
    if (port.port_name.starts_with("rfcomm")) return true;
#endif
    return false;
}

}  // namespace corvane
