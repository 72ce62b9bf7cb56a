// update check, update download: the update worker of the desktop program,
// run headless on this thread; its notices are printed as it sends them.

#include <cstdio>

#include "app_exit.h"
#include "commands.h"
#include "runtime/utility.h"
#include "util_upgrade/download_folder.h"
#include "util_upgrade/upgrade_worker.h"

namespace corvane::cli {
namespace {

// Exit statuses: 0 up to date, a newer release found (check) or its installer
// downloaded and verified (download); 1 the check could not run or the
// download failed.
int run_update(upgrade_mode mode) {
    upgrade_job job = installation_upgrade_job(mode);
    job.notify = [](const upgrade_notice& notice) {
        std::printf("%3d%% %s\n", notice.value, notice.text.c_str());
        std::fflush(stdout);
    };
    job.console = [](const std::string& line) { console_line(line); };
    switch (run_upgrade(job)) {
        case upgrade_result::up_to_date:
        case upgrade_result::newer_available:
            return exit_status::success;
        case upgrade_result::check_failed:
        case upgrade_result::download_failed:
            return exit_status::failure;
        case upgrade_result::downloaded:
            // The program never starts it from here: the user runs it.
            std::printf("installer: %s\n", (job.download_dir / installer_file_name).c_str());
            return exit_status::success;
    }
    return exit_status::failure;
}

}  // namespace

void add_update_commands(CLI::App& app) {
    auto* update = app.add_subcommand("update", "Check for a newer release and download its installer");
    update->require_subcommand(1);
    update->add_subcommand("check", "Ask the release service whether a newer release exists")->callback([] {
        if (const int status = run_update(upgrade_mode::check_only); status != exit_status::success) throw CLI::RuntimeError(status);
    });
    update
        ->add_subcommand("download",
                         "Download a newer release's installer into the download folder and verify its signature")
        ->callback([] {
            if (const int status = run_update(upgrade_mode::download); status != exit_status::success) throw CLI::RuntimeError(status);
        });
}

}  // namespace corvane::cli
