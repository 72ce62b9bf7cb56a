#pragma once
// The vendor command blocks that drive a device attached as a USB
// mass-storage volume. Every block is 16 bytes: byte 0 = 0xC0 | flash index
// (always 0), byte 1 = opcode, bytes 2-5 = length (little-endian) or the
// command's parameter bytes, bytes 6-9 = address (little-endian), the rest 0.

#include <array>
#include <cstdint>

namespace corvane {

using usb_command = std::array<std::uint8_t, 16>;

enum class usb_opcode : std::uint8_t {
    read_id = 0x00,
    write_page = 0x02,
    erase_4K = 0x03,
    erase_32K = 0x04,
    erase_64K = 0x05,
    erase_chip = 0x06,
    read = 0x07,
    fast_read = 0x08,
    write_ram = 0x09,
    run_ram = 0x0A,
    write_page_2 = 0x1B,
    erase_4K_2 = 0x1C,
    erase_64K_2 = 0x1D,
    read_rf_check = 0x1E,
    start_rf_check = 0x1F,
    init_or_write_byte = 0x81,  // set_init without data, set_write_byte with data
    crc = 0x82,
    reset = 0x83,
    chip_ver = 0x84,
};

inline constexpr std::uint8_t usb_command_marker = 0xC0;
inline constexpr std::uint32_t usb_flash_id_length = 4;
inline constexpr std::uint32_t usb_crc_length = 2;
inline constexpr std::uint32_t usb_rf_result_length = 14;

usb_command set_read_id();
usb_command set_write_page(std::uint32_t address, std::uint32_t length);
usb_command set_erase_4K(std::uint32_t address);
usb_command set_erase_32K(std::uint32_t address);
usb_command set_erase_64K(std::uint32_t address);
usb_command set_erase_chip();
usb_command set_read(std::uint32_t address, std::uint32_t length);
usb_command set_fast_read(std::uint32_t address, std::uint32_t length);
usb_command set_write_ram(std::uint32_t address, std::uint32_t length);
usb_command set_run_ram(std::uint32_t address);
usb_command set_write_page_2(std::uint32_t address, std::uint32_t length);
usb_command set_erase_4K_2(std::uint32_t address);
usb_command set_erase_64K_2(std::uint32_t address);
usb_command set_read_rf_check();
usb_command set_start_rf_check();
usb_command set_init(std::uint8_t clkDiv = 9, std::uint8_t lineMode = 0, std::uint8_t chipSelIndirect = 0,
                     std::uint8_t chipSelDirect = 0, std::uint8_t chipTypeId = 0);
usb_command set_write_byte(std::uint32_t address, std::uint32_t length);
usb_command set_crc(std::uint32_t address, std::uint32_t length);
usb_command set_reset();
usb_command set_chip_ver();

// The fields of a block as a device reads them.
struct usb_command_fields {
    std::uint8_t marker = 0;                // byte 0
    std::uint8_t opcode = 0;                // byte 1
    std::array<std::uint8_t, 4> params{};   // bytes 2-5 as bytes
    std::uint32_t length = 0;               // bytes 2-5 as a little-endian number
    std::uint32_t address = 0;              // bytes 6-9
};
usb_command_fields decode_usb_command(const usb_command& block);

}  // namespace corvane
