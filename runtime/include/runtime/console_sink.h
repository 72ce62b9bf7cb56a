#pragma once
// Where console lines (console_line, runtime/utility.h) go instead of standard
// error: a program that draws its own screen, such as the command line's
// progress bars, shows them where and when it chooses.

#include <functional>
#include <string_view>

namespace corvane {

// The sink is called one line at a time, never at once from two threads, and
// must not print console lines itself. An empty sink restores standard error.
using console_sink = std::function<void(std::string_view line)>;
void set_console_sink(console_sink sink);

}  // namespace corvane
