#pragma once
// The UART libraries' serial line: a POSIX terminal in raw 8N1 at any bit
// rate (termios2), one user at a time (the slot's connection lock).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::com {

class uart_link {
public:
    using clock = std::chrono::steady_clock;

    uart_link() = default;
    ~uart_link() { close(); }
    uart_link(const uart_link&) = delete;
    uart_link& operator=(const uart_link&) = delete;

    // Opens `device` exclusively; an error text, empty on success.
    std::string open(const std::string& device, std::uint32_t bit_rate);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // Waits until what was written is on the wire, then changes the rate.
    bool set_bit_rate(std::uint32_t bit_rate);
    std::uint32_t bit_rate() const { return bit_rate_; }

    // All bytes, or false when the line failed or `deadline` passed.
    bool write_all(std::span<const std::uint8_t> bytes, clock::time_point deadline);
    enum class read_outcome { data, timeout, failed };
    // Appends what arrives, waiting at most until `deadline` for the first byte.
    read_outcome read_some(std::vector<std::uint8_t>& out, clock::time_point deadline);
    // Drops input not read yet.
    void discard_input();

private:
    int fd_ = -1;
    std::uint32_t bit_rate_ = 0;
};

}  // namespace corvane::com
