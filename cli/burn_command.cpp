// corvane-cli burn: an image into attached devices in parallel, through the
// in-process burn service: the image and the devices checked first (chip,
// truncation, the slots), --dry-run showing what would be burned, progress
// per device and one summary line per device.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "burn_plan.h"
#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "device_operation.h"
#include "image/burn_fit.h"
#include "image_source.h"
#include "records/records_backend.h"
#include "records_commands.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

struct burn_options {
    std::string image;
    device_choice devices;
    int wait_devices = 0;
    double wait = 3;
    double timeout = 600;
    bool as_json = false;
    bool json_progress = false;
    bool force = false;
    bool retry_failed = false;
    bool dry_run = false;
};

// Refuses (unless `force`) to burn an image made for one chip into devices of
// another: the burn would succeed and leave a device that does not start.
void check_chips(const std::string& image, const image_source& source,
                 const std::vector<target_device>& targets, const device_list& devices,
                 bool force) {
    std::vector<device_chip> chips;
    for (const auto& target : targets) {
        const int slot = devices.slot_of(target.volume);
        if (slot < 0) continue;
        chips.push_back({target.volume, devices.devices()[static_cast<size_t>(slot)].chip});
    }
    const auto what = chip_misfit(image, source.chip_name, chips);
    if (!what) return;
    if (!force) fail(*what + "; --force burns it all the same");
    note("corvane-cli: " + *what + " (--force)");
}

// Refuses (unless `force`) an image shorter than its header says: it would
// burn "successfully" and leave the end of the flash as it was.
void check_truncation(const std::string& image, const image_source& source, bool force) {
    const auto truncated = truncation_problem(image, source);
    if (!truncated) return;
    if (!force) fail(*truncated + "; --force burns it all the same");
    note("corvane-cli: " + *truncated + " (--force)");
}

// The image a burn would burn, read as the command sees it; the reason why not
// is on standard error already.
image_source burnable_image(const std::string& image) {
    auto source = load_image_source(image);
    if (!source) fail(image + ": not an image that can be burned");
    return std::move(*source);
}

// The check set_config makes before it stores an image path, made here
// without storing it: an up file (a package is not taken there).
void check_storable(const std::string& path, const image_source& source) {
    if (source.from_package) fail(path + ": Invalid up file format!");
}

// The image the service burns: bron_up_file_url as the loader reads it.
std::string burn_image_path(session& session) {
    const json url = service_settings(session).value("bron_up_file_url", json());
    return percent_decode(url.is_string() ? url.get<std::string>() : "");
}

// Keeps the targets whose last burn of the image failed (the notes go to
// standard error: standard output holds results alone).
std::vector<target_device> only_failed(std::vector<target_device> targets,
                                       const std::string& image) {
    const auto failed = devices_whose_last_burn_failed(image);
    std::erase_if(targets, [&](const target_device& t) { return !failed.count(t.volume); });
    if (targets.empty()) {
        note("corvane-cli: no attached device whose last burn of " + escape_for_display(image) +
             " failed");
        if (!failed.empty())
            note("corvane-cli: " + std::to_string(failed.size()) +
                 " device(s) with a failed last burn are not attached");
    }
    return targets;
}

// What a burn would do, printed instead of doing it: the image, the devices,
// the addresses and device ids the devices would be given (from the stored
// counter, which is neither advanced nor saved). Ends like the burn would
// start: a setting the burn could not use is a failure.
void print_dry_run(const std::string& image, const image_source& source,
                   const std::vector<target_device>& targets, const device_list& devices,
                   const json& settings, bool as_json) {
    const records_location records = locate_records(layout::data_dir());
    const burn_plan plan =
        plan_burn(settings, targets.size(), records.what == records_location::postgresql);
    const auto chip_of = [&](const target_device& target) { return devices.chip_of(target.volume); };
    if (as_json) {
        json rows = json::array();
        for (const auto& target : targets)
            rows.push_back(
                json{{"slot", target.slot}, {"volume", target.volume}, {"chip", chip_of(target)}});
        json addresses = json::array();
        for (const auto& identity : plan.identities)
            addresses.push_back(json{{"counter", identity.counter},
                                     {"bt_addr", identity.bt_addr},
                                     {"device_id", identity.device_id}});
        print_line(json{{"dry_run", true},
                        {"image", image},
                        {"chip_name", source.chip_name},
                        {"is_package", source.from_package},
                        {"erases", plan.erases},
                        {"allocates", plan.allocates},
                        {"from_line_lease", plan.from_line_lease},
                        {"addresses", addresses},
                        {"devices", rows},
                        {"problems", plan.problems},
                        {"warnings", plan.warnings}});
    } else {
        std::cout << "dry run: nothing burned, no setting changed" << std::endl;
        std::cout << "image " << escape_for_display(image) << " ("
                  << escape_for_display(source.chip_name)
                  << (source.from_package ? ", package" : "") << ")" << std::endl;
        for (const auto& target : targets) {
            const std::string chip = chip_of(target);
            std::cout << "slot " << target.slot << "  " << target.volume << "  "
                      << (chip.empty() ? "unknown" : chip) << std::endl;
        }
        if (plan.erases) {
            std::cout << "erase_only is on: the devices would be erased, not burned" << std::endl;
        } else if (!plan.allocates) {
            std::cout
                << "no addresses given: rf_check is off, each device keeps the identity it has"
                << std::endl;
        } else if (plan.from_line_lease) {
            const json base = dict_read(settings, {"firmware_bt_addr"});
            std::cout << "addresses from this station's lease of the line's base "
                      << escape_for_display(base.is_string() ? base.get<std::string>() : "")
                      << " on " << escape_for_display(records.shown())
                      << ": the next free ones of the line, known only when each device takes one"
                      << std::endl;
        } else if (!plan.identities.empty()) {
            std::cout << "addresses " << plan.identities.front().bt_addr << " to "
                      << plan.identities.back().bt_addr << " (counter "
                      << plan.identities.front().counter << " to " << plan.identities.back().counter
                      << ", in the order the devices reach the allocation)" << std::endl;
            for (const auto& identity : plan.identities)
                std::cout << identity.bt_addr << "  " << identity.device_id << std::endl;
        }
    }
    for (const auto& warning : plan.warnings) note("corvane-cli: warning: " + warning);
    for (const auto& problem : plan.problems) note("corvane-cli: " + problem);
    if (!plan.problems.empty()) throw CLI::RuntimeError(exit_status::failure);
}

int print_summary(const std::vector<target_device>& targets,
                  const std::map<std::string, json>& finals, bool as_json) {
    int failed = 0;
    json rows = json::array();
    for (const auto& target : targets) {
        auto it = finals.find(target.volume);
        json item = it == finals.end() ? json::object() : it->second;
        bool finished = it != finals.end();
        int code = finished ? item.value("error_code", 0) : -1;
        bool ok = finished && item.value("is_success", false);
        if (!ok) ++failed;
        std::string meaning = !finished    ? "no final report"
                              : code == -1 ? item.value("error_message", "")
                                           : std::string(error_meaning(code));
        json row = {{"slot", target.slot},
                    {"volume", target.volume},
                    {"bt_addr", item.value("bt_addr_with_colon", "")},
                    {"device_id", item.value("device_id", "")},
                    {"error_code", code},
                    {"meaning", meaning},
                    {"success", ok}};
        rows.push_back(row);
    }
    if (as_json) {
        print_line(rows);
    } else {
        for (const auto& row : rows) {
            std::cout << "slot " << row["slot"].get<int>() << "  "
                      << row["volume"].get<std::string>() << "  "
                      << row["bt_addr"].get<std::string>() << "  "
                      << row["device_id"].get<std::string>() << "  " << row["error_code"].get<int>()
                      << " (" << row["meaning"].get<std::string>() << ")" << std::endl;
        }
        std::cout << (targets.size() - static_cast<size_t>(failed)) << " of " << targets.size()
                  << " slots burned" << std::endl;
    }
    return failed == 0 ? exit_status::success : exit_status::failure;
}

void run_burn(const burn_options& options) {
    device_command command;
    session& session = command.session();
    const json settings = service_settings(session);
    const int slots = slot_count(settings);
    // A named image is checked before it is stored; the stored one once the
    // devices are chosen (bad usage is told first). Either before any device
    // is touched.
    std::optional<image_source> source;
    if (!options.image.empty()) {
        source = burnable_image(options.image);
        check_truncation(options.image, *source, options.force);
        if (options.dry_run) {
            check_storable(std::filesystem::absolute(options.image).string(), *source);
        } else {
            const json answer = ask(session, "set_config", json{{"bron_up_file_url", service_url_of(options.image)}});
            if (answer.value("error_code", 0) != 0) fail(options.image + ": " + answer.value("error_message", ""));
        }
    }
    auto [devices, targets] =
        choose_devices(session, options.devices, slots,
                       static_cast<size_t>(std::max(0, options.wait_devices)), to_ms(options.wait));
    std::string image = options.image;
    if (image.empty()) {
        const json stored = dict_read(settings, {"bron_up_file_url"});
        image = percent_decode(stored.is_string() ? stored.get<std::string>() : "");
        if (image.empty()) fail("no image stored: name one with --image FILE");
        note(std::string("corvane-cli: ") + (options.dry_run ? "checking" : "burning") +
             " the stored image " + escape_for_display(image));
        source = burnable_image(image);
        check_truncation(image, *source, options.force);
    }
    if (targets.empty()) fail("no devices to burn");
    if (options.retry_failed) {
        targets =
            only_failed(std::move(targets),
                        options.dry_run && !options.image.empty()
                            ? std::filesystem::absolute(options.image).string()
                            : burn_image_path(session));
        if (targets.empty()) return;
    }
    check_chips(image, *source, targets, devices, options.force);
    if (options.dry_run)
        return print_dry_run(image, *source, targets, devices, settings,
                             options.as_json || options.json_progress);

    json slot_list = json::array();
    for (const auto& target : targets) slot_list.push_back(target.slot);
    json request{{"slot_list", slot_list}, {"is_upload", false}};
    // The service checks each device again; --force said yes to what it would refuse.
    if (options.force) request["force"] = true;
    session.send("start_bron", request);
    const follow_result followed =
        follow_until_finished(session, targets, devices, to_ms(options.timeout), options.json_progress);
    int status = print_summary(targets, followed.finals, options.as_json || options.json_progress);
    end_if_stopped(followed);
    if (status != exit_status::success) throw CLI::RuntimeError(status);
}

}  // namespace

void add_burn_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("burn", "Burn an image into attached devices in parallel");
    auto options = std::make_shared<burn_options>();
    cmd->add_option("--image", options->image,
                    "image (.up or .upex) to store and burn (default: the stored one)")
        ->check(file_argument());
    auto* slots = cmd->add_option("--slots", options->devices.slots,
                                  "all, or a comma-separated slot list (named slots start as soon as they are present)");
    cmd->add_option("--device", options->devices.volumes, "the device with this volume (repeatable)")
        ->excludes(slots);
    cmd->add_option("--wait-devices", options->wait_devices,
                    "wait until this many devices are attached");
    cmd->add_option("--wait", options->wait,
                    "seconds of quiet discovery that end the wait for devices");
    cmd->add_option("--timeout", options->timeout, "seconds to wait for the burns");
    cmd->add_flag("--json", options->as_json, "summary as JSON on standard output");
    cmd->add_flag(
        "--force", options->force,
        "burn even a truncated image, or into devices of another chip than the image's");
    cmd->add_flag("--dry-run", options->dry_run,
                  "check the image, the devices and the settings and show what would be "
                  "burned; burn nothing");
    cmd->add_flag("--json-progress", options->json_progress,
                  "progress as JSON lines on standard output, before the JSON summary");
    cmd->add_flag("--retry-failed", options->retry_failed,
                  "burn only the devices whose last burn of this image failed");
    cmd->callback([=] { run_burn(*options); });
}

}  // namespace corvane::cli
