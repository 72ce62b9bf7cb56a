#pragma once
// SerialChannel: opens one serial port chosen by its description, reads it on
// a thread of its own and reports what it reads as `start_serial` events;
// writes to it from the caller's thread.
//
// Text mode reports one line per event (`com_status` "data", `com_data` the
// text, `com_raw` its bytes as received); CR, LF and CR LF end a line. Bin mode looks for a magic prefix and reports the unit after it as
// bytes (`com_data` only). State changes: "open", "close", and "pull" when a
// read fails (the device vanished), always followed by "close".

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/port_poller.h"
#include "runtime/notifier.h"
#include "corvane/serial_port.h"

namespace corvane {

// A received console line as text: bytes that are not valid UTF-8 are
// dropped, white space around the line is removed.
std::string decode_console_line(std::span<const std::uint8_t> bytes);

class SerialChannel : public notifyer {
public:
    static constexpr std::chrono::milliseconds read_timeout{500};
    // Pause after each byte in text mode; the device firmware reads its
    // console slowly.
    static constexpr std::chrono::milliseconds text_byte_pause{10};
    // Tries to find the magic before a unit is read anyway.
    static constexpr int magic_tries = 5;

    SerialChannel(data_notifyer& bus, PortPoller& poller);
    ~SerialChannel() override;

    // Stores the settings for the next start; nothing is opened.
    void setConfig(std::string description, std::uint32_t bit_rate, char parity, int stop_bits,
                   std::string mode = "text",
                   std::vector<std::uint8_t> bin_magic = {'\r', '\n'},
                   std::size_t bin_length = 16);

    // Starts the reader thread; returns once it has opened the port or given
    // up. Does nothing while a reader is still running.
    void start();
    // Ends the reader thread and waits for it (the port is closed by then).
    void stop();

    // False when `line` is empty or the port is not open (nothing written).
    // Bin mode: the magic and the bytes in one write. Text mode: the text and
    // a line feed, one byte at a time with a pause after each.
    // Also false when the port failed while writing.
    bool send(std::string_view line);
    bool send(std::span<const std::uint8_t> bytes);

    bool opened() const { return opened_; }

private:
    static constexpr std::array<std::uint8_t, 2> default_bin_magic{'\r', '\n'};

    struct config {
        std::string description;
        serial_settings settings;
        bool bin_mode = false;
        std::vector<std::uint8_t> bin_magic = std::vector<std::uint8_t>(default_bin_magic.begin(), default_bin_magic.end());
        std::size_t bin_length = 16;
    };

    void read_loop(config cfg, std::promise<void>& started);
    // Each returns false when the port failed.
    bool read_text_line();
    bool read_bin_unit(const config& cfg);
    // Repeats `read` while it brings nothing and the channel is not stopping.
    template <typename Read>
    serial_read read_until_something(Read read);

    void report_status(const char* status);

    PortPoller& poller_;
    serial_port port_;

    std::mutex config_mutex_;
    config config_;  // for the next start
    config active_;  // of the running reader; `send` follows it

    std::mutex lifecycle_mutex_;  // start and stop, one at a time
    std::thread reader_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> reader_running_{false};
};

}  // namespace corvane
