#include "bash_completion.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>

namespace corvane::cli::docs {
namespace {

std::string lines_of(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : "\n") + word;
    return out;
}

// A command's key in the tables: the program's name and the command words
// ("corvane-cli psm set"; bash's associative arrays take no empty key).
std::string path_key(const std::string& program, const std::vector<std::string>& path) {
    std::string key = program;
    for (const std::string& word : path) key += " " + word;
    return key;
}

// "file", "folder", "text", or "choices" followed by the choices, one a line.
std::string value_entry(const argument_doc& argument) {
    if (!argument.choices.empty()) return "choices\n" + lines_of(argument.choices);
    switch (argument.kind) {
        case value_kind::file:
            return "file";
        case value_kind::folder:
            return "folder";
        default:
            return "text";
    }
}

// The tables the script's function reads, keyed by command path ("psm set").
struct tables {
    // Keys: see path_key.
    std::map<std::string, std::string> commands;     // path -> its subcommands' names
    std::map<std::string, std::string> subcommand;   // "path|word" -> the subcommand's path
    std::map<std::string, std::string> options;      // path -> option names
    std::map<std::string, std::string> values;       // "path|option" -> value_entry
    std::map<std::string, std::string> positionals;  // path -> kinds, "..." after one that repeats
};

bool has_name(const std::vector<argument_doc>& options, const std::string& name) {
    for (const argument_doc& option : options)
        for (const std::string& own : option.names)
            if (own == name) return true;
    return false;
}

void add_command(tables& out, const std::string& program, const command_doc& command,
                 const std::vector<argument_doc>& inherited) {
    const std::string key = path_key(program, command.path);
    std::vector<argument_doc> options = command.options;
    for (const argument_doc& option : inherited)
        if (!has_name(command.options, option.names.front())) options.push_back(option);

    std::vector<std::string> option_names;
    for (const argument_doc& option : options) {
        for (const std::string& name : option.names) {
            option_names.push_back(name);
            if (option.kind != value_kind::none) out.values[key + "|" + name] = value_entry(option);
        }
    }
    out.options[key] = lines_of(option_names);

    std::vector<std::string> positional_kinds;
    for (const argument_doc& positional : command.positionals)
        positional_kinds.push_back(
            value_entry(positional).substr(0, value_entry(positional).find('\n')) +
            (positional.repeatable ? "..." : ""));
    if (!positional_kinds.empty()) out.positionals[key] = lines_of(positional_kinds);

    std::vector<std::string> names;
    for (const command_doc& sub : command.commands) {
        const std::string sub_key = path_key(program, sub.path);
        names.push_back(sub.name);
        out.subcommand[key + "|" + sub.name] = sub_key;
        for (const std::string& alias : sub.aliases) {
            names.push_back(alias);
            out.subcommand[key + "|" + alias] = sub_key;
        }
        add_command(out, program, sub,
                    sub.takes_parent_options ? options : std::vector<argument_doc>{});
    }
    if (!names.empty()) out.commands[key] = lines_of(names);
}

std::string shell_name(const std::string& program) {
    std::string name = "_";
    for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void put_table(std::ostream& out, const std::string& name,
               const std::map<std::string, std::string>& table) {
    out << "declare -gA " << name << "=(\n";
    for (const auto& [key, value] : table)
        out << "    [" << bash_quoted(key) << "]=" << bash_quoted(value) << "\n";
    out << ")\n";
}

// The completion function; @F@ stands for the function's name (the tables are
// @F@_*), @P@ for the program's key. Every table look-up has a default, so that
// the function also works in a shell with `set -u`.
constexpr const char* function_template = R"(
# Adds the lines of $1 that start with $cur to COMPREPLY.
@F@_reply() {
    local candidate
    while IFS= read -r candidate; do
        [[ -n $candidate && $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done <<< "$1"
}

# File names (-f) or folder names (-d) that start with $cur.
@F@_files() {
    if declare -F _filedir > /dev/null; then
        if [[ $1 == -d ]]; then _filedir -d; else _filedir; fi
        return
    fi
    compopt -o filenames 2> /dev/null
    local name
    while IFS= read -r name; do
        [[ -n $name ]] && COMPREPLY+=("$name")
    done < <(compgen "$1" -- "$cur")
}

# Completes a value of the kind $1 ("file", "folder", "choices\n...", "text").
@F@_value() {
    case $1 in
        file*) @F@_files -f ;;
        folder*) @F@_files -d ;;
        choices*) @F@_reply "${1#choices}" ;;
    esac
}

@F@() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local path=@P@ word value_of= positional=0 only_positionals= i
    COMPREPLY=()
    # The words before the cursor: the command path, option values, positionals.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $value_of ]]; then
            # "--option=VALUE" comes as three words when "=" breaks words.
            [[ $word == = ]] || value_of=
            continue
        fi
        if [[ -z $only_positionals && $word == -?* ]]; then
            if [[ $word == -- ]]; then
                only_positionals=1
            elif [[ $word != *=* && -n ${@F@_values["$path|$word"]-} ]]; then
                value_of=$word
            fi
            continue
        fi
        if ((positional == 0)) && [[ -z $only_positionals && -n ${@F@_subcommand["$path|$word"]-} ]]; then
            path=${@F@_subcommand["$path|$word"]}
            continue
        fi
        ((positional++))
    done

    if [[ -n $value_of ]]; then
        [[ $cur == = ]] && cur=
        @F@_value "${@F@_values["$path|$value_of"]-}"
        return 0
    fi
    if [[ -z $only_positionals && $cur == -* ]]; then
        @F@_reply "${@F@_options[$path]-}"
        return 0
    fi
    ((positional == 0)) && @F@_reply "${@F@_commands[$path]-}"
    local kinds kind=
    mapfile -t kinds <<< "${@F@_positionals[$path]-}"
    if ((positional < ${#kinds[@]})); then
        kind=${kinds[positional]}
    elif [[ ${kinds[-1]} == *... ]]; then
        kind=${kinds[-1]}
    fi
    [[ -n $kind ]] && @F@_value "${kind%...}"
    return 0
}
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string bash_quoted(const std::string& text) {
    std::string out = "$'";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string bash_completion(const command_doc& program) {
    tables data;
    add_command(data, program.name, program, {});
    const std::string function = shell_name(program.name);
    std::ostringstream out;
    out << "# bash completion for " << program.name
        << ", generated from its commands: do not edit.\n\n";
    put_table(out, function + "_commands", data.commands);
    put_table(out, function + "_subcommand", data.subcommand);
    put_table(out, function + "_options", data.options);
    put_table(out, function + "_values", data.values);
    put_table(out, function + "_positionals", data.positionals);
    out << replaced(replaced(function_template, "@F@", function), "@P@", bash_quoted(program.name));
    out << "\ncomplete -F " << function << " " << program.name << "\n";
    return out.str();
}

}  // namespace corvane::cli::docs
