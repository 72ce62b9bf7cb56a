#pragma once
// Parses a CLI11 command line and runs its commands, ending with the exit
// status the command-line programs share: 0 success, 1 a failure reported by
// a command (it throws CLI::RuntimeError with its status, 128 + signal when a
// signal stopped it), 2 bad usage. CLI11 gives each kind of parse error a code
// of its own (104, 106, 109, ...); here they are all usage errors.

#include <CLI/CLI.hpp>

namespace corvane::cli {

inline constexpr int usage_error_status = 2;

inline int parse_and_run(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // the command printed its own reason
    } catch (const CLI::ParseError& e) {
        // Help and --version print to standard output and succeed; anything
        // else prints the error and the --help hint to standard error. A word
        // that is no command (or an unknown option before the command) is named
        // as such rather than as "A subcommand is required".
        const bool unknown_words =
            dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !app.remaining(true).empty();
        const int status =
            unknown_words ? app.exit(CLI::ExtrasError(app.remaining(true))) : app.exit(e);
        return status == 0 ? 0 : usage_error_status;
    }
    return 0;
}

}  // namespace corvane::cli
