// corvane-cli-full: every corvane-cli command, the burn service and the image
// modifier included. corvane-cli starts it for all commands it does not run
// itself; it also works when started directly.

#include <CLI/CLI.hpp>
#include <string>

#include "app_exit.h"
#include "commands.h"
#include "console_output.h"
#include "document_options.h"
#include "runtime/version.h"

namespace {

constexpr const char* common_help = R"(Options of every command:
  -v,--verbose  also show the burn service's console lines
  -q,--quiet    no progress and no console lines
  --progress    auto (bars on a terminal, else plain lines), bar, plain, none

Environment:
  CORVANE_HOME  the data directory (settings, histories, read-back images);
                default: the program directory of a folder installation
                when writable, else $XDG_DATA_HOME/corvane or
                ~/.local/share/corvane (the Debian package's programs)
  CORVANE_SIM   a corvane-sim folder: USB devices are the simulator's instead
                of real ones, and its serial ports are listed beside the
                system's)";

// The manual page's description; the rest of the page comes from the commands.
corvane::cli::docs::manual_facts manual_facts() {
    corvane::cli::docs::manual_facts facts;
    facts.source = std::string("corvane ") + corvane::program_version;
    facts.description = {
        "corvane-cli is the command-line client of Corvane. It inspects and modifies firmware "
        "images (up files) and packages (upex files), and drives the burn service: it burns "
        "images into attached devices in parallel, reads them back and erases them, edits PSM "
        "variables, runs factory burns over UART and checks for updates.",
        "Every command prints its results on standard output and everything else (its notes and "
        "errors, the progress of device operations, the burn service's console lines when asked "
        "for) on standard error; with --json standard output holds JSON alone. "
        "corvane-cli COMMAND --help shows the options of a command.",
        "The full guide is docs/cli.md, installed as /usr/share/doc/corvane/docs/cli.md."};
    facts.see_also = {"corvane-sim(1)"};
    return facts;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"corvane-cli: Corvane from the command line"};
    app.name("corvane-cli");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("corvane-cli ") + corvane::program_version);
    // Options given after a command's name may be the program's own (--verbose, --quiet,
    // --progress).
    app.fallthrough();
    // Every --help shows the defaults.
    app.option_defaults()->always_capture_default();
    corvane::cli::add_output_options(app);
    corvane::cli::add_image_commands(app);
    corvane::cli::add_psm_commands(app);
    corvane::cli::add_modifier_commands(app);
    corvane::cli::add_service_commands(app);
    corvane::cli::add_config_commands(app);
    corvane::cli::add_factory_commands(app);
    corvane::cli::add_console_commands(app);
    corvane::cli::add_update_commands(app);
    corvane::cli::add_records_commands(app);
    corvane::cli::set_footer_everywhere(
        app, std::string(corvane::cli::exit_status_help) + "\n\n" + common_help);
    corvane::cli::docs::add_document_options(app, manual_facts());
    return corvane::cli::parse_and_run(app, argc, argv);
}
