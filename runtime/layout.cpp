#include "runtime/layout.h"

#include "platform/paths.h"
#include "platform/shared_library.h"

namespace corvane::layout {
namespace fs = std::filesystem;

namespace {
const fs::path engine_below_files = fs::path("burn_service") / "corvane";

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}
}  // namespace

installation installation_of(const fs::path& program_folder) {
    // A helper program of the system installation (corvane-cli-full) lives in its files folder.
    if (program_folder.filename() == "corvane" && program_folder.parent_path().filename() == "lib" &&
        is_folder(program_folder / engine_below_files))
        return {true, program_folder};
    if (is_folder(program_folder / engine_below_files)) return {false, program_folder};
    if (program_folder.filename() == "bin") {
        const fs::path files = program_folder.parent_path() / "lib" / "corvane";
        if (is_folder(files / engine_below_files)) return {true, files};
    }
    return {false, program_folder};
}

fs::path program_dir() { return platform::program_dir(); }
installation current_installation() {
    // Fixed for the process: the executable does not move while it runs.
    static const installation found = installation_of(program_dir());
    return found;
}
fs::path files_dir() { return current_installation().files; }
fs::path engine_dir() { return files_dir() / engine_below_files; }
fs::path ram_run_bin_dir() { return engine_dir() / "ram_run_bin"; }
fs::path data_dir() {
    const installation here = current_installation();
    return platform::data_dir(here.system ? fs::path{} : here.files);
}

fs::path engine_library(std::string_view base_name) {
    // The platform layer turns the base name into a file name, so callers pass "COM" without
    // prefix or suffix.
    return engine_dir() / platform::library_file_name(base_name);
}

fs::path RESTART_BIN_PATH() { return ram_run_bin_dir() / "reset_4101.bin"; }
fs::path CODEFILE4106_BIN_PATH() { return ram_run_bin_dir() / "4106_codefile.bin"; }
fs::path TZ4101_INTEL_FLASH_BIN_PATH() { return ram_run_bin_dir() / "4101_intel_flash.bin"; }
fs::path RF_CHECK_4101_BIN_PATH() { return ram_run_bin_dir() / "cal_frequent_drift.bin"; }
fs::path RF_CHECK_4106_BIN_PATH() { return ram_run_bin_dir() / "base_board.bin"; }
fs::path UART_LOADER_4101_BIN_PATH() {
    return ram_run_bin_dir() / "cal_frequent_drift_gyro_ur.bin";
}
fs::path UART_LOADER_4106_BIN_PATH() { return ram_run_bin_dir() / "mp_uart_4106.bin"; }
fs::path MASS_STORAGE_DLL_PATH() { return engine_library("DRAVIS"); }
fs::path COM_DLL_PATH() { return engine_library("COM"); }
fs::path COM_4106_DLL_PATH() { return engine_library("COM_4106"); }
fs::path BRINDLE_DLL_PATH_NAME() { return engine_library("brindle"); }
fs::path QUORN_DLL_PATH_NAME() { return engine_library("quorn"); }
fs::path UP_FILE_SAVED_PATH() { return data_dir() / "download.up"; }

}  // namespace corvane::layout
