#pragma once
// The fingerprint command, kept apart from the command-line parser so that
// corvane-cli can run it without loading anything else.

#include <string>
#include <vector>

namespace corvane::cli {

// Prints the fingerprint of each up file in `paths` on standard output: alone
// on its line for one file, followed by two spaces and the file's name for
// several (as md5sum does). A file that is missing, is no regular file or is
// not an up file gets a line on standard error instead. Returns 0 when every
// file had its fingerprint printed, else 1.
int print_fingerprints(const std::vector<std::string>& paths);

}  // namespace corvane::cli
