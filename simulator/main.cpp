// corvane-sim: simulated devices, fixture and control board, and sample file generators.

#include <CLI/CLI.hpp>
#include <string>

#include "app_exit.h"
#include "commands.h"
#include "runtime/version.h"

int main(int argc, char** argv) {
    CLI::App app{"corvane-sim: simulated Corvane devices and sample file generators"};
    app.name("corvane-sim");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("corvane-sim ") + corvane::program_version);
    // Subcommand registrations (one line per group).
    corvane::sim::add_make_image_command(app);
    corvane::sim::add_make_dial_command(app);
    corvane::sim::add_usb_commands(app);
    corvane::sim::add_console_commands(app);
    corvane::sim::add_fixture_commands(app);
    corvane::sim::add_http_commands(app);
    return corvane::cli::parse_and_run(app, argc, argv);
}
