#pragma once
// What a command shows while it works, kept apart from its results: standard
// output carries only the results (the --json output among them), standard
// error the command's own notes, the progress of its device operations (live
// bars when standard error is a terminal, plain lines otherwise) and, with
// --verbose, the burn service's console lines, written above the bars so that
// neither breaks the other. With --json-progress the progress comes as JSON
// lines on standard output instead, before the summary.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace corvane::cli {

enum class progress_style { automatic, bar, plain, none };

struct output_options {
    progress_style progress = progress_style::automatic;
    bool verbose = false;  // show the service's console lines
    bool quiet = false;    // no progress and no console lines; errors and results stay
};

// The process's output options, set from the command line before a command runs.
output_options& output_settings();

// Adds -v/--verbose, -q/--quiet and --progress to `app`; they hold for every command.
void add_output_options(CLI::App& app);

// A note of the command ("corvane-cli: ..." lines) on standard error, above any bars.
void note(std::string_view line);

// A console line of the burn service: shown (escaped, above any bars) only with --verbose.
void service_line(std::string_view line);

// Also hands every console line of the burn service to `watcher`, whatever
// --verbose says, on the thread that printed it; an empty function ends it.
void watch_service_lines(std::function<void(std::string_view)> watcher);

// One progress row per device of an operation, drawn as the chosen style says
// from the operation's start to the destructor (the last state stays on screen).
class progress_board {
public:
    struct row {
        int slot;
        std::string volume;
    };
    // `json_lines`: the rows go to standard output as JSON lines (--json-progress).
    progress_board(std::vector<row> rows, bool json_lines);
    ~progress_board();
    progress_board(const progress_board&) = delete;
    progress_board& operator=(const progress_board&) = delete;

    // The row at `position` takes the state of a start_bron item (percent,
    // error_message, is_finish, is_success, error_code).
    void update(std::size_t position, const json& item);

private:
    struct state {
        int percent = 0;
        std::string message;
        bool finished = false;
        bool success = false;
        int code = 0;
        int shown_step = -1;  // plain lines: the last 10 % step printed
    };
    std::string bar_line(std::size_t position) const;
    void redraw();

    std::vector<row> rows_;
    std::vector<state> states_;
    progress_style style_;
    bool json_lines_;
};

// `text` cut to at most `columns` terminal columns (wide characters count two).
std::string fit_columns(std::string_view text, std::size_t columns);

}  // namespace corvane::cli
