#pragma once
// Diagnostic lines of the dial conversion, sent to standard error (the
// platform's debug output channel here).

namespace corvane::dial {

// printf-style; a line is cut to 1023 characters.
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane::dial
