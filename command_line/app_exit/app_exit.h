#pragma once
// Parses a CLI11 command line and runs its commands, ending with the exit
// status the command-line programs share: 0 success, 1 a failure reported by
// a command (it throws CLI::RuntimeError with its status, 128 + signal when a
// signal stopped it), 2 bad usage. CLI11 gives each kind of parse error a code
// of its own (104, 106, 109, ...); here they are all usage errors.

#include <CLI/CLI.hpp>

namespace corvane::cli {

// The exit statuses every command of corvane-cli and corvane-sim ends with
// (docs/cli.md "Exit status", and the footer of every --help).
namespace exit_status {
inline constexpr int success = 0;
inline constexpr int failure = 1;  // a device, file or service failure
inline constexpr int usage = 2;    // an unknown command or option, a bad value
// A command stopped by SIGINT or SIGTERM: 130 or 143.
inline constexpr int interrupted(int signal_number) { return 128 + signal_number; }
}  // namespace exit_status

inline constexpr int usage_error_status = exit_status::usage;

inline constexpr const char* exit_status_help = R"(Exit status:
  0        success
  1        a device, file or service failure
  2        bad usage: an unknown command or option, a missing argument, a bad value
  130/143  interrupted by SIGINT/SIGTERM)";

// Gives `app` and every command below it the same help footer.
inline void set_footer_everywhere(CLI::App& app, const std::string& footer) {
    app.footer(footer);
    for (CLI::App* sub : app.get_subcommands({})) set_footer_everywhere(*sub, footer);
}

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
        return status == 0 ? exit_status::success : exit_status::usage;
    }
    return exit_status::success;
}

}  // namespace corvane::cli
