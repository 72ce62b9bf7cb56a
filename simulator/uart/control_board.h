#pragma once
// The simulated control board: a pty registered as a plain serial port (no
// USB ids) that speaks the control frame protocol. Every command is answered
// with one RESP frame of the same function: READY and FINISH (which also
// powers every slot off), REQUEST_POWERON / REQUEST_POWEROFF (the slot in
// payload0 is powered on / off) and PROCESS_RESULT. A frame with a wrong CRC
// is answered with PARDON; a PARDON from the host makes the board send its
// last answer again. Each command goes to DIR/uart/board.log.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_frame.h"
#include "uart/fixture_faults.h"
#include "uart/sim_pty.h"

namespace corvane::sim {

// What the board does for the units it receives: pure logic, no I/O.
class control_board_logic {
public:
    // Called with (slot, on) for every power change the board makes.
    using power_switch = std::function<void(int slot, bool on)>;

    control_board_logic(int slots, power_switch power);

    // Takes received bytes; the bytes to send back (whole units, CR LF first).
    std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes, std::vector<std::string>* log = nullptr);
    void add_faults(const board_faults& faults);

private:
    std::optional<control_frame_bytes> answer(const control_frame& frame, std::string& line);

    const int slots_;
    const power_switch power_;
    std::vector<std::uint8_t> buffer_;
    std::mutex faults_mutex_;
    board_faults faults_;
    std::optional<control_frame_bytes> last_answer_;
};

class control_board {
public:
    control_board(std::filesystem::path dir, int slots, control_board_logic::power_switch power);
    ~control_board();
    control_board(const control_board&) = delete;
    control_board& operator=(const control_board&) = delete;

    bool start(std::string& error);
    void stop();
    void add_faults(const board_faults& faults) { logic_.add_faults(faults); }

    static constexpr const char* port_name = "fixture-board";
    nlohmann::ordered_json describe() const;

private:
    void run();

    const std::filesystem::path dir_;
    control_board_logic logic_;
    sim_pty pty_;
    int log_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace corvane::sim
