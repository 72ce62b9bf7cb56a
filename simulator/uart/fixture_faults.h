#pragma once
// Faults of the simulated UART fixture, written TARGET:FAULT[=N]: TARGET is
// "board" or a slot number. Board faults: drop-answer, bad-crc, pardon.
// Device faults: no-handshake, rf-fail, gyro-fail, write-fail, bad-checksum
// (each strikes the next N times, default 1) and vanish (N more commands
// are answered, then the port closes; default 0: at once).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "uart/uart_device.h"

namespace corvane::sim {

struct board_faults {
    std::uint32_t drop_answer = 0;  // the next N answers are not sent
    std::uint32_t bad_crc = 0;      // the next N answers carry a wrong CRC
    std::uint32_t pardon = 0;       // the next N commands are answered with PARDON
};

struct fixture_fault {
    std::optional<int> slot;  // nothing: the board
    board_faults board;
    uart_device_faults device;
};

// Nothing, with `error` set, for a malformed fault text.
std::optional<fixture_fault> parse_fixture_fault(std::string_view text, std::string& error);

// Adds `more` to `faults` (a vanish count replaces the one set before).
void add_faults(board_faults& faults, const board_faults& more);
void add_faults(uart_device_faults& faults, const uart_device_faults& more);

}  // namespace corvane::sim
