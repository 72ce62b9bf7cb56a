// corvane-sim: simulated devices, fixture and control board, and sample file generators.

#include <CLI/CLI.hpp>
#include <string>

#include "app_exit.h"
#include "commands.h"
#include "document_options.h"
#include "runtime/version.h"

namespace {

// A raw string, so its line breaks and indentation reach the terminal exactly as typed here.
constexpr const char* environment_help = R"(Environment:
  CORVANE_SIM  the simulator folder of every command without --dir
               (default: /tmp/corvane-sim-<uid>); Corvane's programs use the
               simulator serving it)";

// The manual page's description; the rest of the page comes from the commands.
corvane::cli::docs::manual_facts manual_facts() {
    // Returned by value and built on each call; main asks for it once, when the document options
    // are added.
    corvane::cli::docs::manual_facts facts;
    facts.source = std::string("corvane ") + corvane::program_version;
    facts.description = {
        "corvane-sim lets Corvane run, be tested and be shown without hardware. One serve process "
        "stands in for the devices on a production desk: simulated USB devices, console devices "
        "on ptys, a UART fixture with its control board and an HTTP server. It keeps every "
        "device's bytes in files of its folder, so tests check what was really burned. The "
        "program also writes sample files (make-image, make-dial) and the RAM-run programs its "
        "devices accept (make-ram-programs).",
        "The full guide is docs/simulator.md, installed as "
        "/usr/share/doc/corvane/docs/simulator.md."};
    facts.see_also = {"corvane-cli(1)"};
    return facts;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"corvane-sim: simulated Corvane devices and sample file generators"};
    app.name("corvane-sim");
    // Running the program without a subcommand is a usage error, not a silent success.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("corvane-sim ") + corvane::program_version);
    // Subcommand registrations (one line per group).
    corvane::sim::add_make_image_command(app);
    corvane::sim::add_make_dial_command(app);
    corvane::sim::add_usb_commands(app);
    corvane::sim::add_console_commands(app);
    // The fixture's options go onto the serve subcommand that services share. Whichever group asks
    // for it first creates it, so the groups do not depend on one another's order for that.
    corvane::sim::add_fixture_commands(app);
    corvane::sim::add_http_commands(app);
    // Called after all the registrations above, when the subcommands already exist; a group added
    // below this line would come too late for it.
    corvane::cli::set_footer_everywhere(
        app, std::string(corvane::cli::exit_status_help) + "\n\n" + environment_help);
    corvane::cli::docs::add_document_options(app, manual_facts());
    // The result becomes the exit status of the process. The fixture-fault callback reports
    // failure by throwing CLI::RuntimeError, not by returning a value.
    return corvane::cli::parse_and_run(app, argc, argv);
}
