#pragma once
// corvane-cli subcommands: each file adds its own with one registration function.

#include <CLI/CLI.hpp>

#include "argument_kinds.h"

namespace corvane::cli {

// Registration functions, one per subcommand group (defined beside their commands).
// Each adds its subcommand(s) to `app` and sets the callback that runs them; a
// callback that fails ends the process with its exit status through `CLI::RuntimeError`.
// Arguments that take a file or folder name say so (file_argument(), folder_argument()).

// fingerprint FILE, info FILE [--json]
void add_image_commands(CLI::App& app);

// psm list FILE [--json], psm get FILE, psm set FILE NAME=HEX... [-o OUT], psm unset FILE NAME... [-o OUT]
void add_psm_commands(CLI::App& app);

// image info FILE, image skin IMAGE FOLDER -o OUT, image boot IMAGE PICTURE -o OUT,
// image extract-skin IMAGE FOLDER, package extract PACKAGE FOLDER, package pack FOLDER
// PACKAGE, package dials TARGET DIAL... [-o OUT]
void add_modifier_commands(CLI::App& app);

// request, devices, burn, read, erase: the in-process burn service.
void add_service_commands(CLI::App& app);

// burn [--image FILE] [--slots LIST | --device VOLUME...] ...: added by
// add_service_commands, in its place among them.
void add_burn_command(CLI::App& app);

// config get/set (through the in-process burn service), config path, config reset.
void add_config_commands(CLI::App& app);

// factory run --image URL --control PORT --slots LIST [--verdict ...]: a
// production run through the in-process service in factory mode.
void add_factory_commands(CLI::App& app);

// console PORT [--baud N] [--log FILE] [--timestamps] [--no-color], console
// --list: the serial console of the in-process burn service.
void add_console_commands(CLI::App& app);

// update check, update download: the desktop program's update worker, headless.
void add_update_commands(CLI::App& app);

// records [--since DATE] [--failed] [--address ADDR] [--csv|--json], records
// check, records export --csv DIR: the burn records of the data directory.
void add_records_commands(CLI::App& app);

}  // namespace corvane::cli
