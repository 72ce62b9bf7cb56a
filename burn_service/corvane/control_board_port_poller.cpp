/*
 * Finds the serial ports of the fixture on each polling scan and reports them. Ports with the burn
 * ids become a map from device to serial number, built-in ports are dropped, and the rest are
 * published as control board candidates. The burn map goes out on the bus only when it differs
 * from the last one reported. Separately, burn_port_slots turns such a map into fixture slots by
 * reading each serial number.
 */
#include "corvane/control_board_port_poller.h"

#include <algorithm>
#include <cstdio>

#include "runtime/utility.h"

namespace corvane {

namespace {

// How Windows describes the computer's built-in communications port.
constexpr std::string_view builtin_port_description = "通信端口";

// Refuses empty text, signs and spaces, so std::stoi below never sees text that would make it
// throw.
bool is_decimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_burn_port(const port_info& port) {
    return port.vendor_id == burn_port_vendor_id && port.product_id == burn_port_product_id;
}

bool is_builtin_port(const port_info& port) {
    // Both name and description must match: a COM3 with the same description remains a control
    // candidate.
    if (port.port_name == "COM1" && port.description.find(builtin_port_description) != std::string::npos) {
        return true;
    }
    // The machine's on-board UARTs (and the many ttyS nodes a Linux kernel
    // makes whether or not a UART sits behind them) have no USB ids.
    return port.port_name.starts_with("ttyS") && !port.vendor_id && !port.product_id;
}

control_board_ports sort_control_board_ports(const std::vector<port_info>& ports) {
    control_board_ports sorted;
    for (const port_info& port : ports) {
        // The burn ids are tested first, so a burn port is recognised whatever its name.
        if (is_burn_port(port)) {
            sorted.burn_ports[port.device] = port.serial_number;
        } else if (!is_builtin_port(port)) {
            sorted.controls.push_back(port);
        }
    }
    return sorted;
}

// A serial number is "TZ", four bank digits from 0000 to 0007 and a letter A to D. "TZ0003C" gives
// 3 * 4 + 2 = 14; the highest, "TZ0007D", gives 31.
std::optional<int> burn_port_slot(std::string_view serial_number) {
    const auto tz = serial_number.find("TZ");
    const int position = tz == std::string_view::npos ? -1 : static_cast<int>(tz);
    if (position != 0 || serial_number.size() != 7) {
        // The colon after "len" is a full-width one, as the line has always been.
        console_line("FT serial number error! pos:" + std::to_string(position) +
                     " len：" + std::to_string(serial_number.size()));
        return std::nullopt;
    }
    const std::string_view bank_digits = serial_number.substr(2, 4);
    // Non-digits become -1, so the range check below refuses them too.
    const int bank = is_decimal(bank_digits) ? std::stoi(std::string(bank_digits)) : -1;
    if (bank < 0 || bank > 7) {
        console_line("FT serial number error! bank:" + std::to_string(bank));
        return std::nullopt;
    }
    const int suffix = serial_number[6] - 'A';
    if (suffix < 0 || suffix > 3) {
        console_line("FT serial number error! suffix:" + std::to_string(suffix));
        return std::nullopt;
    }
    return bank * 4 + suffix;
}

std::array<std::optional<std::string>, fixture_slot_count> burn_port_slots(const json& burn_ports) {
    std::array<std::optional<std::string>, fixture_slot_count> slots;
    if (!burn_ports.is_object()) return slots;
    for (const auto& [device, serial] : burn_ports.items()) {
        if (!serial.is_string()) continue;
        auto slot = burn_port_slot(serial.get<std::string>());
        // The first port in iteration order keeps a slot; later claims are skipped silently.
        if (!slot || slots[static_cast<std::size_t>(*slot)]) continue;
        slots[static_cast<std::size_t>(*slot)] = device;
        console_line("index:" + std::to_string(*slot) + " com_num:" + device);
    }
    return slots;
}

// Polling starts here, not in the base constructor, because scan uses members of this class that
// must exist first.
ControlBoardPortPoller::ControlBoardPortPoller(data_notifyer& bus) : PortPoller(bus, deferred_start{}) {
    start_polling();
}

// Stops polling before the mutex and maps that scan uses are destroyed.
ControlBoardPortPoller::~ControlBoardPortPoller() { stop_polling(); }

json ControlBoardPortPoller::burn_ports() const {
    std::lock_guard lock(burn_mutex_);
    return burn_ports_;
}

void ControlBoardPortPoller::scan() {
    control_board_ports sorted = sort_control_board_ports(list_ports());
    publish_controls(sorted.controls);

    bool changed;
    {
        // The lock covers only the stored maps and is released before the bus write, so
        // burn_ports() is not held up by it.
        std::lock_guard lock(burn_mutex_);
        burn_ports_ = sorted.burn_ports;
        changed = last_reported_burn_ != sorted.burn_ports;
        if (changed) last_reported_burn_ = sorted.burn_ports;
    }
    if (!changed) return;
    console_line("polling and update burn coms:" + std::to_string(sorted.burn_ports.size()));
    owner_notifyer.write(event_type::bron_com_polling, std::move(sorted.burn_ports));
}

}  // namespace corvane
