// corvane-sim: simulated devices, fixture and control board, and sample file generators.

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"corvane-sim: simulated Corvane devices and sample file generators"};
    app.require_subcommand(1);
    // Subcommand registrations (one line per group).
    corvane::sim::add_make_image_command(app);
    corvane::sim::add_make_dial_command(app);
    corvane::sim::add_usb_commands(app);
    corvane::sim::add_console_commands(app);
    corvane::sim::add_fixture_commands(app);
    corvane::sim::add_http_commands(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
