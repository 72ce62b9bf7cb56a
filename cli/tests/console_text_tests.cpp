// How the console command shows and logs a device's line: colours pass to a
// terminal only as SGR sequences, nothing else can steer the terminal, and
// the log holds the text alone.
#include <gtest/gtest.h>

#include <string>

#include "console_text.h"

namespace corvane::cli {
namespace {

struct rendering {
    const char* what;
    std::string line;
    std::string coloured;  // console_display_text(line, true)
    std::string plain;     // console_display_text(line, false)
    std::string logged;    // console_log_text(line)
};

TEST(console_text, ColoursPassAsSgrOnlyAndEveryOtherControlIsDefused) {
    const rendering cases[] = {
        {"no escapes", "system ready", "system ready", "system ready", "system ready"},
        {"a coloured word, then reset", "\x1b[31mERR\x1b[0m ok", "\x1b[31mERR\x1b[0m ok", "ERR ok",
         "ERR ok"},
        {"colour left open: the line still ends reset", "\x1b[1;32;44mX", "\x1b[1;32;44mX\x1b[0m",
         "X", "X"},
        {"ESC[m resets as well", "\x1b[36ma\x1b[mb", "\x1b[36ma\x1b[mb", "ab", "ab"},
        {"a colour after the reset is ended", "\x1b[0m\x1b[33mW", "\x1b[0m\x1b[33mW\x1b[0m", "W",
         "W"},
        {"cursor and screen sequences are dropped", "\x1b[2J\x1b[H\x1b[?25lup", "up", "up", "up"},
        {"a window title is dropped whole", "\x1b]0;owned\x07title", "title", "title", "title"},
        {"a title ended by ESC backslash", "\x1b]2;x\x1b\\y", "y", "y", "y"},
        {"a sequence cut off by the line end", "text\x1b[31", "text", "text", "text"},
        {"a lone ESC", "a\x1b", "a", "a", "a"},
        {"control characters are shown, tabs kept", "a\tb\x01\x7f", "a\tb\\x01\\x7F",
         "a\tb\\x01\\x7F", "a\tb\x01\x7f"},
        {"the backslash is escaped on screen, kept in the log", "C:\\up", "C:\\x5Cup", "C:\\x5Cup",
         "C:\\up"},
        {"UTF-8 text stays", "电量 3.41 V", "电量 3.41 V", "电量 3.41 V", "电量 3.41 V"},
        {"empty", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(console_display_text(c.line, true), c.coloured);
        EXPECT_EQ(console_display_text(c.line, false), c.plain);
        EXPECT_EQ(console_log_text(c.line), c.logged);
    }
}

}  // namespace
}  // namespace corvane::cli
