#include "boot_session.h"

namespace corvane::com {
namespace {

// Scheduling slack of the two ends (a loaded machine, a USB adapter's latency).
constexpr std::chrono::milliseconds slack{60};
// The longest answer: a status byte and 18 gyroscope bytes.
constexpr std::size_t longest_answer = boot_frame_overhead + 1 + 18;

}  // namespace

std::chrono::microseconds boot_session::attempt_time(std::size_t frame_bytes, std::chrono::milliseconds work) const {
    const auto wire = std::chrono::nanoseconds(uart_byte_time_ns(link_.bit_rate()) * (frame_bytes + longest_answer));
    return slack + std::chrono::duration_cast<std::chrono::microseconds>(2 * wire) + work;
}

std::optional<boot_answer> boot_session::transact(boot_command command, std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> data, boot_timing timing) {
    const auto code = static_cast<std::uint8_t>(command);
    const std::uint8_t sequence = ++sequence_;
    encode_boot_frame(frame_, code, sequence, head, data);
    // Whatever came before this command is stale.
    link_.discard_input();
    decoder_.reset();
    const auto wait = attempt_time(frame_.size(), timing.work);
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        const auto deadline = uart_link::clock::now() + wait;
        if (!link_.write_all(frame_, deadline)) return std::nullopt;
        boot_answer answer;
        switch (wait_answer(code, sequence, deadline, answer)) {
            case wait_result::answered: return answer;
            case wait_result::gone: return std::nullopt;
            case wait_result::resend: break;
        }
    }
    return std::nullopt;
}

boot_session::wait_result boot_session::wait_answer(std::uint8_t command, std::uint8_t sequence,
                                                    uart_link::clock::time_point deadline, boot_answer& answer) {
    while (true) {
        received_.clear();
        switch (link_.read_some(received_, deadline)) {
            case uart_link::read_outcome::failed: return wait_result::gone;
            case uart_link::read_outcome::timeout: return wait_result::resend;
            case uart_link::read_outcome::data: break;
        }
        for (const boot_decoded& decoded : decoder_.feed(received_)) {
            // A damaged answer or the device's NAK: send again at once.
            if (decoded.what == boot_decoded::kind::damaged || decoded.frame.command == boot_nak) {
                return wait_result::resend;
            }
            const boot_frame& frame = decoded.frame;
            if (frame.command != (command | boot_answer_bit) || frame.sequence != sequence || frame.payload.empty()) {
                continue;  // an answer to an earlier attempt of an earlier command
            }
            answer.status = static_cast<boot_status>(frame.payload[0]);
            answer.data.assign(frame.payload.begin() + 1, frame.payload.end());
            return wait_result::answered;
        }
    }
}

}  // namespace corvane::com
