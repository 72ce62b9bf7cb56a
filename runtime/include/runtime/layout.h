#pragma once
// Installation layout: where the program finds its read-only files (engine
// libraries, RAM-run programs) and where it keeps its writable ones.

#include <filesystem>
#include <string_view>

namespace corvane::layout {

// Two forms of installation hold the same read-only files (engine folder,
// quillet, translations, icon, corvane-cli-full):
// - a folder installation (the build tree's bin/, a folder the self-extracting
//   installer filled): the files lie beside the programs, the engine folder is
//   <program folder>/burn_service/corvane;
// - the system installation (the Debian package): programs in <prefix>/bin,
//   the files in <prefix>/lib/corvane, the engine folder
//   <prefix>/lib/corvane/burn_service/corvane.
// A program folder <prefix>/lib/corvane that holds burn_service/corvane is the
// system installation's files folder (its helper corvane-cli-full runs from
// there); any other folder that holds burn_service/corvane is a folder
// installation; one named bin whose ../lib/corvane holds it is the system
// installation; any other is taken as a folder installation (whose missing
// files the loaders then report by their expected path).
struct installation {
    bool system = false;
    std::filesystem::path files;  // folder of the read-only files
};
installation installation_of(const std::filesystem::path& program_folder);

// Folder of the running program.
std::filesystem::path program_dir();
// The running program's installation.
installation current_installation();
// Folder of the installation's read-only files (current_installation().files).
std::filesystem::path files_dir();
// files_dir / "burn_service/corvane": outside libraries and ram_run_bin/.
std::filesystem::path engine_dir();
// engine_dir / "ram_run_bin".
std::filesystem::path ram_run_bin_dir();
// Folder of the writable files: $CORVANE_HOME when set, else the program folder
// of a folder installation when writable, else the per-user data folder (the
// system installation never writes beside its programs, not even as root).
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
