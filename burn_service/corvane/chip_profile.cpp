/*
 * Holds the fixed data of each chip, looked up by exact name: RAM programs with their numbers, the
 * flash write command and the way to restart. Results point or refer to function-local statics, so
 * they stay valid while the program runs and are not the caller's to free.
 */
#include "corvane/chip_profile.h"

#include "chip_name.h"
#include "runtime/layout.h"

namespace corvane {

const loading_path& tz4106_loading_path() {
    static const loading_path path{layout::CODEFILE4106_BIN_PATH, 124, 0x3FB000, 0x800E81, 128};
    return path;
}

const chip_profile* chip_profile_of(std::string_view chip_name) {
    // Entries are positional and must follow the field order of chip_profile. std::nullopt marks a
    // program the chip has none of: tz4106 restarts by system_reset, so its restart program is
    // empty.
    static const chip_profile profiles[] = {
        {chip_tz4101,
         flash_write_command::write_page_2,
         ram_program{layout::TZ4101_INTEL_FLASH_BIN_PATH, 256, 0x830100, 0x830103},
         ram_program{layout::RF_CHECK_4101_BIN_PATH, 1024, 0x850000, 0x850051},
         std::nullopt,
         restart_path::restart_program,
         ram_program{layout::RESTART_BIN_PATH, 256, 0x820100, 0x820101},
         uart_ram_loader{ram_program{layout::UART_LOADER_4101_BIN_PATH, 1088, 0x850000, 0x850000}, 0, 0,
                         std::chrono::milliseconds(100)}},
        {chip_tz4106,
         flash_write_command::write_page,
         std::nullopt,
         std::nullopt,
         ram_program{layout::RF_CHECK_4106_BIN_PATH, 1088, 0x860040, 0x861040},
         restart_path::system_reset,
         std::nullopt,
         uart_ram_loader{ram_program{layout::UART_LOADER_4106_BIN_PATH, 1088, 0x810040, 0x810040}, 1024,
                         0x874000, std::chrono::milliseconds(500)}},
    };
    for (const auto& profile : profiles)
        if (profile.name == chip_name) return &profile;
    return nullptr;
}

}  // namespace corvane
