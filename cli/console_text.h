#pragma once
// A device's console line as the console command shows and logs it. Devices
// colour their log with ANSI SGR sequences (ESC "[" codes "m"); everything
// else a line could carry to a terminal (other escape sequences, control
// characters) is kept from it, so a device can neither move the cursor nor
// retitle the window.

#include <string>
#include <string_view>

namespace corvane::cli {

// The line for a terminal or a pipe: with `colour` its SGR sequences are
// kept and a line that leaves a colour set is ended by a reset (colours
// never run into the next line);
// without, they are removed. Other escape sequences are removed; control
// characters but the tab, and bytes that are not UTF-8, are shown as "\xNN"
// (the backslash too, as every escaped text of corvane-cli shows it).
std::string console_display_text(std::string_view line, bool colour);

// The line for a log file: every escape sequence removed, the rest as it came.
std::string console_log_text(std::string_view line);

}  // namespace corvane::cli
