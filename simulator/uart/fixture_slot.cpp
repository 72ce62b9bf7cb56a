/*
 * Runs one simulated serial port and its device on a single serving thread. start() builds the
 * parts and starts run(), which sleeps in poll on two descriptors: an eventfd that announces mail
 * and the pty master. Other threads leave power orders and faults in a mailbox under
 * mailbox_mutex_ and ring the eventfd; apply_mailbox() takes them over on the serving thread, so
 * powered_, decoder_ and faults_ need no lock. Client bytes pass through take_input(), the
 * decoder, the device and send(), with wire time and garbling applied in both directions. The
 * thread has to be joined before the descriptors it polls are closed.
 */
#include "uart/fixture_slot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "runtime/virtual_ports.h"

namespace corvane::sim {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::uint16_t ftdi_vendor_id = 0x0403;
constexpr std::uint16_t ftdi_quad_product_id = 0x6011;
// How long a blocked answer may wait for the pty to take it.
constexpr int write_wait_ms = 100;

std::chrono::nanoseconds wire_time(std::size_t bytes, std::uint32_t rate) {
    return std::chrono::nanoseconds(uart_byte_time_ns(rate) * bytes);
}

}  // namespace

std::string fixture_serial_number(int slot) { return fmt::format("TZ{:04}{}", slot / 4, static_cast<char>('A' + slot % 4)); }

// Rotates each byte left by three bits and XORs it with a running state. The state starts anew in
// each call, so equal input gives equal garbage of the same length: the first state is 93 * 29 +
// 71 = 2768, cut to 0xD0, and a leading 0x01 becomes 0x08 ^ 0xD0 = 0xD8.
void garble(std::span<std::uint8_t> bytes) {
    // Bits sampled at the wrong times: a fixed scramble is as good as any.
    std::uint8_t state = 0x5D;
    for (std::uint8_t& byte : bytes) {
        state = static_cast<std::uint8_t>(state * 29 + 71);
        byte = static_cast<std::uint8_t>((byte << 3 | byte >> 5) ^ state);
    }
}

bool rates_mismatch(std::uint32_t sender, std::uint32_t receiver) {
    if (sender == 0 || receiver == 0) return false;  // unknown: take it as matching
    const double ratio = static_cast<double>(sender) / receiver;
    return ratio < 0.97 || ratio > 1.03;
}

// uart_dir_ is built from the member dir_, as the parameter has been moved from by then. This
// relies on dir_ being declared before uart_dir_ in the class.
fixture_slot::fixture_slot(int slot, const fixture_options& options, std::filesystem::path dir)
    : slot_(slot), options_(options), dir_(std::move(dir)), uart_dir_(dir_ / "uart") {}

// Also cleans up after a start() that failed halfway, and joins the thread, whose destruction
// while joinable would end the program.
fixture_slot::~fixture_slot() { stop(); }

std::string fixture_slot::port_name() const { return fmt::format("fixture{}", slot_); }

bool fixture_slot::start(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(uart_dir_, ec);
    flash_ = nor_flash::create(uart_dir_ / fmt::format("{}.flash", slot_), std::size_t{options_.flash_kb} * 1024, error);
    if (!flash_) return false;
    log_fd_ = ::open((uart_dir_ / fmt::format("{}.log", slot_)).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (log_fd_ < 0 || wake_fd_ < 0) {
        error = fmt::format("cannot set up slot {}: {}", slot_, std::strerror(errno));
        return false;
    }
    if (!pty_.open(error)) return false;
    // The device borrows the flash and the log descriptor; both stay with the slot, which closes
    // the log after the serving thread has ended.
    device_ = std::make_unique<uart_device>(uart_device_options{options_.chip, options_.timing, slot_}, *flash_,
                                            uart_dir_ / fmt::format("{}.files", slot_), log_fd_);
    const port_info port{port_name(), pty_.device(), fmt::format("Quad RS232-HS ({})", port_name()), ftdi_vendor_id,
                         ftdi_quad_product_id, fixture_serial_number(slot_)};
    // The port is registered before the thread runs. A client that is quick to write finds the pty
    // open, and its bytes wait there until run() polls.
    error = register_virtual_port(dir_, port);
    if (!error.empty()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The flag is set before the eventfd is rung, so the woken loop sees it. A second call finds no
// thread, no open pty and descriptors of -1, and does nothing.
void fixture_slot::stop() {
    stopping_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // After vanish() the pty is closed and the port already unregistered, so this is skipped.
    if (pty_.is_open()) unregister_virtual_port(dir_, port_name());
    pty_.close();
    if (log_fd_ >= 0) ::close(log_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    log_fd_ = wake_fd_ = -1;
}

// Orders that arrive before the thread looks are merged: the last one wins, but power_cut_
// remembers an off in between. The order is stored before the eventfd is rung, so a woken thread
// finds it.
void fixture_slot::set_power(bool on) {
    {
        const std::lock_guard lock(mailbox_mutex_);
        power_order_ = on;
        if (!on) power_cut_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void fixture_slot::add_faults(const uart_device_faults& faults) {
    {
        const std::lock_guard lock(mailbox_mutex_);
        // The qualifier is needed: inside the class the plain name finds this method and hides the
        // namespace's function.
        sim::add_faults(new_faults_, faults);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

// The pty keeps its device path after closing, so a vanished slot still reports the port it had.
nlohmann::ordered_json fixture_slot::describe() const {
    return {{"slot", slot_},
            {"name", port_name()},
            {"device", pty_.device()},
            {"serial_number", fixture_serial_number(slot_)},
            {"chip", chip_text(options_.chip)},
            {"flash_kb", options_.flash_kb},
            {"flash", (uart_dir_ / fmt::format("{}.flash", slot_)).string()},
            {"files", (uart_dir_ / fmt::format("{}.files", slot_)).string()},
            {"log", (uart_dir_ / fmt::format("{}.log", slot_)).string()}};
}

void fixture_slot::apply_mailbox() {
    std::uint64_t count = 0;
    // The eventfd is reset before the mailbox is emptied. An order posted in between rings again
    // and costs one idle round; in the reverse order its wake-up could be swallowed and the order
    // left lying.
    [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
    std::optional<bool> power;
    bool cut = false;
    {
        const std::lock_guard lock(mailbox_mutex_);
        power = std::exchange(power_order_, std::nullopt);
        cut = std::exchange(power_cut_, false);
        // Faults are merged before the power order is carried out, so one that concerns the
        // power-on already applies to a boot ordered in the same batch.
        sim::add_faults(faults_, std::exchange(new_faults_, {}));
    }
    if (cut && powered_) {
        powered_ = false;
        decoder_.reset();
    }
    // A power-on is a fresh boot, also of a slot that was powered already.
    if (power && (*power || powered_)) {
        powered_ = *power;
        decoder_.reset();
        if (powered_) device_->power_on(faults_);
    }
    // An unset vanish_after does not compare equal to 0, so only an explicit zero closes the port
    // here, whether or not the slot is powered.
    if (faults_.vanish_after == 0u && !vanished_) vanish();
}

void fixture_slot::run() {
    while (!stopping_) {
        // poll skips a negative descriptor, so a vanished slot keeps listening for orders and for
        // stop() without touching the closed pty.
        std::array<pollfd, 2> watched{{{wake_fd_, POLLIN, 0}, {vanished_ ? -1 : pty_.master(), POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
        // Power and faults first: a command sent after the board's answer
        // finds the device powered.
        if (watched[0].revents & POLLIN) apply_mailbox();
        // vanished_ is tested again because apply_mailbox() may just have closed the pty that
        // revents still speaks of.
        if (!vanished_ && (watched[1].revents & POLLIN)) take_input();
    }
}

// Reads first and looks at the power afterwards: what a client sends to an unpowered slot is taken
// out of the pty and dropped, not answered after the next power-on.
void fixture_slot::take_input() {
    std::array<std::uint8_t, 8192> buffer;
    const ssize_t got = ::read(pty_.master(), buffer.data(), buffer.size());
    if (got <= 0) {
        // EIO while no client holds the port open is normal for a pty; wait a little.
        if (got < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    const std::span<std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
    // An unpowered chip hears nothing.
    if (!powered_) return;
    const std::uint32_t host_rate = pty_.bit_rate();
    const bool real = options_.timing == sim_timing::real;
    // The bytes of this read follow each other on the wire; a frame is
    // complete when its last byte has arrived, not when the whole read has.
    const auto wire_start = real ? std::max(wire_free_, clock::now()) : clock::now();
    if (real) wire_free_ = wire_start + wire_time(bytes.size(), host_rate);
    // The rates are compared once per read, so bytes that follow a rate change within the same
    // read are still judged by the old rate.
    if (rates_mismatch(host_rate, device_->bit_rate())) garble(bytes);
    // Arrival times are rounded up to the end of a slice: a read of 200 bytes is fed in pieces
    // ending at 64, 128, 192 and 200, and a frame counts as arrived at the end of its piece.
    constexpr std::size_t slice = 64;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        const std::size_t end = std::min(bytes.size(), at + slice);
        auto arrived = real ? wire_start + wire_time(end, host_rate) : clock::now();
        for (const boot_decoded& decoded : decoder_.feed(bytes.subspan(at, end - at))) {
            if (real) std::this_thread::sleep_until(arrived);
            // Taken before handle(), which may switch the device's rate: the answer to a switch
            // still goes out at the old one.
            const std::uint32_t answer_rate = device_->bit_rate();
            uart_device_reply reply = device_->handle(decoded, arrived, faults_);
            if (real) std::this_thread::sleep_until(reply.not_before);
            if (!reply.bytes.empty()) send(std::move(reply.bytes), answer_rate);
            // The answer has been sent by now. The pty is closed next, so frames left in this read
            // are dropped.
            if (reply.vanish) {
                vanish();
                return;
            }
            // A further frame from the same slice is handled no earlier than the end of the
            // previous answer.
            arrived = std::max(arrived, clock::now());
        }
    }
    if (real) std::this_thread::sleep_until(wire_free_);
}

void fixture_slot::send(std::vector<std::uint8_t> bytes, std::uint32_t rate) {
    if (options_.timing == sim_timing::real) std::this_thread::sleep_for(wire_time(bytes.size(), rate));
    // The client's rate is read after the wire time has passed, so a client that switches before
    // the answer is delivered gets it garbled.
    if (rates_mismatch(rate, pty_.bit_rate())) garble(bytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::write(pty_.master(), bytes.data() + done, bytes.size() - done);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        pollfd out{pty_.master(), POLLOUT, 0};
        // Nobody drains the port: the rest is lost, as on a wire.
        if (sent < 0 && errno == EAGAIN && ::poll(&out, 1, write_wait_ms) > 0) continue;
        return;
    }
}

// Runs on the serving thread. The thread and the log stay alive, but the pty is not opened again.
void fixture_slot::vanish() {
    vanished_ = true;
    unregister_virtual_port(dir_, port_name());
    pty_.close();
    const std::string line = "port closed (fault=vanish)\n";
    [[maybe_unused]] auto written = ::write(log_fd_, line.data(), line.size());
}

}  // namespace corvane::sim
