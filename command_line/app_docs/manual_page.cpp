/*
 * Renders a command tree and a set of facts as one roff string, section by section from NAME to
 * SEE ALSO. Text of the tree passes through roff_escaped, directly or by way of the font, quoting
 * and wrapping helpers, while the macros around it are written as literals. Arguments of the
 * program and of its commands share one renderer, and commands are walked recursively. The help
 * footer is plain text, so it is first parsed back into headed blocks; those that merely repeat
 * the program's options are dropped.
 */
#include "manual_page.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace corvane::cli::docs {
namespace {

// The code point of the UTF-8 sequence at `at` (advanced past it), or -1 for a
// byte that starts no valid sequence (`at` advanced by one).
long next_code_point(const std::string& text, std::size_t& at) {
    // The high bits of the lead byte give the length of the sequence; 0 marks a stray continuation
    // byte or another byte that cannot lead.
    const auto lead = static_cast<unsigned char>(text[at]);
    const int length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
    // A sequence cut off by the end of the text counts as invalid too. Advancing by one byte keeps
    // the caller's loop moving.
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
        ++at;
        return -1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 the code starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    long code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
        // Just the lead byte is given up, so the byte that broke the sequence is read again as a
        // possible start of its own.
        if ((next & 0xC0) != 0x80) {
            ++at;
            return -1;
        }
        code = (code << 6) | (next & 0x3F);
    }
    at += static_cast<std::size_t>(length);
    return code;
}

// The font escapes are added after the text is escaped, or their backslashes would be printed. \fR
// selects roman rather than the previous font, so bold and italic cannot be nested.
std::string bold(const std::string& text) {
    return "\\fB" + roff_escaped(text) + "\\fR";
}
std::string italic(const std::string& text) {
    return "\\fI" + roff_escaped(text) + "\\fR";
}

// A macro argument in double quotes.
std::string quoted(const std::string& text) {
    // A plain quote would end the macro argument. It is replaced after escaping, since
    // roff_escaped would turn the backslash of \(dq into \e.
    std::string out;
    for (char c : roff_escaped(text)) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
    return "\"" + out + "\"";
}

// ASCII letters alone change; the bytes of a UTF-8 sequence pass through whole and can still be
// decoded later.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Text lines of `text`, without its indentation, cut between words so that no
// input line is much longer than 80 bytes (roff fills them into paragraphs).
void put_text(std::ostream& out, const std::string& text) {
    constexpr std::size_t line_limit = 78;
    std::istringstream lines(text);
    std::string line;
    // Each line of the text starts a new output line, and a blank one writes nothing.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        std::string raw;  // escaped only once the line is cut: a cut can put a dot first
        std::size_t escaped_length = 0;
        while (words >> word) {
            // The limit counts escaped bytes, so "--out" counts as 7. A word with a leading dot is
            // counted with its \& even where it ends up inside a line, which can only cut the line
            // earlier.
            const std::size_t word_length = roff_escaped(word).size();
            // A word longer than the limit gets a line of its own, because the cut needs something
            // already collected.
            if (!raw.empty() && escaped_length + 1 + word_length > line_limit) {
                out << roff_escaped(raw) << "\n";
                raw.clear();
                escaped_length = 0;
            }
            escaped_length += (raw.empty() ? 0 : 1) + word_length;
            raw += (raw.empty() ? "" : " ") + word;
        }
        if (!raw.empty()) out << roff_escaped(raw) << "\n";
    }
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
    return out;
}

// What an option's value is called: FILE or FOLDER where it is a name, else its type.
std::string value_name(const argument_doc& argument) {
    if (argument.kind == value_kind::file) return "FILE";
    if (argument.kind == value_kind::folder) return "FOLDER";
    return argument.value_name;
}

// .TP takes the next input line as the tag and indents what follows. Names, value name and "..."
// must therefore stay on one line, ended before the description. The names must not be empty for a
// positional, whose first name is read unchecked.
void put_argument(std::ostream& out, const argument_doc& argument, bool positional) {
    out << ".TP\n";
    if (positional) {
        out << italic(argument.names.front());
    } else {
        std::vector<std::string> names;
        for (const std::string& name : argument.names) names.push_back(bold(name));
        out << joined(names, ", ");
        if (argument.kind != value_kind::none) out << " " << italic(value_name(argument));
    }
    if (argument.repeatable) out << " ...";
    out << "\n";
    put_text(out, argument.description);
    std::vector<std::string> facts;
    if (!argument.choices.empty())
        facts.push_back("One of: " + joined(argument.choices, ", ") + ".");
    if (!argument.value_rule.empty()) facts.push_back("Value: " + argument.value_rule + ".");
    if (!argument.default_value.empty())
        facts.push_back("Default: " + argument.default_value + ".");
    if (argument.required) facts.push_back("Required.");
    if (!argument.excludes.empty())
        facts.push_back("Not together with " + joined(argument.excludes, ", ") + ".");
    if (!argument.needs.empty()) facts.push_back("Needs " + joined(argument.needs, ", ") + ".");
    if (!facts.empty()) {
        // The break puts the facts on a new line within the same indented paragraph.
        out << ".br\n";
        put_text(out, joined(facts, " "));
    }
}

// The program passes true for with_help and the commands pass false, so the help option is
// described once, under OPTIONS.
void put_arguments(std::ostream& out, const command_doc& command, bool with_help) {
    for (const argument_doc& positional : command.positionals) put_argument(out, positional, true);
    for (const argument_doc& option : command.options) {
        const bool is_help =
            std::find(option.names.begin(), option.names.end(), "--help") != option.names.end();
        if (with_help || !is_help) put_argument(out, option, false);
    }
}

// Nested commands become .SS sections of the same level, each parent ahead of its children; the
// usage in the heading tells them apart.
void put_command(std::ostream& out, const command_doc& command) {
    out << ".SS " << quoted(command.usage) << "\n";
    put_text(out, command.description);
    if (!command.aliases.empty()) {
        out << ".br\n";
        put_text(out, "Also: " + joined(command.aliases, ", ") + ".");
    }
    put_arguments(out, command, false);
    for (const command_doc& sub : command.commands) put_command(out, sub);
}

// Searches the commands below at every depth; the flag of the command passed in is not looked at.
bool any_takes_parent_options(const command_doc& command) {
    for (const command_doc& sub : command.commands)
        if (sub.takes_parent_options || any_takes_parent_options(sub)) return true;
    return false;
}

// One block of a help footer: "Heading:" and its lines, each "  TERM  text"
// (continued by lines indented further) or a paragraph.
struct footer_block {
    std::string heading;
    struct item {
        std::string term;  // empty for a paragraph
        std::string text;
    };
    std::vector<item> items;
};

// Reads the footer line by line: a blank line ends a block, and the indentation decides what
// another line is. "Exit status:", "  3    broken," and "       beyond repair" give the heading
// "Exit status" and one item with term "3" and text "broken,\nbeyond repair".
std::vector<footer_block> footer_blocks(const std::string& footer) {
    std::vector<footer_block> blocks;
    std::istringstream lines(footer);
    std::string line;
    bool in_block = false;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            in_block = false;
            continue;
        }
        if (!in_block) blocks.emplace_back();
        // Taken after emplace_back, which may move the blocks in memory.
        footer_block& block = blocks.back();
        const bool first_line = !in_block;
        in_block = true;
        const auto indent = line.find_first_not_of(' ');
        const std::string content = line.substr(indent);
        // The line is not blank, so content has a last character to read.
        if (first_line && indent == 0 && content.back() == ':') {
            block.heading = content.substr(0, content.size() - 1);
        } else if (indent == 2) {
            // Two spaces end the term: in "-v,--verbose  say more" the gap is at 12 and the text
            // starts at 14. Without a gap the whole line is the term and the text stays empty.
            const auto gap = content.find("  ");
            const auto text = gap == std::string::npos ? gap : content.find_first_not_of(' ', gap);
            block.items.push_back(
                {content.substr(0, gap), text == std::string::npos ? "" : content.substr(text)});
        } else if (indent > 2 && !block.items.empty()) {
            // The newline keeps the continuation on an output line of its own in put_text.
            block.items.back().text += "\n" + content;
        } else {
            block.items.push_back({"", content});
        }
    }
    return blocks;
}

// A block that lists only options the OPTIONS section already shows.
bool restates_options(const footer_block& block, const command_doc& program) {
    // Without this a heading with no items would pass the loop below and be dropped as a
    // restatement.
    if (block.items.empty()) return false;
    for (const auto& item : block.items) {
        if (item.term.empty()) return false;
        // A term such as "-v,--verbose" is split at its commas, and one name the program lacks is
        // enough to keep the block.
        for (const std::string& name : CLI::detail::split(item.term, ','))
            if (find_option(program, name) == nullptr) return false;
    }
    return true;
}

void put_footer(std::ostream& out, const command_doc& program) {
    for (const footer_block& block : footer_blocks(program.footer)) {
        if (restates_options(block, program)) continue;
        out << ".SH " << quoted(upper(block.heading.empty() ? std::string("NOTES") : block.heading))
            << "\n";
        for (const auto& item : block.items) {
            if (item.term.empty()) {
                // .PP also ends the indentation a preceding .TP item left behind.
                out << ".PP\n";
            } else {
                out << ".TP\n" << bold(item.term) << "\n";
            }
            put_text(out, item.text);
        }
    }
}

void put_see_also(std::ostream& out, const std::vector<std::string>& pages) {
    if (pages.empty()) return;
    out << ".SH \"SEE ALSO\"\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string& page = pages[i];
        const auto open = page.find('(');
        const std::string punctuation = i + 1 < pages.size() ? "," : "";
        // "corvane-sim(1)" is split at the parenthesis, and .BR sets the name bold and "(1)"
        // roman. The comma joins the second part, as a further argument would change font again.
        if (open == std::string::npos || page.back() != ')') {
            out << roff_escaped(page + punctuation) << "\n";
        } else {
            out << ".BR " << roff_escaped(page.substr(0, open)) << " "
                << roff_escaped(page.substr(open) + punctuation) << "\n";
        }
    }
}

}  // namespace

std::string roff_escaped(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\\') {
            out += "\\e";
            ++at;
        } else if (c == '-') {
            out += "\\-";
            ++at;
        } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
            // The start of the text counts as the start of a line, since the caller may put it
            // there. \& prints nothing, so it does no harm elsewhere.
            out += "\\&";
            out += c;
            ++at;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // Newlines survive because they separate input lines; tabs, carriage returns and other
            // control bytes become spaces.
            out += c == '\n' ? "\n" : " ";
            ++at;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++at;
        } else {
            const long code = next_code_point(text, at);
            char escape[32];
            // At least four hex digits are written, so 0xE9 gives \[u00E9]. An invalid byte
            // becomes the replacement character U+FFFD.
            std::snprintf(escape, sizeof escape, "\\[u%04lX]", code < 0 ? 0xFFFDL : code);
            out += escape;
        }
    }
    return out;
}

std::string manual_page(const command_doc& program, const manual_facts& facts) {
    std::ostringstream out;
    out << ".TH " << quoted(upper(program.name)) << " " << facts.section << " " << facts.date << " "
        << quoted(facts.source) << " " << quoted(facts.manual) << "\n";

    // The description says "name: what it is"; NAME wants "name \- what it is".
    std::string summary = program.description;
    // For "tool: does things" this removes 4 + 2 characters and leaves "does things".
    if (summary.rfind(program.name + ": ", 0) == 0) summary.erase(0, program.name.size() + 2);
    out << ".SH NAME\n" << roff_escaped(program.name) << " \\- " << roff_escaped(summary) << "\n";

    out << ".SH SYNOPSIS\n";
    // Cuts the program's name off the front of the usage, since it is printed in bold by itself.
    // The minimum keeps substr from throwing when the usage is shorter than the name, and the
    // space after the name is dropped below.
    const std::string usage_rest =
        program.usage.substr(std::min(program.usage.size(), program.name.size()));
    out << ".B " << roff_escaped(program.name) << "\n"
        << roff_escaped(usage_rest.empty() ? "" : usage_rest.substr(1)) << "\n";
    if (!program.commands.empty())
        out << ".br\n.B " << roff_escaped(program.name) << "\n"
            << italic("COMMAND") << " " << bold("--help") << "\n";

    out << ".SH DESCRIPTION\n";
    if (facts.description.empty()) put_text(out, summary);
    for (std::size_t i = 0; i < facts.description.size(); ++i) {
        if (i > 0) out << ".PP\n";
        put_text(out, facts.description[i]);
    }

    out << ".SH OPTIONS\n";
    put_arguments(out, program, true);
    if (any_takes_parent_options(program))
        put_text(out << ".PP\n", "These options may also stand after a command's name.");

    if (!program.commands.empty()) {
        out << ".SH COMMANDS\n";
        for (const command_doc& command : program.commands) put_command(out, command);
    }
    put_footer(out, program);
    put_see_also(out, facts.see_also);
    return out.str();
}

}  // namespace corvane::cli::docs
