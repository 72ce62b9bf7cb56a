#pragma once
// End-to-end test support for the UART fixture of corvane-sim: the control
// board driven the way a production line's program does (one command, one
// answer), the burn ports' device paths, and the bytes each slot keeps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control_frame.h"

namespace corvane::testing {

class fixture_board {
public:
    // The board of the fixture served in `sim_dir`; throws when there is none.
    explicit fixture_board(const std::filesystem::path& sim_dir);
    ~fixture_board();
    fixture_board(const fixture_board&) = delete;
    fixture_board& operator=(const fixture_board&) = delete;

    // Sends one CMD frame; the board's answer, nothing after 2 s of silence.
    std::optional<control_frame> command(std::uint8_t func, std::uint8_t slot = 0);
    bool power_on(int slot);
    bool power_off(int slot);

private:
    int fd_ = -1;
};

// The device path of a slot's burn port and the folder of the fixture's files.
std::string fixture_port(const std::filesystem::path& sim_dir, int slot);
std::vector<std::uint8_t> fixture_flash(const std::filesystem::path& sim_dir, int slot);
std::vector<std::string> fixture_log(const std::filesystem::path& sim_dir, int slot);
// The lines of the control board's log.
std::vector<std::string> fixture_board_log(const std::filesystem::path& sim_dir);

}  // namespace corvane::testing
