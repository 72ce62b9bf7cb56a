// corvane-service: the WebSocket burn service for a production line's client
// program. It listens on ws://127.0.0.1:PORT, serves one client at a time, and
// ends (status 0) five seconds after its last client has gone or about a
// second after an `exit` request (docs/line-client-protocol.md).

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QMetaObject>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "burn_service/burns.h"
#include "document_options.h"
#include "runtime/version.h"

namespace {

constexpr const char* environment_help = R"(Environment:
  CORVANE_HOME  the data directory (settings, burn records, the lock of the one
                service per data directory); default: the program directory of
                a folder installation when writable, else
                $XDG_DATA_HOME/corvane or ~/.local/share/corvane
  CORVANE_SIM   a corvane-sim folder: USB devices are the simulator's instead
                of real ones, and its serial ports are listed beside the
                system's)";

corvane::cli::docs::manual_facts manual_facts() {
    corvane::cli::docs::manual_facts facts;
    facts.source = std::string("corvane ") + corvane::program_version;
    facts.description = {
        "corvane-service is the burn service of Corvane for a production line's client "
        "program. It listens on a WebSocket at ws://127.0.0.1:PORT, serves one client at a time "
        "and answers the JSON requests of the burn service protocol: burning, reading back and "
        "erasing devices over USB in developer mode, factory burns over a UART fixture in "
        "factory mode.",
        "It prints one line, \"corvane-service: listening on ws://127.0.0.1:PORT\", on standard "
        "output once it listens; its console lines go to standard error. It ends with status 0 "
        "five seconds after its last client has gone, or about a second after an exit request.",
        "The protocol is docs/line-client-protocol.md, installed as "
        "/usr/share/doc/corvane/docs/line-client-protocol.md."};
    facts.see_also = {"corvane-cli(1)", "corvane-sim(1)"};
    return facts;
}

// Ends the program's event loop once the service has stopped.
class quit_on_stop : public corvane::burns_owner {
public:
    void exit() override {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "corvane-service: the burn service for a production line's client, over a local WebSocket"};
    app.name("corvane-service");
    corvane::burns_settings settings;
    app.add_option("--port", settings.port, "TCP port on 127.0.0.1 (0 picks a free one)")
        ->capture_default_str();
    app.add_option("--mode", settings.mode,
                   "fac: factory burn manager; dev: developer burn manager")
        ->check(CLI::IsMember({"fac", "dev"}))
        ->capture_default_str();
    app.add_option(
           "--allowed-origins", settings.allowed_origins,
           "web page origins allowed to connect, such as http://localhost:8080 (comma-separated; "
           "handshakes with any other Origin header are refused)")
        ->delimiter(',');
    app.footer(environment_help);
    corvane::cli::docs::add_document_options(app, manual_facts());
    CLI11_PARSE(app, argc, argv);

    QCoreApplication qt(argc, argv);
    quit_on_stop owner;
    corvane::burns service(settings, &owner);
    if (const auto& failure = service.failure()) {
        std::cerr << "corvane-service: " << *failure << std::endl;
        return 1;
    }
    std::cout << "corvane-service: listening on ws://127.0.0.1:" << service.port() << " ("
              << (settings.mode == "fac" ? "factory" : "developer") << " mode)" << std::endl;
    // That line is the program's only output: what the engine and its
    // libraries print from now on goes with the console lines to standard error.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    QCoreApplication::exec();
    return 0;
}
