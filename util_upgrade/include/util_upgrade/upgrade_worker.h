#pragma once
// The update worker: asks the release service for the newest release, compares
// it with the program's own version and, when it is newer, downloads and
// verifies its installer. It touches no widget; it reports only through notices.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/layout.h"

namespace corvane {

// A progress notice: bar value 0..100, label text, and whether the installer
// is ready to be started (the restart question follows).
struct upgrade_notice {
    int value = 0;
    std::string text;
    bool restart = false;
};

// The notice texts (the dialog and the command line show them as they are).
inline constexpr const char* notice_checking = "Now is in checking for update...";
inline constexpr const char* notice_newest = "It is newest version!";
inline constexpr const char* notice_downloading = "Downloading...";         // + version
inline constexpr const char* notice_download_failed = "Error while in download..";
inline constexpr const char* notice_download_done = "Download success finished: ";  // + version
inline constexpr const char* notice_newer_available = "New version available: ";   // + version
// The check itself failed (no settings, no answer, an answer that says
// nothing): + the reason. "It is newest version!" is kept for a real answer.
inline constexpr const char* notice_check_failed = "The update check could not run: ";

enum class upgrade_mode {
    check_only,  // ends after the comparison
    download,    // downloads and verifies a newer release's installer
};

struct upgrade_job {
    upgrade_mode mode = upgrade_mode::download;
    std::string own_version;                // the program's version
    std::filesystem::path settings_file;    // update.json
    std::filesystem::path download_dir;     // corvane_upgrade
    std::filesystem::path program_dir;      // written into setup.ini
    std::function<void(const upgrade_notice&)> notify;
    // One console line (a reason a step failed); the secret is already removed.
    std::function<void(const std::string&)> console;
};

enum class upgrade_result {
    up_to_date,       // the service named no newer release
    check_failed,     // the service could not be asked, or its answer said nothing
    newer_available,  // check_only
    download_failed,
    downloaded,       // the verified installer and setup.ini are in the download folder
};

// The job for this installation: own version, settings path, download folder
// and program folder as the running program has them; notices and console
// lines still to be set. The system installation (the Debian package) only
// checks: its updates come through the package manager.
upgrade_job installation_upgrade_job(upgrade_mode mode);
upgrade_job installation_upgrade_job(upgrade_mode mode, const layout::installation& here);

// Runs the whole check (and download) on the calling thread.
upgrade_result run_upgrade(const upgrade_job& job);

}  // namespace corvane
