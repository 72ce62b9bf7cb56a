/*
 * Answers control frames that arrive on a pty. The board's thread polls the master side, hands
 * what it read to the logic, then appends the log lines and writes the reply bytes. The logic cuts
 * units out of the stream, makes power changes through the callback and may spoil an answer with
 * an injected fault. The receive buffer and last answer are used by that thread alone; the fault
 * counters are shared with callers of add_faults and so have a mutex.
 */
#include "uart/control_board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/virtual_ports.h"

namespace corvane::sim {
namespace {

// Longest wait in poll before run() looks at stopping_ again, so stop() may wait about this long
// for the thread.
constexpr int loop_period_ms = 50;
constexpr std::size_t unit_size = control_frame_magic.size() + control_frame_size;

std::string describe_frame(const control_frame& frame) {
    const std::string name = get_func_name(frame.func);
    return fmt::format("{} {} slot={}", get_type_name(frame.type), name.empty() ? std::to_string(frame.func) : name,
                       frame.payload0);
}

// Uses up one strike: with left at 2, two calls return true and the third returns false without
// wrapping below zero.
bool take_fault(std::uint32_t& left) {
    if (left == 0) return false;
    --left;
    return true;
}

}  // namespace

control_board_logic::control_board_logic(int slots, power_switch power) : slots_(slots), power_(std::move(power)) {}

void control_board_logic::add_faults(const board_faults& faults) {
    const std::lock_guard lock(faults_mutex_);
    sim::add_faults(faults_, faults);
}

// Units may arrive split or several at once, so leftover bytes stay in buffer_ between calls.
// Given one and a half units, the loop answers the first now and keeps the half until the next
// call completes it.
std::vector<std::uint8_t> control_board_logic::feed(std::span<const std::uint8_t> bytes, std::vector<std::string>* log) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<std::uint8_t> out;
    while (true) {
        auto magic = std::search(buffer_.begin(), buffer_.end(), control_frame_magic.begin(), control_frame_magic.end());
        if (magic == buffer_.end()) {
            // Bytes outside a unit are noise; a last CR may begin the next unit.
            const bool keep_cr = !buffer_.empty() && buffer_.back() == control_frame_magic[0];
            buffer_.clear();
            if (keep_cr) buffer_.push_back(control_frame_magic[0]);
            break;
        }
        // Drops noise before the magic, so the size test below counts from the start of a unit.
        buffer_.erase(buffer_.begin(), magic);
        if (buffer_.size() < unit_size) break;
        const control_frame frame =
            decode_command(std::span<const std::uint8_t>(buffer_).subspan(control_frame_magic.size(), control_frame_size));
        // The unit is consumed before its CRC is judged, so a damaged frame is not read again.
        buffer_.erase(buffer_.begin(), buffer_.begin() + unit_size);
        std::string line = "received " + describe_frame(frame);
        if (auto reply = answer(frame, line)) {
            out.insert(out.end(), control_frame_magic.begin(), control_frame_magic.end());
            out.insert(out.end(), reply->begin(), reply->end());
        }
        if (log) log->push_back(std::move(line));
    }
    return out;
}

// The CRC is tested first, so a damaged frame never reaches the power switch. Returns the frame to
// send, or nothing to stay silent; `line` is extended with the outcome for the log.
std::optional<control_frame_bytes> control_board_logic::answer(const control_frame& frame, std::string& line) {
    if (!control_crc_matches(frame)) {
        line += " crc=wrong, answered PARDON";
        return encode_command(control_type::RESP, control_func::PARDON, 0, 0);
    }
    if (frame.type == control_type::RESP && frame.func == control_func::PARDON) {
        line += last_answer_ ? ", last answer sent again" : ", nothing to repeat";
        return last_answer_;
    }
    if (frame.type != control_type::CMD) {
        line += ", ignored";
        return std::nullopt;
    }
    const int slot = frame.payload0;
    const bool in_fixture = slot < slots_;
    std::uint8_t payload0 = 0;
    switch (frame.func) {
        case control_func::REQUEST_POWERON:
        case control_func::REQUEST_POWEROFF:
            if (in_fixture) power_(slot, frame.func == control_func::REQUEST_POWERON);
            else line += ", no such slot";
            payload0 = frame.payload0;
            break;
        case control_func::PROCESS_RESULT: payload0 = frame.payload0; break;
        case control_func::FINISH:
            for (int each = 0; each < slots_; ++each) power_(each, false);
            break;
        default: break;
    }
    control_frame_bytes reply = encode_command(control_type::RESP, frame.func, payload0, 0);
    // Stored before any fault strikes and not changed by PARDON answers, so a host that missed or
    // rejected an answer can send PARDON and get the intact one.
    last_answer_ = reply;

    // At most one fault strikes per command, in this order: with pardon and drop_answer both at 1,
    // the first command gets PARDON, the second no answer and the third a normal one.
    const std::lock_guard lock(faults_mutex_);
    if (take_fault(faults_.pardon)) {
        line += ", answered PARDON (fault=pardon)";
        // The host sends the command again; it is carried out again as well,
        // which a power switch or a result does not mind.
        return encode_command(control_type::RESP, control_func::PARDON, 0, 0);
    }
    if (take_fault(faults_.drop_answer)) {
        line += ", answer dropped (fault=drop-answer)";
        return std::nullopt;
    }
    if (take_fault(faults_.bad_crc)) {
        line += ", answer with a wrong CRC (fault=bad-crc)";
        reply[0] ^= 0xFF;
        return reply;
    }
    line += ", answered " + describe_frame(decode_command(reply));
    return reply;
}

control_board::control_board(std::filesystem::path dir, int slots, control_board_logic::power_switch power)
    : dir_(std::move(dir)), logic_(slots, std::move(power)) {}

control_board::~control_board() { stop(); }

nlohmann::ordered_json control_board::describe() const {
    return {{"name", port_name},
            {"device", pty_.device()},
            {"description", fmt::format("Corvane Control Board ({})", port_name)},
            {"log", (dir_ / "uart" / "board.log").string()}};
}

// On failure, whatever is already open stays so until stop(), which the destructor also calls. A
// board is started once, since stopping_ stays true after a stop.
bool control_board::start(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir_ / "uart", ec);
    // A folder that could not be created shows up here as a failed open, so ec is not looked at.
    log_fd_ = ::open((dir_ / "uart" / "board.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
        error = std::string("cannot create the board log: ") + std::strerror(errno);
        return false;
    }
    if (!pty_.open(error)) return false;
    const nlohmann::ordered_json self = describe();
    error = register_virtual_port(
        dir_, {port_name, pty_.device(), self["description"].get<std::string>(), std::nullopt, std::nullopt, ""});
    if (!error.empty()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Joins before closing, because run() uses both the pty and the log. The thread, the registration
// and the log are each tested first, so a partial start or a second call passes through.
void control_board::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (pty_.is_open()) unregister_virtual_port(dir_, port_name);
    pty_.close();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
}

void control_board::run() {
    std::array<std::uint8_t, 512> buffer;
    while (!stopping_) {
        pollfd in{pty_.master(), POLLIN, 0};
        // A timeout, an error or a hangup without input leads back to the stopping_ test.
        if (::poll(&in, 1, loop_period_ms) <= 0 || !(in.revents & POLLIN)) continue;
        const ssize_t got = ::read(pty_.master(), buffer.data(), buffer.size());
        if (got <= 0) continue;
        std::vector<std::string> lines;
        const auto reply = logic_.feed(std::span(buffer.data(), static_cast<std::size_t>(got)), &lines);
        for (const std::string& line : lines) {
            const std::string text = line + "\n";
            [[maybe_unused]] auto written = ::write(log_fd_, text.data(), text.size());
        }
        // Small answers into an empty pty: they go out whole or not at all.
        if (!reply.empty()) {
            [[maybe_unused]] auto written = ::write(pty_.master(), reply.data(), reply.size());
        }
    }
}

}  // namespace corvane::sim
