#pragma once
// A serial port over POSIX termios: real UARTs and simulator ptys alike.
// 8 data bits always; parity, stop bits and any bit rate (termios2, so 1 500 000
// and 3 000 000 work as well as the standard rates). Failures come back as
// values, never as exceptions.
//
// Threads: one reader (read_*, bytes_waiting) and one writer (write) may run
// at the same time. open/close/discard_buffers belong to the reader's side:
// call them from the reading thread or while nobody reads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvane {

struct serial_settings {
    std::uint32_t bit_rate = 115200;
    char parity = 'N';  // 'N'one, 'E'ven, 'O'dd, 'M'ark, 'S'pace
    int stop_bits = 1;  // 1 or 2
    // DTR and RTS once the port is open. The kernel raises both while opening,
    // so keeping them raised adds no edge: a board wired for auto-reset (DTR
    // and RTS driving its reset and boot pins) is not reset by an open.
    bool dtr = true;
    bool rts = true;
    // Whether closing drops DTR and RTS (HUPCL). Off, closing leaves the lines
    // as they are, so the same board is not reset by a close either.
    bool hang_up_on_close = false;
};

// The largest difference between the rate asked for and the rate a driver
// reports it set, in parts per thousand: beyond it the two ends of a UART
// line drift apart within one frame.
inline constexpr std::uint32_t bit_rate_tolerance_per_mille = 20;

// Whether a driver that reports `actual` after being asked for `requested`
// makes a usable rate (drivers fall back to another rate, often 9600, when
// the adapter cannot make the one asked for).
bool bit_rate_usable(std::uint32_t requested, std::uint32_t actual);

// Outcome of an operation: an empty error means success.
struct serial_status {
    std::string error;
    bool ok() const { return error.empty(); }
};

// Bytes read; when `error` is set the port failed (unplugged, hung up) and
// `bytes` holds what arrived before the failure.
struct serial_read {
    std::vector<std::uint8_t> bytes;
    std::string error;
    bool ok() const { return error.empty(); }
};

class serial_port {
public:
    using duration = std::chrono::milliseconds;

    serial_port() = default;
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // Opens `device` exclusively: an advisory lock against cooperating
    // programs (a second open reports the port busy) and the terminal's
    // exclusive mode against every other program without CAP_SYS_ADMIN.
    // Applies the settings, asks the driver for low latency (adapters that
    // buffer input, such as FTDI's, otherwise hold each short answer up to
    // 16 ms) and drops input that arrived before. Fails when already open.
    [[nodiscard]] serial_status open(const std::string& device, const serial_settings& settings);
    void close();
    bool is_open() const;
    // Whether the driver took the low-latency request (ptys and many
    // on-board UARTs have no such mode; they do not need it).
    bool low_latency() const { return low_latency_; }

    // Up to `count` bytes; returns early once `count` bytes arrived, else when
    // `timeout` (counted from the call) ends.
    serial_read read(std::size_t count, duration timeout);
    // Whatever arrived, waiting at most `timeout` for the first byte.
    serial_read read_available(duration timeout);
    // Bytes up to and including the first line end, or what arrived when
    // `timeout` ends. CR, LF and CR LF all end a line: a CR ends it at once,
    // and an LF right behind it (in this read or a later one) is dropped.
    serial_read read_line(duration timeout);
    // Bytes received and not read yet.
    std::size_t bytes_waiting();

    // Writes all bytes; fails when the port is closed, broken, or the bytes
    // could not go out within a time-out that grows with their number at the
    // configured bit rate.
    serial_status write(std::span<const std::uint8_t> bytes);

    // Drops unread input and unsent output.
    void discard_buffers();

private:
    // Pulls whatever the driver has into `pending_`, waiting at most until
    // `deadline` for something to arrive; false (with `error` set) when the
    // port failed.
    bool fill(std::chrono::steady_clock::time_point deadline, std::string& error);
    serial_read take(std::size_t count, std::string error = {});

    std::atomic<int> fd_{-1};
    std::uint32_t bit_rate_ = 0;
    bool low_latency_ = false;
    // Read ahead by the reader so read_line never consumes the next line.
    std::vector<std::uint8_t> pending_;
    // The last line read ended with CR: an LF that comes next is its end too.
    bool after_cr_ = false;
    // Guards fd_ against a close while a writer uses it.
    mutable std::mutex write_mutex_;
};

// Applies `settings` to an open terminal descriptor (raw mode, 8 data bits,
// HUPCL as asked) and reads the bit rate back, refusing one the driver did
// not make. DTR and RTS are set by `serial_port::open`.
serial_status configure_serial(int fd, const serial_settings& settings);

}  // namespace corvane
