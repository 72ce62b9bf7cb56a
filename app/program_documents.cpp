#include "program_documents.h"

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

#include "document_options.h"
#include "runtime/version.h"

namespace corvane {
namespace {

constexpr const char* environment_help = R"(Environment:
  CORVANE_HOME     the data directory (settings, histories, read-back images);
                   default: the program directory of a folder installation when
                   writable, else $XDG_DATA_HOME/corvane or ~/.local/share/corvane
  CORVANE_SIM      a corvane-sim folder: USB devices are the simulator's instead
                   of real ones, and its serial ports are listed beside the
                   system's
  QT_QPA_PLATFORM  the window system plug-in of Qt (xcb, wayland, offscreen))";

cli::docs::manual_facts manual_facts() {
    cli::docs::manual_facts facts;
    facts.source = std::string("corvane ") + program_version;
    facts.description = {
        "corvane is the desktop program of Corvane. Its burn page burns firmware images (up "
        "files) and packages (upex files) into the devices attached over USB, one slot per "
        "device, all slots in parallel, and reads them back or erases them; its serial console "
        "talks to a device's debug port; its modifier page replaces the pictures, watch faces "
        "and PSM defaults of an image; its PSM editor edits the settings inside an image.",
        "The interface starts in Chinese; the language menu switches it to English. One copy "
        "runs per user. The program takes the standard options of Qt programs (-platform, "
        "-style, -display).",
        "The full guide is docs/desktop.md, installed as "
        "/usr/share/doc/corvane/docs/desktop.md."};
    facts.see_also = {"corvane-cli(1)", "corvane-service(1)", "corvane-sim(1)"};
    return facts;
}

}  // namespace

bool asks_for_document(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    return first == "--man-page" || first == "--completion";
}

int program_documents(int argc, char** argv) {
    CLI::App app{"corvane: burn, inspect and modify firmware images of tz4101 and tz4106 devices"};
    app.name("corvane");
    app.footer(environment_help);
    cli::docs::add_document_options(app, manual_facts());
    CLI11_PARSE(app, argc, argv);
    return 0;
}

}  // namespace corvane
