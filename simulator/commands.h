#pragma once
// corvane-sim subcommands: each file adds its own with one registration function.

#include <CLI/CLI.hpp>

namespace corvane::sim {

// Registration functions, one per subcommand group (defined beside their command).
// Each adds its subcommand(s) to `app` and sets the callback that runs them; a
// callback ends the process with its exit status through `CLI::RuntimeError`.

// make-image OUT [--chip ...]: sample up files and upex packages.
void add_make_image_command(CLI::App& app);

// make-dial OUT [--background WxH | --video BYTES]: sample dial files.
void add_make_dial_command(CLI::App& app);

// serve (USB service options), plug, unplug, list, make-ram-programs: simulated USB devices.
void add_usb_commands(CLI::App& app);

// serve --console N, unplug-port: console devices on ptys, registered as virtual serial ports.
void add_console_commands(CLI::App& app);

// serve --fixture N, fixture-fault: the UART fixture (control board, burn ports, devices).
void add_fixture_commands(CLI::App& app);

// serve --http PORT: the simulator folder over HTTP, with faults asked for per request.
void add_http_commands(CLI::App& app);

}  // namespace corvane::sim
