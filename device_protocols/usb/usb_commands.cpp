/*
 * Builds the 16-byte command blocks and takes them apart again. Each public builder picks an
 * opcode and goes through block_for, directly or by a helper, which zeroes the block and sets its
 * first two bytes; length, address or parameter bytes are filled in after that. Nothing is sent
 * here and no state is kept, so builders can be called in any order.
 */
#include "usb_commands.h"

#include <algorithm>

namespace corvane {
namespace {

constexpr std::uint8_t flash_index = 0;

// Lowest byte first: 0x30000 is stored as 00 00 03 00. Four bytes are written, so at may be 12 at
// most.
void put_u32(usb_command& block, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_u32(const usb_command& block, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(block[at + i]) << (8 * i);
    }
    return value;
}

usb_command block_for(usb_opcode opcode) {
    usb_command block{};
    // The mask keeps the index in the low four bits, so it cannot change the 0xC0 above them.
    block[0] = usb_command_marker | (flash_index & 0x0F);
    block[1] = static_cast<std::uint8_t>(opcode);
    return block;
}

// Arguments come as address, length, but the block holds length first, at byte 2, and address at
// byte 6. Both are uint32_t, so swapping them still compiles.
usb_command with_length_and_address(usb_opcode opcode, std::uint32_t address, std::uint32_t length) {
    usb_command block = block_for(opcode);
    put_u32(block, 2, length);
    put_u32(block, 6, address);
    return block;
}

usb_command with_address(usb_opcode opcode, std::uint32_t address) {
    usb_command block = block_for(opcode);
    put_u32(block, 6, address);
    return block;
}

// The value takes the lowest byte of the length field, so set_read_id also decodes as length 4.
usb_command with_first_param(usb_opcode opcode, std::uint8_t value) {
    usb_command block = block_for(opcode);
    block[2] = value;
    return block;
}

}  // namespace

usb_command set_read_id() { return with_first_param(usb_opcode::read_id, usb_flash_id_length); }
usb_command set_write_page(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::write_page, address, length);
}
usb_command set_erase_4K(std::uint32_t address) { return with_address(usb_opcode::erase_4K, address); }
usb_command set_erase_32K(std::uint32_t address) { return with_address(usb_opcode::erase_32K, address); }
usb_command set_erase_64K(std::uint32_t address) { return with_address(usb_opcode::erase_64K, address); }
usb_command set_erase_chip() { return block_for(usb_opcode::erase_chip); }
usb_command set_read(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::read, address, length);
}
usb_command set_fast_read(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::fast_read, address, length);
}
usb_command set_write_ram(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::write_ram, address, length);
}
usb_command set_run_ram(std::uint32_t address) { return with_address(usb_opcode::run_ram, address); }
usb_command set_write_page_2(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::write_page_2, address, length);
}
usb_command set_erase_4K_2(std::uint32_t address) { return with_address(usb_opcode::erase_4K_2, address); }
usb_command set_erase_64K_2(std::uint32_t address) { return with_address(usb_opcode::erase_64K_2, address); }
usb_command set_read_rf_check() { return with_first_param(usb_opcode::read_rf_check, 5); }
usb_command set_start_rf_check() { return block_for(usb_opcode::start_rf_check); }

usb_command set_init(std::uint8_t clkDiv, std::uint8_t lineMode, std::uint8_t chipSelIndirect,
                     std::uint8_t chipSelDirect, std::uint8_t chipTypeId) {
    usb_command block = block_for(usb_opcode::init_or_write_byte);
    // Bytes 2 to 6 are five separate parameters here; chipTypeId lands in what other commands use
    // as the lowest address byte.
    block[2] = clkDiv;
    block[3] = lineMode;
    block[4] = chipSelIndirect;
    block[5] = chipSelDirect;
    block[6] = chipTypeId;
    return block;
}

// Shares its opcode with set_init, so the block alone does not tell the two apart: length 1 gives
// the same byte 2 as clkDiv 1.
usb_command set_write_byte(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::init_or_write_byte, address, length);
}
usb_command set_crc(std::uint32_t address, std::uint32_t length) {
    return with_length_and_address(usb_opcode::crc, address, length);
}
usb_command set_reset() { return block_for(usb_opcode::reset); }
usb_command set_chip_ver() { return with_first_param(usb_opcode::chip_ver, 4); }

usb_command_fields decode_usb_command(const usb_command& block) {
    usb_command_fields fields;
    fields.marker = block[0];
    fields.opcode = block[1];
    // Bytes 2 to 5 are given in both readings, since the command decides which one applies:
    // set_init(2) yields params 2, 0, 0, 0 and length 2.
    std::copy_n(block.begin() + 2, 4, fields.params.begin());
    fields.length = get_u32(block, 2);
    fields.address = get_u32(block, 6);
    return fields;
}

}  // namespace corvane
