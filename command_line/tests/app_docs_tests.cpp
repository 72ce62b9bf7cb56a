// The manual page and bash completion generators on a small app of their own:
// what the tree reads from CLI11, roff that no text can turn into requests, and
// a completion script that offers hostile choices as plain words.

#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "argument_kinds.h"
#include "bash_completion.h"
#include "command_tree.h"
#include "manual_page.h"

namespace docs = corvane::cli::docs;

namespace {

// A program with a bit of everything: a choice map, a range, file and folder
// arguments, a hidden option and command, fallthrough, texts that roff or bash
// would take as their own, and a help footer.
struct fixture_app {
    CLI::App app{"tool: does things"};
    // Bound to both --mode and copy's --level; the tests describe the app without parsing a
    // command line, so the two never compete for it.
    int level = 0;
    std::string mode, name, input, folder, hidden;
    std::vector<std::string> files;
    bool flag = false;

    fixture_app() {
        // The constructor's argument is the description, so the name has to be set separately.
        app.name("tool");
        // CLI11 subcommands inherit fallthrough and the option defaults when they are created, so
        // both must be set before add_subcommand.
        app.fallthrough();
        app.option_defaults()->always_capture_default();
        app.add_flag("-v,--verbose", flag, "say more");
        // The option stores a number but is documented by its words. default_str replaces the
        // captured "0" with "fast".
        const std::map<std::string, int> modes{{"fast", 0}, {"slow", 1}};
        app.add_option("--mode", level, "how")
            ->transform(CLI::CheckedTransformer(modes))
            ->default_str("fast");
        app.add_option("--secret", hidden, "not shown")->group("");
        // The description puts a dot and a quote at line starts, where roff looks for requests,
        // and adds a backslash, a two-byte UTF-8 character and a byte that is not valid UTF-8.
        auto* copy = app.add_subcommand(
            "copy", ".starts with a dot\n'and a quote, a \\ and caf\xC3\xA9 \xFF");
        copy->add_option("FROM", input, "source")->required()->check(corvane::cli::file_argument());
        copy->add_option("TO", folder, "target")->check(corvane::cli::folder_argument());
        copy->add_option("--level", level, "how much")->check(CLI::Range(1, 9));
        // One choice would run a command if bash expanded it, and one holds a quote that could end
        // a quoted word.
        copy->add_option("--name", name, "a name")
            ->check(CLI::IsMember({"$(touch PWNED)", "it's", "plain"}));
        // The vector target is what makes this option repeatable.
        copy->add_option("--also", files, "more files")->check(corvane::cli::file_argument());
        app.add_subcommand("internal", "never shown")->group("");
        // The footer has an item continued on a second line, a block that restates the program's
        // own option and an ordinary table.
        app.footer(
            "Exit status:\n  0    fine\n  3    broken,\n       beyond repair\n\n"
            "Options of every command:\n  -v,--verbose  say more\n\n"
            "Environment:\n  TOOL_HOME  where it lives");
    }
};

// Throws instead of returning a null pointer, so a missing option fails the test with its name.
// The reference points into the command passed in, which must outlive it.
const docs::argument_doc& option_named(const docs::command_doc& command, const std::string& name) {
    const docs::argument_doc* option = docs::find_option(command, name);
    if (option == nullptr) throw std::runtime_error("no option " + name);
    return *option;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CommandTree, ReadsKindsChoicesDefaultsAndLeavesHiddenOnesOut) {
    fixture_app fixture;
    const docs::command_doc tree = docs::describe(fixture.app);
    EXPECT_EQ(tree.name, "tool");
    EXPECT_EQ(tree.usage, "tool [OPTIONS] [SUBCOMMAND]");
    ASSERT_EQ(tree.commands.size(), 1u);  // "internal" is hidden
    EXPECT_EQ(docs::find_option(tree, "--secret"), nullptr);

    const docs::argument_doc& mode = option_named(tree, "--mode");
    EXPECT_EQ(mode.choices, (std::vector<std::string>{"fast", "slow"}));
    EXPECT_EQ(mode.default_value, "fast");
    EXPECT_EQ(option_named(tree, "-v").kind, docs::value_kind::none);

    const docs::command_doc* copy = docs::find_command(tree, {"copy"});
    // An assertion that ends the test here, as the checks below dereference the pointer.
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->takes_parent_options);
    ASSERT_EQ(copy->positionals.size(), 2u);
    EXPECT_EQ(copy->positionals[0].kind, docs::value_kind::file);
    EXPECT_TRUE(copy->positionals[0].required);
    EXPECT_EQ(copy->positionals[1].kind, docs::value_kind::folder);
    // The text comes from the validator CLI::Range(1, 9), not from the option's description.
    EXPECT_EQ(option_named(*copy, "--level").value_rule, "INT in [1 - 9]");
    EXPECT_EQ(option_named(*copy, "--also").kind, docs::value_kind::file);
    EXPECT_TRUE(option_named(*copy, "--also").repeatable);
    EXPECT_EQ(option_named(*copy, "--name").choices.size(), 3u);
}

TEST(ManualPage, NoTextBecomesARequest) {
    fixture_app fixture;
    const std::string page =
        docs::manual_page(docs::describe(fixture.app), {.date = "2026-01-02", .source = "tool 1"});
    for (const std::string& line : lines_of(page)) {
        // Roff reads a line as a request only when it starts with a dot or a quote. Each such line
        // must open with a macro the generator writes itself, so escaped text never gets this far.
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
        const std::string macro = line.substr(0, line.find(' '));
        EXPECT_TRUE(macro == ".TH" || macro == ".SH" || macro == ".SS" || macro == ".TP" ||
                    macro == ".PP" || macro == ".br" || macro == ".B" || macro == ".BR")
            << line;
    }
    EXPECT_NE(page.find("\\&.starts with a dot"), std::string::npos);
    // The quote opens the second line of the description and is escaped as well, while the invalid
    // byte shows as U+FFFD.
    EXPECT_NE(page.find("\\&'and a quote, a \\e and caf\\[u00E9] \\[uFFFD]"), std::string::npos);
    EXPECT_NE(page.find("\\fB\\-\\-level\\fR \\fIINT\\fR"), std::string::npos);
    EXPECT_NE(page.find("\\fB\\-\\-also\\fR \\fIFILE\\fR ..."), std::string::npos);
    // Neither word occurs in the visible texts, so finding one would mean that a hidden entry
    // leaked into the page.
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_EQ(page.find("internal"), std::string::npos);
}

TEST(ManualPage, FooterBlocksBecomeSectionsExceptRestatedOptions) {
    fixture_app fixture;
    const std::string page =
        docs::manual_page(docs::describe(fixture.app), {.date = "2026-01-02", .source = "tool 1"});
    // The continuation line follows its item without its indentation.
    EXPECT_NE(
        page.find(
            ".SH \"EXIT STATUS\"\n.TP\n\\fB0\\fR\nfine\n.TP\n\\fB3\\fR\nbroken,\nbeyond repair\n"),
        std::string::npos);
    EXPECT_NE(page.find(".SH \"ENVIRONMENT\"\n.TP\n\\fBTOOL_HOME\\fR\nwhere it lives\n"),
              std::string::npos);
    // Both -v and --verbose are options of the program, so this block is dropped.
    EXPECT_EQ(page.find("OPTIONS OF EVERY COMMAND"), std::string::npos);
    EXPECT_NE(page.find("These options may also stand after a command's name."), std::string::npos);
}

// Runs bash on `script`; returns what it printed.
std::string bash_output(const std::filesystem::path& folder, const std::string& script) {
    const auto file = folder / "run.sh";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before bash reads it.
    std::ofstream(file) << script;
    // Bash works inside the folder, so a file made by an expanded choice would land there. Its
    // error messages join the output and so spoil an exact comparison.
    const std::string command = "cd '" + folder.string() + "' && bash '" + file.string() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot start bash";
    // A longer line arrives in several pieces, which are appended in order.
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

TEST(BashCompletion, OffersHostileChoicesAsPlainWords) {
    fixture_app fixture;
    // The process id keeps test processes running at the same time apart.
    const auto folder =
        std::filesystem::temp_directory_path() / ("app_docs_tests." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tool.bash") << docs::bash_completion(docs::describe(fixture.app));
    // ask fills the variables bash sets for a completion function, calls it and prints each reply
    // in brackets. Its last argument is the word being completed: four words give COMP_CWORD 3.
    // set -u turns the use of an unset variable into an error.
    const std::string output = bash_output(folder, R"(set -u
source ./tool.bash
ask() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tool; printf '[%s]' "${COMPREPLY[@]}"; echo; }
ask tool copy --name ""
ask tool copy --name "it"
ask tool --mode ""
ask tool copy --ver
ask tool i
)");
    // "--ver" after copy finds the program's --verbose through fallthrough. "i" finds nothing,
    // since internal is hidden, and printf then prints one empty pair of brackets.
    EXPECT_EQ(output, "[$(touch PWNED)][it's][plain]\n[it's]\n[fast][slow]\n[--verbose]\n[]\n");
    // Checked before the folder is removed, which would delete the evidence.
    EXPECT_FALSE(std::filesystem::exists(folder / "PWNED"));
    std::filesystem::remove_all(folder);
}

// Inside $'...' bash expands no variables, so $x stays as it is, while quotes, backslashes and
// control characters need escapes.
TEST(BashCompletion, QuotesAnyTextAsOneWord) {
    EXPECT_EQ(docs::bash_quoted("a b"), "$'a b'");
    EXPECT_EQ(docs::bash_quoted("it's \\ $x"), "$'it\\'s \\\\ $x'");
    EXPECT_EQ(docs::bash_quoted("line\nnext\x01"), "$'line\\nnext\\x01'");
}

}  // namespace
