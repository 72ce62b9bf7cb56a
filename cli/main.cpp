// corvane-cli: the command-line client of Corvane (image inspection, burn service requests).

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"corvane-cli: Corvane from the command line"};
    app.require_subcommand(1);
    // Subcommand registrations (one line per group).
    corvane::cli::add_image_commands(app);
    corvane::cli::add_psm_commands(app);
    corvane::cli::add_modifier_commands(app);
    corvane::cli::add_service_commands(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
