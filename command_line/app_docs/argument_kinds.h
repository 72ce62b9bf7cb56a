#pragma once
// What kind of name an option or a positional argument takes, declared where the
// argument is added so that the generated manual page and shell completion know
// it: `cmd->add_option("FILE", file, "up file")->check(corvane::cli::file_argument())`.
// The markers accept every value and leave the --help text as it is.

#include <CLI/CLI.hpp>

namespace corvane::cli {

inline constexpr const char* file_argument_name = "corvane:file";
inline constexpr const char* folder_argument_name = "corvane:folder";

// The value is a file name (an existing file or one to write).
inline CLI::Validator file_argument() {
    return CLI::Validator([](std::string&) { return std::string{}; }, "", file_argument_name);
}

// The value is a folder name.
inline CLI::Validator folder_argument() {
    return CLI::Validator([](std::string&) { return std::string{}; }, "", folder_argument_name);
}

}  // namespace corvane::cli
