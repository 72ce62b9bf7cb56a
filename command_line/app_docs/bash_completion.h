#pragma once
// A bash completion script of a program, generated from its command tree: it
// completes command and subcommand names, options, the values of options that
// have a list of choices, and file and folder names where an option or a
// positional argument takes one.

#include <string>

#include "command_tree.h"

namespace corvane::cli::docs {

std::string bash_completion(const command_doc& program);

// `text` as one bash word ($'...'), whatever characters it holds.
std::string bash_quoted(const std::string& text);

}  // namespace corvane::cli::docs
