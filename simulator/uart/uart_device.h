#pragma once
// One simulated device of the UART fixture, seen from its serial line: the
// boot ROM and then the RAM loader speaking our UART boot protocol, over a
// NOR flash file and (tz4106) a file store folder. No I/O here besides the
// flash, the file store and the command log: the fixture slot feeds it
// frames and sends what it answers, so it can also be driven directly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "boot_frame.h"
#include "usb/nor_flash.h"
#include "usb/usb_device_options.h"

namespace corvane::sim {

// Faults of one device; each counts down as it strikes.
struct uart_device_faults {
    std::uint32_t no_handshake = 0;  // the next N power-ons leave the device silent
    std::uint32_t rf_fail = 0;       // the next N RF measurements end with status 0x7FFE
    std::uint32_t rf_busy = 0;       // the next N RF measurements never end (status 0x7FFF)
    std::uint32_t gyro_fail = 0;     // the next N gyroscope reads fail
    std::uint32_t write_fail = 0;    // the next N flash writes do not program
    std::uint32_t bad_checksum = 0;  // the next N checksums are off by one
    std::optional<std::uint32_t> vanish_after;  // N more commands are answered, then the port closes
};

struct uart_device_options {
    sim_chip chip = sim_chip::tz4101;
    sim_timing timing = sim_timing::fast;
    int slot = 0;
};

inline constexpr std::uint32_t uart_boot_bit_rate = 115200;

// What the device does after a frame.
struct uart_device_reply {
    std::vector<std::uint8_t> bytes;  // to send, at the device's current rate
    std::chrono::steady_clock::time_point not_before{};  // busy until then (--timing real)
    std::optional<std::uint32_t> new_rate;  // switch to it once `bytes` are out
    bool vanish = false;                    // the port closes once `bytes` are out
};

class uart_device {
public:
    using clock = std::chrono::steady_clock;

    // `flash` and the file store folder outlive the device (they belong to
    // the slot); `log` is the slot's command log.
    uart_device(uart_device_options options, nor_flash& flash, std::filesystem::path file_store, int log_fd);

    // A fresh boot: boot ROM at 115200 bit/s, RAM cleared.
    void power_on(uart_device_faults& faults);
    // Handles one decoded frame that arrived (complete) at `now`.
    uart_device_reply handle(const boot_decoded& decoded, clock::time_point now, uart_device_faults& faults);

    std::uint32_t bit_rate() const { return bit_rate_; }
    bool silent() const { return silent_; }

private:
    struct outcome {
        boot_status status = boot_status::ok;
        std::vector<std::uint8_t> data;
        std::string detail;
        clock::time_point ready{};  // answer not before
        std::optional<std::uint32_t> new_rate;
    };

    outcome dispatch(const boot_frame& frame, clock::time_point now, uart_device_faults& faults);
    outcome hello() const;
    outcome ram_write(std::span<const std::uint8_t> payload);
    outcome run(std::span<const std::uint8_t> payload);
    outcome set_baud(std::span<const std::uint8_t> payload);
    outcome chip_erase(clock::time_point now);
    outcome flash_status(clock::time_point now) const;
    outcome flash_write(std::span<const std::uint8_t> payload, clock::time_point now, uart_device_faults& faults);
    outcome checksum(std::span<const std::uint8_t> payload, clock::time_point now, uart_device_faults& faults);
    outcome rf_start(uart_device_faults& faults);
    outcome rf_read(uart_device_faults& faults);
    outcome gyro_read(std::span<const std::uint8_t> payload, uart_device_faults& faults);
    outcome set_partition(std::span<const std::uint8_t> payload);
    outcome file_open(std::span<const std::uint8_t> payload);
    outcome file_write(std::span<const std::uint8_t> payload);
    outcome file_close();

    // Waits for the programming in progress; reports a piece that failed.
    std::optional<outcome> programming_done(clock::time_point now, clock::time_point& ready);
    bool real_timing() const { return options_.timing == sim_timing::real; }
    std::optional<std::span<std::uint8_t>> ram_at(std::uint32_t address, std::size_t length);
    void close_file();
    void log(const std::string& line);

    const uart_device_options options_;
    nor_flash& flash_;
    const std::filesystem::path file_store_;
    const int log_fd_;

    std::uint64_t commands_ = 0;
    bool silent_ = true;  // unpowered, or powered without answering
    boot_mode mode_ = boot_mode::rom;
    std::uint32_t bit_rate_ = uart_boot_bit_rate;
    std::vector<std::uint8_t> ram_;
    // The last answer, sent again for a repeated frame instead of running it twice.
    std::optional<std::uint8_t> last_command_;
    std::uint8_t last_sequence_ = 0;
    std::vector<std::uint8_t> last_answer_;
    // Flash programming runs behind the answers.
    clock::time_point programming_until_{};
    bool programming_failed_ = false;
    bool rf_started_ = false;
    bool rf_endless_ = false;
    std::uint32_t rf_polls_left_ = 0;
    bool partitioned_ = false;
    std::optional<std::filesystem::path> open_file_;
    std::ofstream file_out_;
};

}  // namespace corvane::sim
