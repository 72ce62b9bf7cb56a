#pragma once
// The hidden options through which a program prints its own documents, so that
// the build makes them from the program as it is:
//   --man-page DATE    the manual page (roff), dated DATE (YYYY-MM-DD)
//   --completion bash  the bash completion script
// Both print to standard output and end the program (status 0, or 1 when the
// output could not be written) without running a command.

#include <CLI/CLI.hpp>

#include "manual_page.h"

namespace corvane::cli::docs {

// `facts` gives the manual page what the command tree does not hold (its date
// comes from --man-page). Call it once every command has been added.
void add_document_options(CLI::App& app, manual_facts facts);

}  // namespace corvane::cli::docs
