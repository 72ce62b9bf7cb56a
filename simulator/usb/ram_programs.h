#pragma once
// The RAM-run programs that the simulated USB devices accept. The simulator
// makes them itself: a header part (never sent to a device) followed by the
// body, the bytes that have to sit at the load address before the device will
// start the program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sim {

enum class ram_program_role {
    tz4101_flash,       // flash programming, needed by tz4101 block writes
    tz4101_rf_check,    // frequency-drift calibration
    tz4101_restart,     // restarts the device
    tz4106_copy_stub,   // copies one 128-byte piece from the loading page
    tz4106_base_board,  // serves tz4106 flash writes and the RF check
    tz4101_uart_loader, // UART fixture: RF check, gyroscope, flash (tz4101)
    tz4106_uart_loader, // UART fixture: RF check, flash, file store (tz4106)
};

struct ram_program {
    ram_program_role role;
    std::string_view file_name;
    std::string_view chip;
    std::uint32_t file_offset;    // bytes before the body
    std::uint32_t load_address;
    std::uint32_t start_address;  // the address a run command names
    std::uint32_t body_size;
};

std::span<const ram_program> usb_ram_programs();
const ram_program& usb_ram_program(ram_program_role role);
// The RAM loaders of the UART fixture devices. The tz4106 one also has a
// vector table: the file's first `uart_vector_table_size` bytes, sent to
// `uart_vector_table_address`.
std::span<const ram_program> uart_ram_programs();
const ram_program& uart_ram_program(ram_program_role role);
inline constexpr std::uint32_t uart_vector_table_size = 1024;
inline constexpr std::uint32_t uart_vector_table_address = 0x874000;

// The bytes that reach the device, and the whole file.
std::vector<std::uint8_t> ram_program_body(const ram_program& program);
std::vector<std::uint8_t> ram_program_file(const ram_program& program);

// Writes every program file, USB and UART, into `dir` (created when missing);
// false with `error` set when a file cannot be written.
bool write_ram_programs(const std::filesystem::path& dir, std::string& error);

}  // namespace corvane::sim
