#include "com_connection.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace corvane::com {
namespace {

using namespace std::chrono_literals;

// Hello answers: mode, chip id (16-bit LE), protocol version.
constexpr std::size_t hello_answer_size = 4;
// A handshake tries this often (the boot ROM listens from power-on), each
// try waiting this long.
constexpr int boot_rom_tries = 10;
constexpr int startup_tries = 5;
constexpr int rate_check_tries = 3;
constexpr auto hello_wait = 100ms;
// Work allowances beyond the wire: programming of the previous piece, a
// whole-chip erase (2.5 s per MB of a 16 MB flash with room to spare), the
// byte sum of a large range, a file write into the device's store.
constexpr auto program_allowance = 100ms;
constexpr auto erase_limit = 60s;
constexpr auto erase_poll = 20ms;
constexpr auto checksum_base = 100ms;
constexpr auto checksum_per_mib = 100ms;
constexpr auto file_allowance = 500ms;

std::vector<std::uint8_t> le32(std::uint32_t value) {
    std::vector<std::uint8_t> bytes;
    put_le32(bytes, value);
    return bytes;
}

}  // namespace

bool com_connection::open(const std::string& device, std::uint32_t bit_rate) {
    session_.reset();
    return link_.open(device, bit_rate).empty();
}

void com_connection::close() {
    session_.reset();
    link_.close();
}

bool com_connection::hello(boot_mode mode, int tries) {
    for (int attempt = 0; attempt < tries && link_.is_open(); ++attempt) {
        const auto began = uart_link::clock::now();
        // One frame per try: a silent device gets a fresh hello, not a repeat.
        auto answer = session_.transact(boot_command::hello, {}, {}, {std::chrono::milliseconds(0), 1});
        if (answer && answer->ok() && answer->data.size() >= hello_answer_size) {
            const auto chip = get_le16(answer->data, 1);
            return answer->data[0] == static_cast<std::uint8_t>(mode) && chip == chip_;
        }
        // Never faster than one try per hello_wait, whatever cut the try short.
        std::this_thread::sleep_until(began + hello_wait);
    }
    return false;
}

bool com_connection::connect_boot_rom() { return hello(boot_mode::rom, boot_rom_tries); }

bool com_connection::connect_startup() { return hello(boot_mode::loader, startup_tries); }

bool com_connection::simple(boot_command command, std::span<const std::uint8_t> head, boot_timing timing) {
    auto answer = session_.transact(command, head, {}, timing);
    return answer && answer->ok();
}

bool com_connection::in_pieces(boot_command command, std::span<const std::uint8_t> data, std::uint32_t address,
                               boot_timing timing) {
    if (data.empty()) return false;
    for (std::size_t at = 0; at < data.size(); at += boot_max_data) {
        const auto piece = data.subspan(at, std::min(boot_max_data, data.size() - at));
        const auto head = le32(address + static_cast<std::uint32_t>(at));
        auto answer = session_.transact(command, head, piece, timing);
        if (!answer || !answer->ok()) return false;
    }
    return true;
}

bool com_connection::update_boot_ram(std::span<const std::uint8_t> data, std::uint32_t address) {
    return in_pieces(boot_command::ram_write, data, address, {});
}

bool com_connection::run_boot_ram(std::uint32_t address) { return simple(boot_command::run, le32(address)); }

bool com_connection::reset_baudrate(std::uint32_t bit_rate) {
    const std::uint32_t old_rate = link_.bit_rate();
    if (!simple(boot_command::set_baud, le32(bit_rate))) return false;
    // The device switched once its answer was out; so do we, and check.
    if (link_.set_bit_rate(bit_rate) && hello(boot_mode::loader, rate_check_tries)) return true;
    link_.set_bit_rate(old_rate);
    return false;
}

bool com_connection::chip_erase() {
    if (!simple(boot_command::chip_erase)) return false;
    // Short questions while the flash erases, so a device that went away is
    // noticed at once rather than after the longest erase.
    const auto limit = uart_link::clock::now() + erase_limit;
    while (uart_link::clock::now() < limit) {
        auto answer = session_.transact(boot_command::flash_status, {});
        if (!answer || !answer->ok() || answer->data.size() != 1) return false;
        if (answer->data[0] == 0) return true;
        std::this_thread::sleep_for(erase_poll);
    }
    return false;
}

bool com_connection::write_flash(std::span<const std::uint8_t> data, std::uint32_t address) {
    // Answered on receipt: the device programs this piece while the next one
    // travels, and reports a piece that failed with the next command. One
    // piece stays in flight, also from one call to the next, so the line
    // never waits for an answer; the last piece is confirmed by the next
    // command (the checksum that ends a burn).
    if (data.empty()) return false;
    for (std::size_t at = 0; at < data.size(); at += boot_max_data) {
        const auto piece = data.subspan(at, std::min(boot_max_data, data.size() - at));
        if (!session_.send_in_flight(boot_command::flash_write, le32(address + static_cast<std::uint32_t>(at)), piece,
                                     {program_allowance, 4})) {
            return false;
        }
    }
    return true;
}

bool com_connection::check_sum(std::uint32_t address, std::uint32_t length, std::span<std::uint8_t, 4> sum) {
    std::vector<std::uint8_t> head = le32(address);
    put_le32(head, length);
    const auto work = checksum_base + checksum_per_mib * (length >> 20);
    auto answer = session_.transact(boot_command::checksum, head, {}, {work, 4});
    if (!answer || !answer->ok() || answer->data.size() != sum.size()) return false;
    std::copy(answer->data.begin(), answer->data.end(), sum.begin());
    return true;
}

bool com_connection::start_drift() { return simple(boot_command::rf_start); }

bool com_connection::drift_value(std::span<std::uint8_t> result) {
    auto answer = session_.transact(boot_command::rf_read, {});
    if (!answer || !answer->ok() || answer->data.size() != result.size()) return false;
    std::copy(answer->data.begin(), answer->data.end(), result.begin());
    return true;
}

bool com_connection::gyro_offset(std::uint8_t kind, std::span<std::uint8_t> offsets) {
    if (offsets.size() > 0xFF) return false;
    const std::vector<std::uint8_t> head{kind, static_cast<std::uint8_t>(offsets.size())};
    auto answer = session_.transact(boot_command::gyro_read, head);
    if (!answer || !answer->ok() || answer->data.size() != offsets.size()) return false;
    std::copy(answer->data.begin(), answer->data.end(), offsets.begin());
    return true;
}

bool com_connection::set_partition(std::uint8_t first, std::uint8_t second, std::uint8_t& emmc_flag) {
    const std::vector<std::uint8_t> head{first, second};
    auto answer = session_.transact(boot_command::set_partition, head, {}, {file_allowance, 4});
    if (!answer || !answer->ok() || answer->data.size() != 1) return false;
    emmc_flag = answer->data[0];
    return true;
}

bool com_connection::file_open(std::string_view path) {
    if (path.empty() || path.size() > boot_max_data) return false;
    return simple(boot_command::file_open,
                  std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()), {file_allowance, 4});
}

bool com_connection::file_write(std::span<const std::uint8_t> data) {
    for (std::size_t at = 0; at < data.size(); at += boot_max_data) {
        if (!simple(boot_command::file_write, data.subspan(at, std::min(boot_max_data, data.size() - at)),
                    {file_allowance, 4})) {
            return false;
        }
    }
    return true;
}

bool com_connection::file_close() { return simple(boot_command::file_close, {}, {file_allowance, 4}); }

std::shared_ptr<com_connection> com_connections::replace(int index) {
    auto fresh = std::make_shared<com_connection>(chip_);
    std::shared_ptr<com_connection> old;
    {
        const std::lock_guard lock(mutex_);
        old = std::exchange(connections_[index], fresh);
    }
    return fresh;  // `old` closes once its last call returns
}

std::shared_ptr<com_connection> com_connections::find(int index) {
    const std::lock_guard lock(mutex_);
    auto it = connections_.find(index);
    return it == connections_.end() ? nullptr : it->second;
}

void com_connections::remove(int index) {
    const std::lock_guard lock(mutex_);
    connections_.erase(index);
}

}  // namespace corvane::com
