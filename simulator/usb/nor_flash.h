#pragma once
// NOR flash kept in a file that is always current (a shared mapping): erasing
// sets bytes to 0xFF, programming can only clear bits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvane::sim {

// Latencies of a flash under --timing real (typical SPI NOR datasheet
// figures), the same for the USB and the UART devices.
namespace nor_timing {
using namespace std::chrono_literals;
inline constexpr std::uint32_t page_size = 256;
inline constexpr auto erase_4K_time = 45ms;
inline constexpr auto erase_32K_time = 120ms;
inline constexpr auto erase_64K_time = 150ms;
inline constexpr auto erase_chip_time_per_mib = 2500ms;
inline constexpr auto program_time_per_page = 700us;
inline constexpr auto crc_time_per_kib = 50us;
// Polls an RF measurement stays not ready.
inline constexpr std::uint32_t rf_busy_polls_fast = 3;
inline constexpr std::uint32_t rf_busy_polls_real = 10;
}  // namespace nor_timing

class nor_flash {
public:
    // A new, fully erased flash of `size` bytes in `file` (replacing any old file).
    static std::unique_ptr<nor_flash> create(const std::filesystem::path& file, std::size_t size,
                                             std::string& error);
    ~nor_flash();
    nor_flash(const nor_flash&) = delete;
    nor_flash& operator=(const nor_flash&) = delete;

    std::size_t size() const { return size_; }
    bool contains(std::uint64_t address, std::uint64_t length) const {
        return address <= size_ && length <= size_ - address;
    }

    // Erases the sector of `sector_size` bytes that holds `address`.
    bool erase_sector(std::uint32_t address, std::uint32_t sector_size);
    void erase_all();
    // ANDs `data` into the flash at `address`.
    bool program(std::uint32_t address, std::span<const std::uint8_t> data);
    // The bytes at [address, address + length), or nothing outside the flash.
    std::optional<std::span<const std::uint8_t>> bytes(std::uint32_t address, std::uint32_t length) const;

private:
    nor_flash(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace corvane::sim
