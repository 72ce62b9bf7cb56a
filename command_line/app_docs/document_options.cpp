/*
 * Adds two hidden options to a CLI11 app; their callbacks read the app into a command tree, render
 * it as a document and print it. Printing ends with a CLI11 exception, which stops the parse
 * before a command runs. The tree is read when a callback runs, not when the options are added.
 */
#include "document_options.h"

#include <iostream>
#include <memory>
#include <string>

#include "bash_completion.h"
#include "command_tree.h"

namespace corvane::cli::docs {
namespace {

// YYYY-MM-DD, as a manual page's date reads.
std::string date_error(const std::string& date) {
    // The size test comes first and guards the two index reads.
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-';
    for (std::size_t i = 0; shaped && i < date.size(); ++i)
        if (i != 4 && i != 7 && (date[i] < '0' || date[i] > '9'))
            return "not a date (YYYY-MM-DD): " + date;
    // CLI11 takes an empty string from a validator as acceptance and other text as the error.
    return shaped ? std::string{} : "not a date (YYYY-MM-DD): " + date;
}

[[noreturn]] void print_and_end(const std::string& document) {
    std::cout << document << std::flush;
    // The flush above makes a failed write show in the stream state here.
    if (!std::cout) {
        std::cerr << "cannot write the document to standard output\n";
        throw CLI::RuntimeError(1);
    }
    throw CLI::Success();
}

}  // namespace

void add_document_options(CLI::App& app, manual_facts facts) {
    // Hidden: the group "" keeps them out of --help, the manual page and the completion.
    const auto shared_facts = std::make_shared<const manual_facts>(std::move(facts));
    app.add_option_function<std::string>(
           "--man-page",
           [&app, shared_facts](const std::string& date) {
               // The shared facts are const, so the date goes into a copy.
               manual_facts dated = *shared_facts;
               dated.date = date;
               print_and_end(manual_page(describe(app), dated));
           },
           "print the manual page, dated DATE (YYYY-MM-DD), and exit")
        ->check(CLI::Validator(date_error, "DATE"))
        ->group("");
    app.add_option_function<std::string>(
           "--completion",
           [&app](const std::string&) { print_and_end(bash_completion(describe(app))); },
           "print the completion script for SHELL (bash) and exit")
        ->check(CLI::IsMember({"bash"}))
        ->group("");
}

}  // namespace corvane::cli::docs
