#pragma once
// A manual page (man(7) roff) of a program, generated from its command tree:
// every command and subcommand with its arguments, options and defaults, and
// the help footer's tables ("Exit status:", "Environment:", ...) as sections.

#include <string>
#include <vector>

#include "command_tree.h"

namespace corvane::cli::docs {

struct manual_facts {
    std::string section = "1";
    std::string date;    // YYYY-MM-DD
    std::string source;  // the package and its version, "corvane 6.9.5"
    std::string manual = "User Commands";
    std::vector<std::string> description;  // paragraphs of plain text
    std::vector<std::string> see_also;     // manual pages, "corvane-sim(1)"
};

std::string manual_page(const command_doc& program, const manual_facts& facts);

// `text` as roff text: backslashes, minus signs, a leading dot or quote and
// characters outside ASCII written as escapes, so that no text can become a
// request or a macro.
std::string roff_escaped(const std::string& text);

}  // namespace corvane::cli::docs
