// The psm group: the PSM variables of an image. `psm list` reads them through
// the PSM bridge and brindle without a burn service; `psm get`, `psm set` and
// `psm unset` go through the in-process burn service's psm_get and psm_set
// requests, as the desktop's PSM editor does.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_exit.h"
#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "image/psm_dll.h"
#include "image_source.h"
#include "input_refusal.h"
#include "output_checks.h"
#include "quiet_stdout.h"
#include "runtime/files.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "service_session.h"

namespace corvane::cli {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manager's PSM requests use slot 0; a command-line process has no other user.
constexpr std::uint32_t cli_psm_slot = 0;

// ---- showing variables ------------------------------------------------------------

// The value as text when it is some: well-formed UTF-8 without control
// characters (C0, DEL, C1). Numbers and addresses are bytes that are mostly
// not, and they are shown in hex alone.
std::optional<std::string> printable_text(byte_view value) {
    const std::string text(value.begin(), value.end());
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return std::nullopt;
    }
    return text;
}

struct shown_variable {
    std::string name;
    bytes value;
};

// One line per variable: the name, `separator`, the value in hex and, for a
// value that is text, the text in quotes. Names and texts are whatever the
// image holds: escaped, so an image cannot add lines of its own to the output.
std::string variable_lines(const std::vector<shown_variable>& vars, char separator) {
    std::string out;
    for (const auto& v : vars) {
        out += escape_for_display(v.name) + separator + to_lower_hex(v.value);
        if (const auto text = printable_text(v.value))
            out += " \"" + escape_for_display(*text) + "\"";
        out += '\n';
    }
    return out;
}

// An array of {"name", "value", "text"} objects; "text" only for values that are text.
std::string variables_json(const std::vector<shown_variable>& vars) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& v : vars) {
        nlohmann::ordered_json item{{"name", v.name}, {"value", to_lower_hex(v.value)}};
        if (const auto text = printable_text(v.value)) item["text"] = *text;
        out.push_back(std::move(item));
    }
    // Names are whatever bytes the area holds: invalid UTF-8 is replaced.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// ---- psm list -----------------------------------------------------------------------

void list_variables(const std::string& path, bool as_json) {
    const auto source = load_image_source(path);
    if (!source) throw CLI::RuntimeError(exit_status::failure);
    std::optional<psm_dll> bridge;
    {
        const quiet_stdout quiet;
        bridge = psm_dll::create(cli_psm_slot, source->up_file, {});
    }
    if (!bridge) fail(path + ": the PSM library cannot be loaded or cannot read the PSM area");
    if (!bridge->psm_buff()) fail(path + ": the image has no PSM area");
    if (!bridge->has_psm_data())
        note("corvane-cli: " + path +
             ": the image ends inside its PSM area; the missing bytes read as erased");

    std::vector<shown_variable> vars;
    for (auto& v : bridge->get_vars())
        vars.push_back({std::string(v.name.begin(), v.name.end()), std::move(v.value)});
    const std::string out = as_json ? variables_json(vars) : variable_lines(vars, ' ');
    std::fputs(out.c_str(), stdout);
}

// ---- psm get, set, unset through the service ------------------------------------------

// The file an image command works on: refused with its reason unless it is an up file.
void require_up_file(const std::string& path) {
    if (const auto why = up_file_refusal(path)) fail(path + ": " + *why);
}

json psm_keys(service_session& session, const std::string& file) {
    const json payload = ask(session, "psm_get", json{{"up_file_url", service_url_of(file)}}, 30s);
    if (payload.value("error_code", 0) != 0) fail(file + ": " + payload.value("error_message", ""));
    return payload["keys"];
}

void run_psm_get(const std::string& file, bool as_json) {
    require_up_file(file);
    service_session session;
    const json keys = psm_keys(session, file);
    std::vector<shown_variable> vars;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const auto value =
            it.value().is_string() ? parse_hex(it.value().get<std::string>()) : std::nullopt;
        if (!value)
            fail(file + ": the service answered a value that is not hex for " +
                 escape_for_display(it.key()));
        vars.push_back({it.key(), *value});
    }
    // The service's console takes the process's standard output: results go through std::cout.
    std::cout << (as_json ? variables_json(vars) : variable_lines(vars, '=')) << std::flush;
}

struct psm_write {
    std::string image;
    std::string out;  // empty: the image is rewritten in place
    bool as_json = false;
};

// Has the service's psm_set give the image exactly `keys`. With an output the
// service rewrites a private copy, which then becomes the output: the image
// stays as it was.
void write_variables(service_session& session, const psm_write& w, const json& keys) {
    std::string why;
    const auto scratch = w.out.empty() ? std::nullopt : private_folder::create(&why);
    fs::path target = w.image;
    if (!w.out.empty()) {
        if (!scratch) fail(why);
        target = scratch->path() / "image.up";
        const auto content = read_regular_file(w.image, &why);
        if (!content) fail(w.image + ": " + why);
        if (!write_file_atomically(
                target,
                std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
                &why))
            fail("cannot copy " + w.image + ": " + why);
    }
    const json payload = ask(session, "psm_set", json{{"up_file_url", service_url_of(target)}, {"keys", keys}}, 30s);
    if (w.as_json) std::cout << serialize_message(payload) << std::endl;
    if (payload.value("error_code", 0) != 0)
        fail(w.image + ": " + payload.value("error_message", ""));
    if (w.out.empty()) return;
    const auto rewritten = read_regular_file(target, &why);
    if (!rewritten) fail(target.string() + ": " + why);
    if (!write_file_atomically(
            w.out,
            std::string_view(reinterpret_cast<const char*>(rewritten->data()), rewritten->size()),
            &why))
        fail("cannot write " + w.out + ": " + why);
}

void check_output(const psm_write& w) {
    require_up_file(w.image);
    if (w.out.empty()) return;
    if (const auto why = output_file_refusal(w.image, w.out)) fail(*why);
}

// NAME=HEX with an even number of hex digits (checked while the command line is parsed).
std::string assignment_problem(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return "expected NAME=HEX: " + text;
    if (!parse_hex(std::string_view(text).substr(equals + 1)))
        return "the value of " + text.substr(0, equals) +
               " is not hex with an even number of digits: " + text;
    return "";
}

// Each name once: a command line that names a variable twice says two things.
template <class Name>
void refuse_repeats(const std::vector<std::string>& items, Name name_of) {
    std::set<std::string> seen;
    for (const auto& item : items)
        if (!seen.insert(name_of(item)).second)
            throw CLI::ValidationError("variable " + name_of(item) + " named twice");
}

void run_psm_set(const psm_write& w, const std::vector<std::string>& assignments, bool merge) {
    check_output(w);
    service_session session;
    json keys = merge ? psm_keys(session, w.image) : json::object();
    for (const auto& assignment : assignments) {
        const auto equals = assignment.find('=');
        keys[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    write_variables(session, w, keys);
}

void run_psm_unset(const psm_write& w, const std::vector<std::string>& names) {
    check_output(w);
    service_session session;
    json keys = psm_keys(session, w.image);
    for (const auto& name : names)
        if (!keys.contains(name))
            fail(w.image + ": no variable " + escape_for_display(name) + "; nothing changed");
    for (const auto& name : names) keys.erase(name);
    write_variables(session, w, keys);
}

}  // namespace

void add_psm_commands(CLI::App& app) {
    auto* psm = app.add_subcommand("psm", "PSM variables of an image");
    psm->require_subcommand(1);
    {
        auto file = std::make_shared<std::string>();
        auto as_json = std::make_shared<bool>(false);
        auto* list = psm->add_subcommand("list",
                                         "List the PSM variables of an up file or package (name, "
                                         "value in hex, text where it is text)");
        list->add_option("FILE", *file, "up file or upex package")
            ->required()
            ->check(file_argument());
        list->add_flag("--json", *as_json, "machine-readable output");
        list->callback([file, as_json] { list_variables(*file, *as_json); });
    }
    {
        auto file = std::make_shared<std::string>();
        auto as_json = std::make_shared<bool>(false);
        auto* get = psm->add_subcommand(
            "get",
            "Print the variables through the burn service (name=hex, text where it is text)");
        get->add_option("FILE", *file, "up file")->required()->check(file_argument());
        get->add_flag("--json", *as_json, "machine-readable output");
        get->callback([=] { run_psm_get(*file, *as_json); });
    }
    const CLI::Validator assignment_check(assignment_problem, "NAME=HEX");
    {
        auto w = std::make_shared<psm_write>();
        auto assignments = std::make_shared<std::vector<std::string>>();
        auto merge = std::make_shared<bool>(false);
        auto* set = psm->add_subcommand(
            "set", "Replace the variables by NAME=HEX assignments (all others go unless --merge)");
        set->add_option("FILE", w->image, "up file")->required()->check(file_argument());
        set->add_option("NAME=HEX", *assignments, "the variables the image is to hold")
            ->required()
            ->check(assignment_check);
        set->add_option("-o,--out", w->out,
                        "write the result to this new file; FILE stays as it is")
            ->check(file_argument());
        set->add_flag("--merge", *merge, "keep the variables not named");
        set->add_flag("--json", w->as_json, "print the answer as JSON");
        set->callback([=] {
            refuse_repeats(*assignments,
                           [](const std::string& a) { return a.substr(0, a.find('=')); });
            run_psm_set(*w, *assignments, *merge);
        });
    }
    {
        auto w = std::make_shared<psm_write>();
        auto names = std::make_shared<std::vector<std::string>>();
        auto* unset =
            psm->add_subcommand("unset", "Remove the named variables and keep the others");
        unset->add_option("FILE", w->image, "up file")->required()->check(file_argument());
        unset->add_option("NAME", *names, "variables to remove")->required();
        unset
            ->add_option("-o,--out", w->out,
                         "write the result to this new file; FILE stays as it is")
            ->check(file_argument());
        unset->add_flag("--json", w->as_json, "print the answer as JSON");
        unset->callback([=] {
            refuse_repeats(*names, [](const std::string& n) { return n; });
            run_psm_unset(*w, *names);
        });
    }
}

}  // namespace corvane::cli
