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

void boot_session::reset() {
    in_flight_.reset();
    early_.reset();
    in_flight_refused_ = false;
}

std::optional<boot_answer> boot_session::transact(boot_command command, std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> data, boot_timing timing) {
    const bool confirmed = settle();
    if (!confirmed && command == boot_command::checksum) return std::nullopt;
    sent_frame sent{static_cast<std::uint8_t>(command), ++sequence_, {}, timing};
    encode_boot_frame(sent.frame, sent.command, sent.sequence, head, data);
    // Whatever came before this command is stale.
    link_.discard_input();
    decoder_.reset();
    return exchange(sent, timing.attempts);
}

bool boot_session::send_in_flight(boot_command command, std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> data, boot_timing timing) {
    sent_frame sent{static_cast<std::uint8_t>(command), ++sequence_, {}, timing};
    encode_boot_frame(sent.frame, sent.command, sent.sequence, head, data);
    if (!in_flight_) {
        // Only input before the first piece is stale; after it come answers.
        link_.discard_input();
        decoder_.reset();
    }
    const auto deadline = uart_link::clock::now() + attempt_time(sent.frame.size(), timing.work);
    if (!link_.write_all(sent.frame, deadline)) {
        reset();
        return false;
    }
    std::optional<sent_frame> previous = std::exchange(in_flight_, std::move(sent));
    in_flight_refused_ = false;
    if (!previous) return true;
    auto answer = answer_of(*previous);
    if (answer) return answer->ok();
    // No answer however often it went out: the device is gone.
    reset();
    return false;
}

bool boot_session::settle() {
    if (!in_flight_) return true;
    sent_frame sent = std::move(*in_flight_);
    in_flight_.reset();
    auto answer = answer_of(sent);
    return answer && answer->ok();
}

std::optional<boot_answer> boot_session::answer_of(const sent_frame& sent) {
    if (early_ && early_->first == sent.sequence) {
        boot_answer kept = std::move(early_->second);
        early_.reset();
        return kept;
    }
    if (std::exchange(in_flight_refused_, false)) return exchange(sent, sent.timing.attempts - 1);
    const auto deadline = uart_link::clock::now() + attempt_time(sent.frame.size(), sent.timing.work);
    boot_answer answer;
    switch (wait_answer(sent.command, sent.sequence, deadline, answer)) {
        case wait_result::answered: return answer;
        case wait_result::gone: return std::nullopt;
        case wait_result::resend: break;
    }
    // Sent again with the same number: answered from the device's memory when
    // it was its last command, else carried out again (a flash write programs
    // the same bytes, which leaves the flash as it was).
    return exchange(sent, sent.timing.attempts - 1);
}

std::optional<boot_answer> boot_session::exchange(const sent_frame& sent, int attempts) {
    const auto wait = attempt_time(sent.frame.size(), sent.timing.work);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto deadline = uart_link::clock::now() + wait;
        if (!link_.write_all(sent.frame, deadline)) return std::nullopt;
        boot_answer answer;
        switch (wait_answer(sent.command, sent.sequence, deadline, answer)) {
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
        std::optional<boot_answer> found;
        bool resend = false;
        for (const boot_decoded& decoded : decoder_.feed(received_)) {
            // A damaged answer or the device's NAK: send again at once. A NAK
            // naming the command in flight is remembered for it instead.
            if (decoded.what != boot_decoded::kind::damaged && decoded.frame.command == boot_nak && in_flight_ &&
                decoded.frame.sequence == in_flight_->sequence && decoded.frame.sequence != sequence) {
                in_flight_refused_ = true;
                continue;
            }
            if (decoded.what == boot_decoded::kind::damaged || decoded.frame.command == boot_nak) {
                resend = true;
                continue;
            }
            const boot_frame& frame = decoded.frame;
            if (frame.payload.empty()) continue;
            boot_answer decoded_answer;
            decoded_answer.status = static_cast<boot_status>(frame.payload[0]);
            decoded_answer.data.assign(frame.payload.begin() + 1, frame.payload.end());
            if (frame.command == (command | boot_answer_bit) && frame.sequence == sequence) {
                found = std::move(decoded_answer);
            } else if (in_flight_ && frame.command == (in_flight_->command | boot_answer_bit) &&
                       frame.sequence == in_flight_->sequence) {
                early_.emplace(frame.sequence, std::move(decoded_answer));
            }
            // Anything else answers an earlier attempt of an earlier command.
        }
        // The answer counts even when a NAK for a later frame came with it.
        if (found) {
            answer = std::move(*found);
            return wait_result::answered;
        }
        if (resend) return wait_result::resend;
    }
}

}  // namespace corvane::com
