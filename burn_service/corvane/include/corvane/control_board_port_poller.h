#pragma once
// ControlBoardPortPoller: the port scan of a production line. FTDI quad UART
// ports (USB ids 0x0403/0x6011) are burn ports, one per fixture slot; every
// other port, except the computer's own built-in serial ports, is a candidate
// control port for the control board.
//
// Reports `com_polling` (`controls`: description -> device name of the
// candidates) and `bron_com_polling` (device name -> USB serial number of the
// burn ports) whenever one of them changes, both always after the first scan.
// On Linux a burn port is named by its device name ("/dev/ttyUSB3"), which is
// what the UART libraries open; the original names it by its COM number.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/port_poller.h"

namespace corvane {

inline constexpr std::uint16_t burn_port_vendor_id = 0x0403;   // FTDI
inline constexpr std::uint16_t burn_port_product_id = 0x6011;  // FT4232H quad UART
inline constexpr int fixture_slot_count = 32;

// A port of an FTDI quad UART.
bool is_burn_port(const port_info& port);
// The computer's own communications port, never a control board: on Windows
// COM1 described as "通信端口", on Linux an on-board /dev/ttyS* port (no USB ids).
bool is_builtin_port(const port_info& port);

// One scan's ports, sorted out: candidate control ports in listing order,
// burn ports as device name -> USB serial number in listing order.
struct control_board_ports {
    std::vector<port_info> controls;
    json burn_ports = json::object();
};
control_board_ports sort_control_board_ports(const std::vector<port_info>& ports);

// The slot (0-31) a burn port's USB serial number "TZbbbbL" names: bank
// bbbb (0-7) times 4 plus the letter's place (A-D). Nothing for any other
// serial number, after logging why.
std::optional<int> burn_port_slot(std::string_view serial_number);

// The slot map of a `bron_com_polling` map: each slot's burn port device
// name, the first port in map order keeping a slot two ports claim. Logs
// "index:%d com_num:%s" for every slot taken.
std::array<std::optional<std::string>, fixture_slot_count> burn_port_slots(const json& burn_ports);

class ControlBoardPortPoller : public PortPoller {
public:
    explicit ControlBoardPortPoller(data_notifyer& bus);
    ~ControlBoardPortPoller() override;

    // The last scan's burn ports (device name -> USB serial number).
    json burn_ports() const;

protected:
    void scan() override;

private:
    mutable std::mutex burn_mutex_;
    json burn_ports_ = json::object();
    std::optional<json> last_reported_burn_;
};

}  // namespace corvane
