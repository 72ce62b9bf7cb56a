#pragma once
// What differs between the chips the engine burns, in one table: the RAM
// programs (file, the offset from which they are sent, load and start
// addresses), the command that writes a flash block and the restart after a
// burn. A job picks its chip's profile once; the UART job uses the same table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

struct ram_program {
    std::filesystem::path (*file)();  // where the installation keeps it
    std::size_t offset;               // the bytes before it are never sent
    std::uint32_t load;               // RAM address it is copied to
    std::uint32_t start;              // address it is started at
};

// A RAM loader sent over UART: `program` from its offset on, and for tz4106
// first the file's vector table (its first `vector_table_size` bytes) at
// `vector_table_load`. After the switch to the burn bit rate the line is left
// quiet for `rate_settle` while the loader changes its own rate.
struct uart_ram_loader {
    ram_program program;
    std::size_t vector_table_size = 0;  // 0: none
    std::uint32_t vector_table_load = 0;
    std::chrono::milliseconds rate_settle{100};
};

enum class flash_write_command { write_page, write_page_2 };
enum class restart_path { restart_program, system_reset };

struct chip_profile {
    std::string_view name;
    flash_write_command block_write;
    // Started before the block writes (tz4101's flash writer).
    std::optional<ram_program> flash_program;
    // Started before the RF check (tz4101); without it the running program measures.
    std::optional<ram_program> rf_program;
    // Sent piece by piece through the loading stub when a download starts
    // (tz4106's base-board program, which then serves the whole download).
    std::optional<ram_program> loaded_program;
    restart_path restart;
    std::optional<ram_program> restart_program;
    // The factory burn over UART.
    uart_ram_loader uart_loader;
};

// The tz4106 loading path: each 256-byte page (the stub, the piece's
// destination, a 128-byte piece) is written at `page_address`, then the stub
// is started to copy the piece into RAM.
struct loading_path {
    std::filesystem::path (*stub_file)();
    std::size_t stub_size;
    std::uint32_t page_address;
    std::uint32_t stub_start;
    std::size_t piece_size;
};
const loading_path& tz4106_loading_path();

// The profile of a chip name ("tz4101", "tz4106"); null for any other.
const chip_profile* chip_profile_of(std::string_view chip_name);

}  // namespace corvane
