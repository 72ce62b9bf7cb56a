/*
 * Talks to the fixture's control board over its serial device and reads back what the simulator
 * keeps for the slots. Device paths come from registry.json in the simulator's folder: the
 * constructor takes the board's port from it, fixture_port a slot's. The command method carries
 * one exchange at a time, and power_on and power_off judge its answer. The flash and log readers
 * go straight to the files under uart and need no open port.
 */
#include "support/fixture_board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/sim_process.h"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

nlohmann::json fixture_section(const fs::path& sim_dir) {
    std::ifstream in(sim_dir / "registry.json");
    // With exceptions off, a missing or malformed file parses to a discarded value, which is not
    // an object, so it ends in the same error as a registry without a fixture.
    auto registry = nlohmann::json::parse(in, nullptr, false);
    if (!registry.is_object() || !registry.contains("fixture")) {
        throw std::runtime_error("no fixture in " + sim_dir.string());
    }
    return registry["fixture"];
}

}  // namespace

fixture_board::fixture_board(const fs::path& sim_dir) {
    const std::string device = fixture_section(sim_dir)["board"]["device"].get<std::string>();
    // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // it out of programs the test starts.
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the board port " + device);
}

fixture_board::~fixture_board() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<control_frame> fixture_board::command(std::uint8_t func, std::uint8_t slot) {
    const auto frame = encode_command(control_type::CMD, func, slot, 0);
    std::vector<std::uint8_t> unit(control_frame_magic.begin(), control_frame_magic.end());
    unit.insert(unit.end(), frame.begin(), frame.end());
    if (::write(fd_, unit.data(), unit.size()) != static_cast<ssize_t>(unit.size())) return std::nullopt;
    std::vector<std::uint8_t> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // An answer has the length of a command, so the loop stops once that many bytes are in. Each
    // poll lasts at most 50 ms, which lets the deadline be checked again while the board is
    // silent.
    while (answer.size() < unit.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd in{fd_, POLLIN, 0};
        if (::poll(&in, 1, 50) <= 0) continue;
        std::uint8_t buffer[64];
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) answer.insert(answer.end(), buffer, buffer + got);
    }
    // Too few bytes by the deadline and surplus bytes from the last read both count as no answer.
    if (answer.size() != unit.size()) return std::nullopt;
    return decode_command(std::span(answer).subspan(control_frame_magic.size()));
}

bool fixture_board::power_on(int slot) {
    auto answer = command(control_func::REQUEST_POWERON, static_cast<std::uint8_t>(slot));
    // The checksum is tested here because an answer returned by command need not have passed it.
    // The board must also echo the slot in payload0.
    return answer && control_crc_matches(*answer) && answer->payload0 == slot;
}

bool fixture_board::power_off(int slot) {
    auto answer = command(control_func::REQUEST_POWEROFF, static_cast<std::uint8_t>(slot));
    return answer && control_crc_matches(*answer) && answer->payload0 == slot;
}

std::string fixture_port(const fs::path& sim_dir, int slot) {
    const nlohmann::json section = fixture_section(sim_dir);
    for (const auto& entry : section["slots"]) {
        if (entry["slot"] == slot) return entry["device"].get<std::string>();
    }
    throw std::runtime_error("no slot " + std::to_string(slot) + " in the fixture");
}

std::vector<std::uint8_t> fixture_flash(const fs::path& sim_dir, int slot) {
    return read_file(sim_dir / "uart" / (std::to_string(slot) + ".flash"));
}

std::vector<std::string> fixture_log(const fs::path& sim_dir, int slot) {
    return read_lines(sim_dir / "uart" / (std::to_string(slot) + ".log"));
}

std::vector<std::string> fixture_board_log(const fs::path& sim_dir) {
    return read_lines(sim_dir / "uart/board.log");
}

}  // namespace corvane::testing
