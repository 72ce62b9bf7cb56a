/*
 * Exchanges fixed-size control frames with a board, one command and one answer per cycle. send_cmd
 * queues encoded frames, uart_one_command_do sends one and waits for the reply, and on_serial
 * feeds that reply in from the private bus. A damaged answer makes the next cycle send PARDON
 * first; a PARDON from the board queues the last frame again.
 */
#include "corvane/uart_stm32.h"

#include <cstdio>

#include "runtime/utility.h"

namespace corvane {

namespace {

// Stops at the first empty get, so it suits a queue nobody is filling; start calls it before the
// channel runs.
template <typename T>
void drain(blocking_queue<T>& queue) {
    while (queue.get_for(std::chrono::seconds(0))) {
    }
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

uart_stm32::uart_stm32(data_notifyer& owner_bus) : poller_(owner_bus), channel_(private_bus_, poller_) {
    private_bus_.register_writer(event_type::start_serial, [this](notify_event& event) { on_serial(event); });
}

uart_stm32::~uart_stm32() { channel_.stop(); }

// Events without binary com_data are dropped, so they can't be taken for an answer.
void uart_stm32::on_serial(notify_event& event) {
    auto data = event.second.find("com_data");
    if (data == event.second.end() || !data->is_binary()) return;
    receive_queue_.put(data->get_binary());
}

// Leftovers go before the channel starts, or an old answer would be paired with the first new
// command.
void uart_stm32::start(const std::string& description) {
    drain(send_queue_);
    drain(receive_queue_);
    priority_.reset();
    console_line("start UART communication with 115200, 8 N 1 ...");
    channel_.setConfig(description, bit_rate, 'N', 1, "bin",
                       {control_frame_magic.begin(), control_frame_magic.end()}, control_frame_size);
    channel_.start();
}

void uart_stm32::stop() { channel_.stop(); }

// True means the frame was queued, not that the board answered; an unknown name queues nothing.
bool uart_stm32::send_cmd(std::string_view func_name, std::uint8_t payload0, std::uint8_t payload1) {
    auto func = get_func_code(func_name);
    if (!func) return false;
    send_queue_.put(encode_command(control_type::CMD, *func, payload0, payload1));
    return true;
}

// Gives true when there was nothing to send, false when sending failed or no answer came in time,
// and otherwise the board's answer.
command_cycle_result uart_stm32::uart_one_command_do() {
    control_frame_bytes frame;
    if (priority_) {
        frame = *priority_;
    } else {
        auto queued = send_queue_.get_for(UART_SEND_TIME_OUT);
        if (!queued) return true;
        frame = *queued;
    }
    last_sent_ = frame;
    // Cleared before sending, so a priority frame goes out once even if the send fails.
    priority_.reset();
    if (!channel_.send(std::span<const std::uint8_t>(frame))) return false;

    const auto wait_began = std::chrono::steady_clock::now();
    auto received = receive_queue_.get_for(UART_RECV_TIME_OUT);
    if (!received) return false;

    const control_frame answer = decode_command(*received);
    const bool crc_ok = control_crc_matches(answer);
    if (!crc_ok) {
        console_line("crc check diff! from UART: " + hex(answer.crc) + ", my calc: " +
                     hex(control_frame_crc(answer.type, answer.func, answer.payload0, answer.payload1)) +
                     " pardon !!!");
        // Asked before anything queued, so the board repeats its frame next.
        priority_ = encode_command(control_type::RESP, control_func::PARDON, 0, 0);
    } else if (answer.type == control_type::RESP && answer.func == control_func::PARDON) {
        // Goes through the ordinary queue, unlike our own PARDON, so commands already waiting
        // there are not overtaken.
        send_queue_.put(last_sent_);
    }
    // Returned even after a CRC mismatch, so callers must look at crc_ok before using the payload.
    return board_answer{get_func_name(answer.func), answer.payload0, answer.payload1, wait_began, crc_ok};
}

}  // namespace corvane
