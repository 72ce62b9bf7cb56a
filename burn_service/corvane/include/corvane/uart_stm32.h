#pragma once
// uart_stm32: the command protocol with a production line's control board
// (an STM32 board that powers the fixture's slots). One command goes out,
// exactly one frame comes back, then the next command: frames of 16 bytes
// after CR LF at 115200 bit/s 8N1, each with the STM32 unit's CRC-32, and
// PARDON in both directions to have a damaged frame sent again.
//
// The control port is read by a SerialChannel in bin mode that reports on a
// private bus, so control frames never reach the JSON layer; its port poller
// (a ControlBoardPortPoller) reports burn and control ports to the owner.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control_frame.h"
#include "corvane/control_board_port_poller.h"
#include "corvane/serial_channel.h"
#include "runtime/blocking_queue.h"
#include "runtime/notifier.h"

namespace corvane {

// The frame the board sent in answer to a command.
struct board_answer {
    std::string func;  // name of its function, empty when unknown or damaged
    std::uint8_t payload0 = 0;
    std::uint8_t payload1 = 0;
    std::chrono::steady_clock::time_point wait_began;  // when the wait for it began
    // False when the frame's CRC did not match: PARDON is then on its way and
    // the board sends the frame again, so a damaged frame is never acted on.
    bool crc_ok = true;
};

// One command cycle: true when nothing was queued (idle), false when sending
// or receiving failed, else the answer.
using command_cycle_result = std::variant<bool, board_answer>;

class uart_stm32 {
public:
    static constexpr std::chrono::seconds UART_SEND_TIME_OUT{2};  // longest wait for a queued command
    static constexpr std::chrono::seconds UART_RECV_TIME_OUT{2};  // longest wait for the answer
    static constexpr std::uint32_t bit_rate = 115200;

    explicit uart_stm32(data_notifyer& owner_bus);
    ~uart_stm32();
    uart_stm32(const uart_stm32&) = delete;
    uart_stm32& operator=(const uart_stm32&) = delete;

    // Empties both queues and opens the control port with this description.
    void start(const std::string& description);
    // Closes the control port.
    void stop();

    // Queues a CMD frame with this function; false (nothing queued) for an
    // unknown function name. Any thread.
    bool send_cmd(std::string_view func_name, std::uint8_t payload0, std::uint8_t payload1);

    // One command cycle; one thread only.
    command_cycle_result uart_one_command_do();

    bool opened() const { return channel_.opened(); }
    ControlBoardPortPoller& poller() { return poller_; }

private:
    void on_serial(notify_event& event);

    data_notifyer private_bus_;
    ControlBoardPortPoller poller_;
    blocking_queue<control_frame_bytes> send_queue_;
    blocking_queue<std::vector<std::uint8_t>> receive_queue_;
    // Only the command cycle's thread touches these two.
    std::optional<control_frame_bytes> priority_;
    control_frame_bytes last_sent_{};
    SerialChannel channel_;  // last: its reader ends before the queues go
};

}  // namespace corvane
