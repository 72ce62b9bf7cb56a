/*
 * Turns a fault text into counters and merges counters into others. The parser sets just the one
 * counter the text names, and add_faults then adds such a result to counters that may be partly
 * used up.
 */
#include "uart/fixture_faults.h"

#include <charconv>

namespace corvane::sim {
namespace {

// The whole text must be digits that fit 32 bits: "3x" stops early, "-1" and "" do not parse and
// 4294967296 overflows, so each gives nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<fixture_fault> parse_fixture_fault(std::string_view text, std::string& error) {
    // "board:bad-crc=3" splits into the target "board", the kind "bad-crc" and the count 3.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "a fault is TARGET:FAULT[=N]: " + std::string(text);
        return std::nullopt;
    }
    const std::string_view target = text.substr(0, colon);
    std::string_view kind = text.substr(colon + 1);
    // Kept apart from `times` because a missing count means 1 for the counted faults but 0 for
    // vanish.
    std::optional<std::uint32_t> count;
    if (const auto equals = kind.find('='); equals != std::string_view::npos) {
        count = number(kind.substr(equals + 1));
        if (!count) {
            error = "not a count: " + std::string(text);
            return std::nullopt;
        }
        kind = kind.substr(0, equals);
    }
    fixture_fault fault;
    const std::uint32_t times = count.value_or(1);
    if (target == "board") {
        if (kind == "drop-answer") fault.board.drop_answer = times;
        else if (kind == "bad-crc") fault.board.bad_crc = times;
        else if (kind == "pardon") fault.board.pardon = times;
        else {
            error = "unknown board fault: " + std::string(kind);
            return std::nullopt;
        }
        return fault;
    }
    const auto slot = number(target);
    // Checks the widest range only; whether the running fixture has the slot is decided in
    // fixture_service::apply.
    if (!slot || *slot > 31) {
        error = "a target is \"board\" or a slot 0-31: " + std::string(target);
        return std::nullopt;
    }
    fault.slot = static_cast<int>(*slot);
    if (kind == "no-handshake") fault.device.no_handshake = times;
    else if (kind == "rf-fail") fault.device.rf_fail = times;
    else if (kind == "rf-busy") fault.device.rf_busy = times;
    else if (kind == "gyro-fail") fault.device.gyro_fail = times;
    else if (kind == "write-fail") fault.device.write_fail = times;
    else if (kind == "bad-checksum") fault.device.bad_checksum = times;
    else if (kind == "vanish") fault.device.vanish_after = count.value_or(0);
    else {
        error = "unknown device fault: " + std::string(kind);
        return std::nullopt;
    }
    return fault;
}

// Counts add to what is left: with 2 drops unused, 3 more make it the next 5 answers.
void add_faults(board_faults& faults, const board_faults& more) {
    faults.drop_answer += more.drop_answer;
    faults.bad_crc += more.bad_crc;
    faults.pardon += more.pardon;
}

void add_faults(uart_device_faults& faults, const uart_device_faults& more) {
    faults.no_handshake += more.no_handshake;
    faults.rf_fail += more.rf_fail;
    faults.rf_busy += more.rf_busy;
    faults.gyro_fail += more.gyro_fail;
    faults.write_fail += more.write_fail;
    faults.bad_checksum += more.bad_checksum;
    if (more.vanish_after) faults.vanish_after = more.vanish_after;
}

}  // namespace corvane::sim
