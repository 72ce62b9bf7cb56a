#pragma once
// Installation layout: where the program finds its read-only files (engine
// libraries, RAM-run programs) and where it keeps its writable ones.

#include <filesystem>
#include <string_view>

namespace corvane::layout {

// Folder of the running program (read-only files live below it).
std::filesystem::path program_dir();
// program_dir / "burn_service/corvane": outside libraries and ram_run_bin/.
std::filesystem::path engine_dir();
// engine_dir / "ram_run_bin".
std::filesystem::path ram_run_bin_dir();
// Folder of the writable files ($CORVANE_HOME, else program dir when writable, ...).
std::filesystem::path data_dir();

// Full path of an engine library by base name: "quorn" -> engine_dir/libquorn.so.
std::filesystem::path engine_library(std::string_view base_name);

// RAM-run programs.
std::filesystem::path RESTART_BIN_PATH();
std::filesystem::path CODEFILE4106_BIN_PATH();
std::filesystem::path TZ4101_INTEL_FLASH_BIN_PATH();
std::filesystem::path RF_CHECK_4101_BIN_PATH();
std::filesystem::path RF_CHECK_4106_BIN_PATH();
std::filesystem::path UART_LOADER_4101_BIN_PATH();
std::filesystem::path UART_LOADER_4106_BIN_PATH();
// Outside libraries (base names DRAVIS, COM, COM_4106, brindle, quorn).
std::filesystem::path MASS_STORAGE_DLL_PATH();
std::filesystem::path COM_DLL_PATH();
std::filesystem::path COM_4106_DLL_PATH();
std::filesystem::path BRINDLE_DLL_PATH_NAME();
std::filesystem::path QUORN_DLL_PATH_NAME();
// Factory mode's local copy of the image to burn (data directory).
std::filesystem::path UP_FILE_SAVED_PATH();

}  // namespace corvane::layout
