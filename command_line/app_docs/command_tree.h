#pragma once
// A program's commands and options as plain data, read from its CLI11 app tree:
// what the manual page and the shell completion are generated from, so that both
// follow every command and option the program has.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace corvane::cli::docs {

// What the value of an option or positional argument is.
enum class value_kind {
    none,    // a flag: it takes no value
    text,    // any text (a number, a name, a URL, ...)
    file,    // a file name
    folder,  // a folder name
};

struct argument_doc {
    // An option's names as typed ("-o", "--out"); a positional argument's name.
    std::vector<std::string> names;
    value_kind kind = value_kind::none;
    std::string value_name;            // "TEXT", "INT", ...; empty for a flag
    std::string value_rule;            // what a validator says of the value ("INT in [0 - 64]")
    std::vector<std::string> choices;  // the only values accepted, when there is such a list
    std::string default_value;         // empty when there is none
    bool required = false;
    bool repeatable = false;  // takes several values (given more than once, or a list)
    std::vector<std::string> excludes;
    std::vector<std::string> needs;
    std::string description;
};

struct command_doc {
    std::string name;  // the program's name for the program itself
    std::vector<std::string> aliases;
    std::vector<std::string> path;  // the command words after the program's name
    std::string usage;              // as --help shows it, without "Usage: "
    std::string description;
    std::string footer;
    bool requires_command = false;      // a subcommand must follow
    bool takes_parent_options = false;  // the options of the commands above hold here too
    std::vector<argument_doc> options;  // the help option included
    std::vector<argument_doc> positionals;
    std::vector<command_doc> commands;
};

// The visible part of `app` (hidden options and commands, in the group "", left
// out). The app is not changed; CLI11 only offers some of its facts through
// non-const calls.
command_doc describe(CLI::App& app);

// The command at `path` below `program`, or nullptr.
const command_doc* find_command(const command_doc& program, const std::vector<std::string>& path);

// The option named `name` ("-o", "--out") of `command`, or nullptr.
const argument_doc* find_option(const command_doc& command, const std::string& name);

}  // namespace corvane::cli::docs
