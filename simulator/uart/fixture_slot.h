#pragma once
// One slot of the simulated UART fixture: a burn port (a pty registered as an
// FTDI quad UART port with serial number TZbbbbL) and the device wired to it.
// The device is silent until the control board powers its slot; it keeps its
// flash in DIR/uart/<slot>.flash, its file store in DIR/uart/<slot>.files/
// and its command log in DIR/uart/<slot>.log.
//
// The line behaves like a wire: with --timing real bytes take their time at
// the sender's bit rate, and bytes sent at a rate the other end is not set
// to arrive garbled (a missed bit-rate switch shows).

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "uart/fixture_faults.h"
#include "uart/sim_pty.h"
#include "uart/uart_device.h"

namespace corvane::sim {

struct fixture_options {
    int slots = 0;
    sim_chip chip = sim_chip::tz4101;
    std::uint32_t flash_kb = 1024;
    sim_timing timing = sim_timing::fast;
    // Present the burn ports as FT4232H quad UARTs and the control board as a
    // USB ACM port through the kernel's USB gadget framework (Linux, root).
    bool gadget = false;
};

// "TZbbbbL" of a slot: bank = slot / 4, letter = A + slot % 4.
std::string fixture_serial_number(int slot);

// Bytes as they arrive when sender and receiver run at different rates.
void garble(std::span<std::uint8_t> bytes);
// True when two bit rates are too far apart for a UART to read (beyond 3 %).
bool rates_mismatch(std::uint32_t sender, std::uint32_t receiver);

class fixture_slot {
public:
    fixture_slot(int slot, const fixture_options& options, std::filesystem::path dir);
    ~fixture_slot();
    fixture_slot(const fixture_slot&) = delete;
    fixture_slot& operator=(const fixture_slot&) = delete;

    // Makes the flash, the pty and its registration, and starts serving.
    bool start(std::string& error);
    void stop();

    // From the board's thread: power the device on (a fresh boot) or off.
    void set_power(bool on);
    void add_faults(const uart_device_faults& faults);

    std::string port_name() const;
    nlohmann::ordered_json describe() const;

private:
    void run();
    void apply_mailbox();
    void take_input();
    void send(std::vector<std::uint8_t> bytes, std::uint32_t rate);
    void vanish();

    const int slot_;
    const fixture_options options_;
    const std::filesystem::path dir_;
    const std::filesystem::path uart_dir_;

    sim_pty pty_;
    std::unique_ptr<nor_flash> flash_;
    int log_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: the mailbox has news
    std::unique_ptr<uart_device> device_;  // the serving thread's alone
    boot_frame_decoder decoder_;
    bool powered_ = false;
    std::chrono::steady_clock::time_point wire_free_{};

    // Orders from other threads, taken by the serving thread.
    std::mutex mailbox_mutex_;
    std::optional<bool> power_order_;
    // A power-off ordered since the mailbox was last read: an off followed at
    // once by an on still restarts the chip.
    bool power_cut_ = false;
    uart_device_faults new_faults_;
    uart_device_faults faults_;  // the serving thread's

    std::atomic<bool> stopping_{false};
    std::atomic<bool> vanished_{false};
    std::thread thread_;
};

}  // namespace corvane::sim
