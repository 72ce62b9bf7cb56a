/*
 * Formats a message into a fixed stack buffer and writes it to standard error, adding no newline.
 */
#include "debug_output.h"

#include <cstdarg>
#include <cstdio>

namespace corvane::dial {

void debug_line(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fputs(line, stderr);
}

}  // namespace corvane::dial
