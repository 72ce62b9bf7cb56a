#pragma once
// The fingerprint command, kept apart from the command-line parser so that
// corvane-cli can run it without loading anything else.

#include <string>

namespace corvane::cli {

// Prints the fingerprint of the up file at `path` on standard output and
// returns 0; returns 1 (after a line on standard error) when the file is missing.
int print_fingerprint(const std::string& path);

}  // namespace corvane::cli
