#pragma once
// The host side of our UART boot protocol on one line: a command goes out,
// its answer (same sequence number) comes back. Silence, a NAK or a damaged
// answer make the command go out again, with the same sequence number, so
// the device answers a repeat from memory instead of running it twice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boot_frame.h"
#include "uart_link.h"

namespace corvane::com {

struct boot_answer {
    boot_status status = boot_status::failed;
    std::vector<std::uint8_t> data;  // after the status byte
    bool ok() const { return status == boot_status::ok; }
};

struct boot_timing {
    // Time the device may need for the command's work, beyond the wire.
    std::chrono::milliseconds work{0};
    // Times the command goes out at most.
    int attempts = 4;
};

class boot_session {
public:
    explicit boot_session(uart_link& link) : link_(link) {}

    // Nothing when no answer came after every attempt or the line failed.
    std::optional<boot_answer> transact(boot_command command, std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> data = {}, boot_timing timing = {});

    // Wait allowed for one attempt: slack for the other end's scheduling,
    // the frame and its answer on the wire twice over, and the work.
    std::chrono::microseconds attempt_time(std::size_t frame_bytes, std::chrono::milliseconds work) const;

private:
    enum class wait_result { answered, resend, gone };
    wait_result wait_answer(std::uint8_t command, std::uint8_t sequence, uart_link::clock::time_point deadline,
                            boot_answer& answer);

    uart_link& link_;
    std::uint8_t sequence_ = 0;
    boot_frame_decoder decoder_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> received_;
};

}  // namespace corvane::com
