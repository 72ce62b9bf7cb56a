#include "console_text.h"

#include <cstddef>

#include "runtime/utility.h"

namespace corvane::cli {
namespace {

constexpr char escape = '\x1b';

// An escape sequence at the start of `text`: its length and whether it is
// a colour (SGR) sequence. A CSI sequence (ESC "[" parameters, intermediates,
// final byte) or an operating system command (ESC "]" ... BEL) may be cut
// off by the end of the line; ESC with any other character is two long.
struct sequence {
    std::size_t length;
    bool colour;
};

sequence sequence_at(std::string_view text) {
    if (text.size() < 2) return {text.size(), false};
    if (text[1] == ']') {
        // An operating system command (a window title...): up to BEL or ESC "\\".
        const std::size_t bell = text.find('\a', 2);
        const std::size_t terminator = text.find("\x1b\\", 2);
        if (bell == std::string_view::npos && terminator == std::string_view::npos)
            return {text.size(), false};
        return bell < terminator ? sequence{bell + 1, false} : sequence{terminator + 2, false};
    }
    if (text[1] != '[') return {2, false};
    std::size_t at = 2;
    bool plain_parameters = true;
    for (; at < text.size() && text[at] >= 0x30 && text[at] <= 0x3F; ++at)
        plain_parameters =
            plain_parameters && (text[at] == ';' || (text[at] >= '0' && text[at] <= '9'));
    const std::size_t parameters_end = at;
    for (; at < text.size() && text[at] >= 0x20 && text[at] <= 0x2F; ++at) {
    }
    if (at >= text.size() || text[at] < 0x40 || text[at] > 0x7E) return {at, false};
    return {at + 1, text[at] == 'm' && plain_parameters && at == parameters_end};
}

// `text` (no escape sequences) shown safely, tabs kept.
void append_shown(std::string& out, std::string_view text) {
    for (std::size_t tab; (tab = text.find('\t')) != std::string_view::npos;
         text.remove_prefix(tab + 1)) {
        out += escape_for_display(text.substr(0, tab));
        out += '\t';
    }
    out += escape_for_display(text);
}

}  // namespace

std::string console_display_text(std::string_view line, bool colour) {
    std::string out;
    bool coloured = false;  // a colour is set that no reset has ended
    while (!line.empty()) {
        const std::size_t start = line.find(escape);
        append_shown(out, line.substr(0, start));
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const sequence found = sequence_at(line);
        if (colour && found.colour) {
            const std::string_view kept = line.substr(0, found.length);
            out.append(kept);
            coloured = kept != "\x1b[m" && kept != "\x1b[0m";
        }
        line.remove_prefix(found.length);
    }
    if (coloured) out += "\x1b[0m";
    return out;
}

std::string console_log_text(std::string_view line) {
    std::string out;
    while (!line.empty()) {
        const std::size_t start = line.find(escape);
        out.append(line.substr(0, start));
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        line.remove_prefix(sequence_at(line).length);
    }
    return out;
}

}  // namespace corvane::cli
