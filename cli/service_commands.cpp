// Subcommands that talk to the in-process burn service one request or one
// device at a time: request, devices, read, erase (burn is in
// burn_command.cpp, psm get/set/unset in psm_commands.cpp, config in
// config_commands.cpp).

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "device_operation.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "service_session.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// ---- request ------------------------------------------------------------------

void run_request(const std::vector<std::string>& texts, double idle, const std::string& until) {
    // All texts are parsed before the session is opened, so one bad text refuses the command
    // before any request is sent.
    std::vector<json> requests;
    for (const auto& text : texts) {
        // The last argument turns exceptions off: text that is not JSON comes back as a discarded
        // value, tested on the next line.
        json request = json::parse(text, nullptr, false);
        if (request.is_discarded()) fail("not JSON: " + text, exit_status::usage);
        requests.push_back(std::move(request));
    }
    service_session session;
    for (const auto& request : requests) session.send(request);
    // The idle time counts from one response to the next, not for the whole command. With 2 s and
    // a response each second the loop goes on, and it ends at the first gap of 2 s.
    while (auto response = session.next(to_ms(idle))) {
        print_line(*response);
        // The response waited for is printed before the command ends with success. Without a name
        // to wait for, running idle is the normal end.
        if (!until.empty() && (*response)["response"] == until) return;
    }
    // A response that was waited for and never came is a failure.
    if (!until.empty())
        fail("no \"" + until + "\" response (nothing more came for " + format_seconds(idle) + " s)");
}

// ---- devices ------------------------------------------------------------------

void run_devices(double wait, bool as_json) {
    service_session session;
    const auto found = discover(session, nullptr, true, to_ms(wait), to_ms(wait * 4));
    const auto& devices = found.list.devices();
    if (!found.quiet)
        note("corvane-cli: devices were still arriving or leaving after " + format_seconds(wait * 4) +
             " s: the list may be incomplete");
    // The two outputs differ for a device without a known chip: JSON carries an empty string, the
    // text form prints "unknown". With nothing attached the JSON is an empty array, so a reader
    // can parse it in either case.
    if (as_json) {
        json list = json::array();
        for (size_t slot = 0; slot < devices.size(); ++slot)
            list.push_back(json{
                {"slot", slot}, {"volume", devices[slot].volume}, {"chip", devices[slot].chip}});
        print_line(list);
        return;
    }
    if (devices.empty()) std::cout << "no devices attached" << std::endl;
    for (size_t slot = 0; slot < devices.size(); ++slot)
        std::cout << slot << "  " << devices[slot].volume << "  "
                  << (devices[slot].chip.empty() ? "unknown" : devices[slot].chip) << std::endl;
}

// ---- read, erase ----------------------------------------------------------------

void run_read(const one_device& which, const std::string& output) {
    device_command command;
    const auto [target, item] = run_on_one_device(command.session(), which, "read-back", [](session& session, int slot) {
        session.send("start_bron", json{{"slot_list", {slot}}, {"is_upload", true}});
    });
    if (!item.value("is_success", false)) fail(item.value("error_message", "read-back failed"));
    const auto read_back = layout::data_dir() / ("upload" + std::to_string(target.slot) + ".up");
    if (output.empty()) {
        std::cout << read_back.string() << std::endl;
        return;
    }
    std::string why;
    const auto content = read_regular_file(read_back, &why);
    if (!content) fail(read_back.string() + ": " + why);
    if (!write_file_atomically(output,
                               std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
                               &why))
        fail("cannot write " + output + ": " + why);
    std::cout << output << std::endl;
}

void run_erase(const one_device& which) {
    device_command command;
    const auto [target, item] = run_on_one_device(command.session(), which, "erase", [](session& session, int slot) {
        // The protocol erases through a burn request while erase_only is on. The
        // setting goes back right behind the request: requests are handled one
        // after another, and the burn request reads it while it is handled.
        const json before = dict_read(service_settings(session), {"erase_only", "current"});
        session.send("set_config", json{{"erase_only", true}});
        session.send("start_bron", json{{"slot_list", {slot}}, {"is_upload", false}});
        session.send("set_config", json{{"erase_only", before.is_boolean() ? before : json(false)}});
    });
    if (!item.value("is_success", false))
        fail("erase failed: " + std::to_string(item.value("error_code", 0)) + " (" +
             std::string(error_meaning(item.value("error_code", 0))) + ")");
}

}  // namespace

void add_service_commands(CLI::App& app) {
    {
        auto* cmd =
            app.add_subcommand("request", "Send protocol requests and print every response");
        auto texts = std::make_shared<std::vector<std::string>>();
        auto idle = std::make_shared<double>(2.0);
        auto until = std::make_shared<std::string>();
        cmd->add_option("json", *texts, "request texts (JSON)")->required();
        cmd->add_option("--idle", *idle, "stop after this many seconds without a response");
        cmd->add_option("--until", *until, "stop once a response of this name arrived");
        cmd->callback([=] { run_request(*texts, *idle, *until); });
    }
    {
        auto* cmd = app.add_subcommand("devices", "List attached devices (slot, volume, chip)");
        auto wait = std::make_shared<double>(3.0);
        auto as_json = std::make_shared<bool>(false);
        cmd->add_option("--wait", *wait, "seconds of quiet discovery before listing");
        cmd->add_flag("--json", *as_json, "machine-readable output");
        cmd->callback([=] { run_devices(*wait, *as_json); });
    }
    add_burn_command(app);  // listed between devices and read
    // read and erase name one device: SLOT or --device VOLUME.
    const auto add_one_device = [](CLI::App* cmd, const std::shared_ptr<one_device>& which,
                                   std::shared_ptr<int> slot) {
        auto* slot_option = cmd->add_option("slot", *slot, "slot index");
        cmd->add_option("--device", which->volume, "the device with this volume")
            ->excludes(slot_option);
        return slot_option;
    };
    {
        auto* cmd = app.add_subcommand(
            "read", "Read a device's flash back into upload<SLOT>.up, or into FILE");
        auto which = std::make_shared<one_device>();
        auto slot = std::make_shared<int>(0);
        auto output = std::make_shared<std::string>();
        which->timeout = 900;
        auto* slot_option = add_one_device(cmd, which, slot);
        cmd->add_option("-o,--output", *output, "write the image read back to this file")
            ->check(file_argument());
        cmd->add_option("--timeout", which->timeout, "seconds to wait");
        cmd->callback([=] {
            if (slot_option->count() > 0) which->slot = *slot;
            run_read(*which, *output);
        });
    }
    {
        auto* cmd = app.add_subcommand("erase", "Erase a device's whole flash");
        auto which = std::make_shared<one_device>();
        auto slot = std::make_shared<int>(0);
        which->timeout = 120;
        auto* slot_option = add_one_device(cmd, which, slot);
        cmd->add_option("--timeout", which->timeout, "seconds to wait");
        cmd->callback([=] {
            if (slot_option->count() > 0) which->slot = *slot;
            run_erase(*which);
        });
    }
}

}  // namespace corvane::cli
