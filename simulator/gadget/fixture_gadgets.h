#pragma once
// The UART fixture's ports as real USB serial devices: each bank of four
// burn ports as an FTDI FT4232H quad UART (0403:6011, bcdDevice 0x0800, four
// interfaces, the chip's vendor control requests, the two status bytes in
// front of every bulk-in packet), so the kernel's ftdi_sio makes four ttyUSB
// ports of it; and the control board as a USB ACM serial port (the kernel's
// own function). Each port is wired to the line of its slot or board: what
// the host sends arrives on the line at the bit rate the host set, and what
// the device sends goes to the host.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gadget/usb_gadget.h"

namespace corvane::sim {

// The bit rate an FT4232H runs at for the divisor in a SET_BAUDRATE request
// (wValue, and wIndex's high byte); 0 for a divisor that names none.
std::uint32_t ftdi_h_bit_rate(std::uint16_t value, std::uint16_t index);

// One quad UART whose four ports are wired to the lines (tty device paths,
// empty for a port with nothing behind it). `serial_number` is the chip's
// one USB serial number; `on_line_gone` is called once, on a thread of the
// gadget, when a line closes (the device behind it vanished).
std::unique_ptr<usb_gadget> present_quad_uart(const std::string& name, const std::string& serial_number,
                                              const std::vector<std::string>& lines, const std::string& udc,
                                              const std::filesystem::path& mount_dir,
                                              std::function<void()> on_line_gone, std::string& error);

// A serial port on the ACM function wired to `line`, with a thread of its
// own that carries the bytes both ways while it lives.
class acm_port {
public:
    static std::unique_ptr<acm_port> start(const std::string& name, const gadget_identity& identity,
                                           const std::string& line, const std::string& udc, std::string& error);
    ~acm_port();
    acm_port(const acm_port&) = delete;
    acm_port& operator=(const acm_port&) = delete;

private:
    acm_port() = default;
    std::unique_ptr<usb_gadget> gadget_;
    int gadget_tty_ = -1;
    int line_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace corvane::sim
