// corvane-cli factory run: one whole production run without a line client
// program, through the in-process burn service in factory mode, or as the
// line client of a corvane-service (--connect ws://HOST:PORT). It installs
// the image from its address, checks the control board's port and the
// slots, starts the run, shows each slot's progress, answers each finished
// device with the verdict rule, and ends at the run's total finish with a
// summary per slot. It speaks only the protocol, as a line client does.

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/image_fetch.h"
#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "device_operation.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "serial_ports.h"
#include "slot_list.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct factory_options {
    std::string image;
    std::string control;
    std::string slots;
    std::string verdict = "pass-if-success";
    std::string connect;  // ws://HOST:PORT of a corvane-service; "" runs the service in this process
    double timeout = 1800;
    bool as_json = false;
};

// The slots a run may name: 0 to 31.
constexpr int run_slots = 32;

// Never returns an empty text: a code without a known meaning, such as 7, becomes "error 7".
std::string meaning(int code) {
    const std::string_view text = error_meaning(code);
    return text.empty() ? "error " + std::to_string(code) : std::string(text);
}

// The control board's port description: the one given, or the one of the
// port the given name leads to (serial_ports.h).
std::string control_description(session& session, const std::string& given) {
    const auto deadline = steady_clock::now() + 5s;
    json controls;
    // The port scan reports shortly after the service starts.
    while (steady_clock::now() < deadline) {
        controls = ask(session, "com_polling", json::object(), 10s)["controls"];
        if (controls.is_object() && !controls.empty()) break;
        std::this_thread::sleep_for(200ms);
    }
    const port_match match = find_port(controls, given);
    if (match.description) return *match.description;
    fail("no control port \"" + given + "\"; candidates:" + port_list_text(controls));
}

// Waits up to about 5 seconds for every wanted slot to show up, then goes on with those that did.
// If 0,1,2 are wanted and only 0 and 2 appear, the run uses 0 and 2 and notes that 1 is left out.
// The summary and the exit status then count only the slots returned here.
std::vector<int> usable_slots(session& session, const std::vector<int>& wanted) {
    const auto deadline = steady_clock::now() + 5s;
    std::vector<int> usable;
    while (true) {
        // Started afresh each round, so a slot that has disappeared since the last poll is not
        // kept.
        usable.clear();
        const json slots = ask(session, "slot_polling", json::object(), 10s)["slots"];
        if (slots.is_array())
            for (const auto& slot : slots)
                if (slot.is_number_integer()) usable.push_back(slot.get<int>());
        const bool all = std::all_of(wanted.begin(), wanted.end(), [&](int s) {
            return std::find(usable.begin(), usable.end(), s) != usable.end();
        });
        if (all || steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(200ms);
    }
    std::vector<int> run;
    // Goes through the wanted list rather than the reported one, so the result keeps the user's
    // order and leaves out slots nobody asked for.
    for (int slot : wanted) {
        if (std::find(usable.begin(), usable.end(), slot) != usable.end()) {
            run.push_back(slot);
        } else {
            note("corvane-cli: slot " + std::to_string(slot) + " has no burn port; left out");
        }
    }
    if (run.empty()) fail("none of the slots has a burn port");
    return run;
}

struct slot_outcome {
    json item = json::object();  // the final report's Item
    bool finished = false;
    bool verdict = false;
    bool asked = false;  // the verdict was sent
    bool answered = false;
    std::string not_erased;  // why a rejected device could not be erased
};

// A text member of an Item ("" when absent or not text).
std::string item_text(const json& item, const char* key) {
    if (!item.is_object()) return "";
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// The service's report that a rejected device could not be erased.
constexpr std::string_view not_erased_mark = "the rejected device was not erased: ";

// Reduces an item to a short state text and prints it only when it differs from the slot's last
// one, which `last` remembers between calls.
void print_progress(int slot, const json& item, std::map<int, std::string>& last) {
    std::string state;
    if (item.value("is_finish", false)) {
        const int code = item.value("error_code", 0);
        // Goes by the error code alone, not by is_success.
        state = code == 0 ? "done" : "failed: " + std::to_string(code) + " (" + meaning(code) + ")";
    } else if (item.value("power", json()) == json(true) && item.value("percent", 0) == 0) {
        // Reached only at 0 % with the power on. Comparing JSON values means a missing field, or
        // one of another type, simply counts as unequal.
        state = item.value("prepare", json()) == "Doing" ? "preparing" : "powered";
    } else {
        // Integer division rounds down to tens: 47 becomes 40, so a slot prints at most one line
        // per step while the value rises.
        state = std::to_string(item.value("percent", 0) / 10 * 10) + "%";
    }
    if (last[slot] == state) return;
    last[slot] = state;
    // Progress is not a result: standard error, as plain lines, unless asked otherwise.
    const auto& options = output_settings();
    // Tested after `last` has been updated, so the remembered state is kept whether or not
    // anything is shown.
    if (options.quiet || options.progress == progress_style::none) return;
    note("slot " + std::to_string(slot) + ": " + state);
}

int print_summary(const std::vector<int>& slots, const std::map<int, slot_outcome>& outcomes, bool as_json) {
    json rows = json::array();
    int passed = 0;
    for (int slot : slots) {
        auto it = outcomes.find(slot);
        const slot_outcome none;
        const slot_outcome& outcome = it == outcomes.end() ? none : it->second;
        const json& code_value = outcome.item.is_object() ? outcome.item.value("error_code", json()) : json();
        const int code = outcome.finished && code_value.is_number_integer() ? code_value.get<int>() : -1;
        const bool pass = outcome.finished && outcome.verdict && outcome.answered;
        if (pass) ++passed;
        json row{{"slot", slot},
                 {"bt_addr", item_text(outcome.item, "bt_addr_with_colon")},
                 {"device_id", item_text(outcome.item, "device_id")},
                 {"error_code", code},
                 {"meaning", outcome.finished ? meaning(code) : "no final report"},
                 {"verdict", outcome.answered ? (outcome.verdict ? "pass" : "fail") : "none"}};
        if (!outcome.not_erased.empty()) row["not_erased"] = outcome.not_erased;
        rows.push_back(std::move(row));
    }
    if (as_json) {
        std::cout << serialize_message(rows) << std::endl;
    } else {
        for (const auto& row : rows) {
            std::cout << "slot " << row["slot"].get<int>() << "  " << row["verdict"].get<std::string>() << "  "
                      << row["bt_addr"].get<std::string>() << "  " << row["device_id"].get<std::string>() << "  "
                      << row["error_code"].get<int>() << " (" << row["meaning"].get<std::string>() << ")";
            if (row.contains("not_erased"))
                std::cout << "  NOT ERASED (" << escape_for_display(row["not_erased"].get<std::string>()) << ")";
            std::cout << std::endl;
        }
        std::cout << passed << " of " << slots.size() << " slots passed" << std::endl;
    }
    return passed == static_cast<int>(slots.size()) ? exit_status::success : exit_status::failure;
}

void run_factory(const factory_options& options) {
    const slot_list parsed = parse_slot_list(options.slots, run_slots, "slots are 0 to 31");
    if (!parsed.problem.empty()) fail(parsed.problem, exit_status::usage);
    const std::vector<int>& wanted = parsed.slots;
    const bool pass_if_success = options.verdict == "pass-if-success";
    // SIGINT and SIGTERM end the command after its summary; the board keeps
    // the devices as they are.
    device_command command("fac", options.connect);
    cli::session& session = command.session();

    // The slot count first: the loader made for the new image numbers its slots by it.
    const int needed = *std::max_element(wanted.begin(), wanted.end()) + 1;
    const json settings = ask(session, "get_config", json::object(), 10s);
    const json count = settings.is_object() ? dict_read(settings, {"bron_slot", "current"}) : json();
    if (!count.is_number_integer() || count.get<int>() < needed) {
        const json answer = ask(session, "set_config", json{{"bron_slot", needed}}, 10s);
        if (answer.value("error_code", 0) != 0) fail("bron_slot cannot be set to " + std::to_string(needed));
    }
    const json installed = ask(session, "set_config", json{{"bron_up_file_url", options.image}}, 10min);
    if (const int code = installed.value("error_code", 0); code != 0)
        fail("image " + options.image + " not installed: " + std::to_string(code) + " (" + meaning(code) + ")");

    const std::string control = control_description(session, options.control);
    const std::vector<int> slots = usable_slots(session, wanted);
    session.send("start_bron", json{{"control_com", control}, {"slot_list", slots}, {"is_rebron", false}});

    std::map<int, slot_outcome> outcomes;
    std::map<int, std::string> shown;
    json total;
    const auto deadline = steady_clock::now() + milliseconds(static_cast<long long>(options.timeout * 1000));
    int signal = 0;
    // After a signal the service ends the run (exit): the slots' final
    // reports and the total finish still come, for this long.
    auto ending_deadline = steady_clock::time_point::max();
    while (total.is_null()) {
        if (signal == 0 && (signal = device_command::stop_signal()) != 0) {
            note("corvane-cli: interrupted; the run ends, its devices are left as they are");
            session.send("exit", json::object());
            ending_deadline = steady_clock::now() + 15s;
        }
        if (steady_clock::now() >= ending_deadline) {
            note("corvane-cli: the run did not end after the interruption");
            break;
        }
        if (steady_clock::now() >= deadline) {
            note("corvane-cli: timed out before the run's total finish");
            break;
        }
        auto response = session.next(200ms);
        if (!response) {
            // Everything that arrived before the connection ended has been read.
            if (const auto why = session.broken()) {
                note("corvane-cli: " + *why + " before the run's total finish");
                break;
            }
            continue;
        }
        const json& payload = (*response)["payload"];
        const std::string name = (*response)["response"];
        if (name == "finish_bron") {
            const int slot = payload.value("index", -1);
            if (outcomes.count(slot)) outcomes[slot].answered = true;
            continue;
        }
        if (name != "start_bron") continue;
        if (payload.value("total_finish", false)) {
            total = payload;
            break;
        }
        const json item = payload.is_object() ? payload.value("item", json()) : json();
        if (!item.is_object() || !item.value("index", json()).is_number_integer()) continue;
        const int slot = item["index"].get<int>();
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) continue;
        slot_outcome& outcome = outcomes[slot];
        if (outcome.answered && !outcome.verdict) {
            // After a reject: the device's erase failed.
            const std::string message = item_text(item, "error_message");
            if (message.starts_with(not_erased_mark)) {
                outcome.not_erased = message.substr(not_erased_mark.size());
                note("slot " + std::to_string(slot) + ": the rejected device was not erased (" +
                     escape_for_display(outcome.not_erased) + ")");
            }
            continue;
        }
        print_progress(slot, item, shown);
        if (!item.value("is_finish", false) || outcome.finished) continue;
        outcome.item = item;
        outcome.finished = true;
        // Once interrupted no verdict is given: the run is ending.
        if (signal != 0) continue;
        outcome.verdict = pass_if_success && item.value("is_success", false);
        session.send("finish_bron", json{{"index", slot}, {"is_success", outcome.verdict}});
        outcome.asked = true;
    }
    // Answers still on their way (a rejected device is erased first).
    const auto answers_deadline = steady_clock::now() + 5s;
    while (std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second.asked && !o.second.answered; }) &&
           steady_clock::now() < answers_deadline) {
        auto response = session.next(200ms);
        if (response && (*response)["response"] == "finish_bron") {
            const int slot = (*response)["payload"].value("index", -1);
            if (outcomes.count(slot)) outcomes[slot].answered = true;
        }
    }
    const int status = print_summary(slots, outcomes, options.as_json);
    // No total finish: timed out, or the connection ended.
    end_if_stopped(signal, total.is_null());
    if (const int code = total.value("error_code", 0); code != 0)
        fail("the run ended early: " + std::to_string(code) + " (" + meaning(code) + ")");
    if (status != exit_status::success) throw CLI::RuntimeError(status);
}

}  // namespace

void add_factory_commands(CLI::App& app) {
    auto* factory = app.add_subcommand("factory", "Production runs over UART with a control board");
    factory->require_subcommand(1);
    auto* run = factory->add_subcommand("run", "One whole production run: install the image, burn the slots, give verdicts");
    auto options = std::make_shared<factory_options>();
    // The factory service fetches its image itself, from http(s) only: a local
    // file would be refused later as "image to burn is missing".
    run->add_option("--image", options->image, "address of the image (http or https)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& url) -> std::string {
                if (is_fetchable_address(url)) return "";
                return "the factory image must be an http or https address, which the service "
                       "fetches (serve a local file over http, for example with "
                       "`python3 -m http.server`): " + escape_for_display(url);
            },
            "URL"));
    run->add_option("--control", options->control, "the control board's port (description or device name)")
        ->required();
    run->add_option("--slots", options->slots, "comma-separated slot list, such as 0,1,2")->required();
    run->add_option("--verdict", options->verdict, "pass-if-success (default) or fail-all")
        ->check(CLI::IsMember({"pass-if-success", "fail-all"}));
    run->add_option("--timeout", options->timeout, "seconds to wait for the run's end");
    run->add_flag("--json", options->as_json, "summary as JSON");
    run->add_option("--connect", options->connect,
                    "ws://HOST:PORT of a running corvane-service to use instead of a service in this process");
    run->callback([options] { run_factory(*options); });
}

}  // namespace corvane::cli
