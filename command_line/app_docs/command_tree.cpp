#include "command_tree.h"

#include <algorithm>
#include <memory>

#include "argument_kinds.h"

namespace corvane::cli::docs {
namespace {

bool has_validator(CLI::Option& option, const std::string& name) {
    try {
        option.get_validator(name);
        return true;
    } catch (const CLI::OptionNotFound&) {
        return false;
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The first "{a,b,c}" list of a validator's text (a map's "{a->1,b->2}" gives a, b).
std::vector<std::string> choices_in(const std::string& rule) {
    const auto open = rule.find('{');
    const auto close = rule.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    std::vector<std::string> choices;
    for (const std::string& entry :
         CLI::detail::split(rule.substr(open + 1, close - open - 1), ',')) {
        std::string choice = trimmed(entry.substr(0, entry.find("->")));
        if (!choice.empty()) choices.push_back(choice);
    }
    return choices;
}

value_kind kind_of(CLI::Option& option, const std::string& rule) {
    if (option.get_expected_max() == 0) return value_kind::none;  // a flag
    if (has_validator(option, folder_argument_name) || rule == "DIR") return value_kind::folder;
    if (has_validator(option, file_argument_name) || rule == "FILE" || rule.rfind("PATH(", 0) == 0)
        return value_kind::file;
    return value_kind::text;
}

std::vector<std::string> sorted_names(const std::set<CLI::Option*>& options) {
    std::vector<std::string> names;
    for (const CLI::Option* option : options) names.push_back(option->get_name());
    std::sort(names.begin(), names.end());
    return names;
}

argument_doc describe_argument(CLI::Option& option) {
    argument_doc doc;
    if (!option.nonpositional()) {
        doc.names.push_back(option.get_name());
    } else {
        for (const std::string& name : option.get_snames()) doc.names.push_back("-" + name);
        for (const std::string& name : option.get_lnames()) doc.names.push_back("--" + name);
    }
    const std::string type = option.get_type_name();
    const auto colon = type.find(':');
    const std::string rule = colon == std::string::npos ? std::string{} : type.substr(colon + 1);
    doc.kind = kind_of(option, rule);
    if (doc.kind != value_kind::none) {
        doc.value_name = type.substr(0, colon);
        doc.choices = choices_in(rule);
        if (doc.choices.empty() && doc.kind == value_kind::text) doc.value_rule = rule;
        doc.default_value = option.get_default_str();
        if (doc.default_value == "[]") doc.default_value.clear();  // an empty list
        doc.repeatable = option.get_items_expected_max() >= CLI::detail::expected_max_vector_size;
    }
    doc.required = option.get_required();
    doc.excludes = sorted_names(option.get_excludes());
    doc.needs = sorted_names(option.get_needs());
    doc.description = option.get_description();
    return doc;
}

bool visible(const CLI::Option* option) {
    return !option->get_group().empty();
}

// An app's options, those of its option groups (nameless subcommands) included.
void add_arguments(CLI::App& app, command_doc& doc) {
    for (CLI::Option* option : app.get_options(visible)) {
        argument_doc argument = describe_argument(*option);
        (option->nonpositional() ? doc.options : doc.positionals).push_back(std::move(argument));
    }
    for (CLI::App* group :
         app.get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); }))
        add_arguments(*group, doc);
}

std::string usage_of(const CLI::App& app, const std::vector<std::string>& path,
                     const std::string& program) {
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (!formatter) formatter = std::make_shared<CLI::Formatter>();
    std::string name = program;
    for (const std::string& word : path) name += " " + word;
    std::string usage = formatter->make_usage(&app, name);
    const std::string label = formatter->get_label("Usage") + ": ";
    if (usage.rfind(label, 0) == 0) usage.erase(0, label.size());
    while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.pop_back();
    return usage;
}

command_doc describe_command(CLI::App& app, std::vector<std::string> path,
                             const std::string& program) {
    command_doc doc;
    doc.name = path.empty() ? program : path.back();
    doc.aliases = app.get_aliases();
    doc.path = path;
    doc.usage = usage_of(app, path, program);
    doc.description = app.get_description();
    doc.footer = app.get_footer();
    doc.requires_command = app.get_require_subcommand_min() > 0;
    doc.takes_parent_options = !path.empty() && app.get_fallthrough();
    add_arguments(app, doc);
    const auto shown = [](const CLI::App* sub) {
        return !sub->get_name().empty() && !sub->get_group().empty() && !sub->get_disabled();
    };
    for (CLI::App* sub : app.get_subcommands(shown)) {
        std::vector<std::string> sub_path = path;
        sub_path.push_back(sub->get_name());
        doc.commands.push_back(describe_command(*sub, std::move(sub_path), program));
    }
    return doc;
}

}  // namespace

command_doc describe(CLI::App& app) {
    return describe_command(app, {}, app.get_name());
}

const command_doc* find_command(const command_doc& program, const std::vector<std::string>& path) {
    const command_doc* command = &program;
    for (const std::string& word : path) {
        const auto& subs = command->commands;
        const auto found = std::find_if(subs.begin(), subs.end(), [&](const command_doc& sub) {
            return sub.name == word ||
                   std::find(sub.aliases.begin(), sub.aliases.end(), word) != sub.aliases.end();
        });
        if (found == subs.end()) return nullptr;
        command = &*found;
    }
    return command;
}

const argument_doc* find_option(const command_doc& command, const std::string& name) {
    for (const argument_doc& option : command.options)
        if (std::find(option.names.begin(), option.names.end(), name) != option.names.end())
            return &option;
    return nullptr;
}

}  // namespace corvane::cli::docs
