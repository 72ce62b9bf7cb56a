#pragma once
// The host side of our UART boot protocol on one line: a command goes out,
// its answer (same sequence number) comes back. Silence, a NAK or a damaged
// answer make the command go out again, with the same sequence number, so
// the device answers a repeat from memory instead of running it twice.
//
// Flash writes keep one piece in flight: a write goes out before the answer
// to the one before it is awaited, so the device always has the next piece
// arriving while it takes the last one, and the line never idles for an
// answer. The answer to the piece in flight is taken by the next command.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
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
    // A checksum also fails when the write in flight before it failed: a byte
    // sum never vouches for a piece that was not confirmed.
    std::optional<boot_answer> transact(boot_command command, std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> data = {}, boot_timing timing = {});

    // Sends the command and leaves it in flight; true once the command in
    // flight before it (if any) was answered with success.
    bool send_in_flight(boot_command command, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data,
                        boot_timing timing);
    // Takes the answer of the command in flight; true when there is none or it succeeded.
    bool settle();
    // Forgets the command in flight (the line was opened anew or closed).
    void reset();

    // Wait allowed for one attempt: slack for the other end's scheduling,
    // the frame and its answer on the wire twice over, and the work.
    std::chrono::microseconds attempt_time(std::size_t frame_bytes, std::chrono::milliseconds work) const;

private:
    enum class wait_result { answered, resend, gone };
    struct sent_frame {
        std::uint8_t command = 0;
        std::uint8_t sequence = 0;
        std::vector<std::uint8_t> frame;
        boot_timing timing;
    };
    // Waits for the answer to `command`/`sequence`. An answer to the command
    // in flight that arrives meanwhile is kept for later.
    wait_result wait_answer(std::uint8_t command, std::uint8_t sequence, uart_link::clock::time_point deadline,
                            boot_answer& answer);
    // Sends `sent` (again) and waits, `attempts` times at most.
    std::optional<boot_answer> exchange(const sent_frame& sent, int attempts);
    // The answer to `sent`, which went out already: awaited, then sent again when needed.
    std::optional<boot_answer> answer_of(const sent_frame& sent);

    uart_link& link_;
    std::uint8_t sequence_ = 0;
    boot_frame_decoder decoder_;
    std::vector<std::uint8_t> received_;
    std::optional<sent_frame> in_flight_;
    // An answer to the command in flight that came while an earlier one was awaited.
    std::optional<std::pair<std::uint8_t, boot_answer>> early_;
    // The device refused the command in flight (NAK) while an earlier one was awaited.
    bool in_flight_refused_ = false;
};

}  // namespace corvane::com
