// corvane-cli-full: every corvane-cli command, the burn service and the image
// modifier included. corvane-cli starts it for all commands it does not run
// itself; it also works when started directly.

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"corvane-cli: Corvane from the command line"};
    app.name("corvane-cli");
    app.require_subcommand(1);
    corvane::cli::add_image_commands(app);
    corvane::cli::add_psm_commands(app);
    corvane::cli::add_modifier_commands(app);
    corvane::cli::add_service_commands(app);
    corvane::cli::add_factory_commands(app);
    corvane::cli::add_update_commands(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
