#pragma once
// One slot's connection to its device and the operations of the UART
// libraries on it. The library's exports find the connection of a slot in
// `com_connections` and run the operation under the connection's lock, so
// calls for different slots run in parallel.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "boot_session.h"
#include "uart_link.h"

namespace corvane::com {

class com_connection {
public:
    // `chip` is the chip id the library serves (0x4101, 0x4106): a boot ROM
    // of another chip does not count as answering.
    explicit com_connection(std::uint16_t chip) : chip_(chip) {}

    std::mutex& lock() { return mutex_; }

    bool open(const std::string& device, std::uint32_t bit_rate);
    void close();
    bool connect_boot_rom();
    bool connect_startup();
    bool update_boot_ram(std::span<const std::uint8_t> data, std::uint32_t address);
    bool run_boot_ram(std::uint32_t address);
    bool reset_baudrate(std::uint32_t bit_rate);
    bool chip_erase();
    bool write_flash(std::span<const std::uint8_t> data, std::uint32_t address);
    bool check_sum(std::uint32_t address, std::uint32_t length, std::span<std::uint8_t, 4> sum);
    bool start_drift();
    bool drift_value(std::span<std::uint8_t> result);
    bool gyro_offset(std::uint8_t kind, std::span<std::uint8_t> offsets);
    bool set_partition(std::uint8_t first, std::uint8_t second, std::uint8_t& emmc_flag);
    bool file_open(std::string_view path);
    bool file_write(std::span<const std::uint8_t> data);
    bool file_close();

private:
    // Hello until the device answers in `mode`, at most `tries` times.
    bool hello(boot_mode mode, int tries);
    bool simple(boot_command command, std::span<const std::uint8_t> head = {}, boot_timing timing = {});
    // The payload in pieces of at most boot_max_data, each after its address.
    bool in_pieces(boot_command command, std::span<const std::uint8_t> data, std::uint32_t address,
                   boot_timing timing);

    const std::uint16_t chip_;
    std::mutex mutex_;
    uart_link link_;
    boot_session session_{link_};
};

// The connections of one library, by slot index.
class com_connections {
public:
    explicit com_connections(std::uint16_t chip) : chip_(chip) {}
    // A new connection for the slot (replacing and closing an old one).
    std::shared_ptr<com_connection> replace(int index);
    std::shared_ptr<com_connection> find(int index);
    void remove(int index);

private:
    const std::uint16_t chip_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<com_connection>> connections_;
};

}  // namespace corvane::com
