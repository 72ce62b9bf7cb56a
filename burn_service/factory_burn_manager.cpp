#include "burn_service/factory_burn_manager.h"

#include <filesystem>

#include "corvane/burn_source.h"
#include "corvane/chip_profile.h"
#include "corvane/factory_devices_loader.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/burn_settings.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/setting_check.h"
#include "runtime/utility.h"

namespace corvane::factory {

burn_manager::burn_manager(send_function send_out, callback_function callback, std::string version,
                           image_fetch_limits fetch_limits)
    : manager_core(std::move(send_out),
                   {event_type::com_polling, event_type::slot_polling, event_type::start_bron,
                    event_type::start_bron_update},
                   json{{"slots", json::array()}}),
      version_(std::move(version)),
      fetch_limits_(fetch_limits),
      config_(fac_config()),
      callback_func_(std::move(callback)) {
    // Both stores are built at start, whichever mode is served.
    dev_config();
    rebuild_items();
    loader_ = std::make_shared<factory_devices_loader>(notifier_, config_);
    start_events();
}

burn_manager::~burn_manager() {
    // The run ends first: an eraser may be waiting for its device's final report.
    current_loader()->close();
    erasers_.join_all();
    {
        std::lock_guard lock(loader_mutex_);
        loader_.reset();
    }
    stop_events();
}

// Returns a counted copy: the caller's loader stays alive even if set_config() swaps in another
// one meanwhile.
std::shared_ptr<factory_devices_loader> burn_manager::current_loader() {
    std::lock_guard lock(loader_mutex_);
    return loader_;
}

void burn_manager::rebuild_items() {
    const int count = slot_count(config_.get_all());
    std::lock_guard lock(state_mutex_);
    items_.clear();
    for (int i = 0; i < count; ++i) items_.push_back(make_item(i));
}

void burn_manager::handle_event(notify_event& event) {
    const std::string& type = event.first;
    const json& payload = event.second;
    if (type == event_type::start_bron_update) {
        update_item(payload);
    } else {
        trace(type, payload);
        forward(event);
    }
}

// Runs rebuild the Items on the request thread: the merge takes the lock.
void burn_manager::update_item(const json& payload) {
    if (payload.contains("error_code")) trace(event_type::start_bron_update, payload);
    json index = payload.value("index", json());
    json item;
    {
        std::lock_guard lock(state_mutex_);
        for (auto& candidate : items_) {
            if (candidate["index"] == index) {
                merge_members(candidate, payload);
                item = candidate;
                break;
            }
        }
    }
    if (!item.is_null()) send(make_response("start_bron", json{{"item", item}}));
}

void burn_manager::request(const std::string& text, std::stop_token requester) {
    // Outside text: escaped and cut, one console line whatever it holds.
    console_line(get_time_stamp() + shortened_for_display(text));
    auto parsed = parse_request(text);
    if (!parsed) return;
    const std::string& request_name = parsed->name;
    json& payload = parsed->payload;

    if (request_name == "get_config") {
        send(make_response("get_config", config_.get_all()));
    } else if (request_name == "set_config") {
        set_config(std::move(payload), requester);
    } else if (request_name == "com_polling") {
        answer_com_polling();
    } else if (request_name == "slot_polling") {
        answer_slot_polling();
    } else if (request_name == "start_bron") {
        start_bron(payload);
    } else if (request_name == "finish_bron") {
        finish_bron(payload);
    } else if (request_name == "get_version") {
        // Queried again for every request.
        send(make_response("get_version", json{{"version", version_},
                                               {"client_identifier", client_identifier()}}));
    } else if (request_name == "exit") {
        // A run still going on ends first, so its client hears every slot's
        // final report and the total finish before the service stops.
        auto loader = current_loader();
        if (loader->running()) {
            loader->close();
            drain_events();
        }
        if (callback_func_) callback_func_("exit");
    }
}

// ---- set_config -------------------------------------------------------------------

void burn_manager::store(json payload) {
    // Compared and stored under the store's lock, so no allocation runs between.
    auto hold = config_.lock();
    json address = dict_read(payload, {"firmware_bt_addr"});
    if (address.is_string()) {
        // Compared as addresses and kept in one spelling: a base given in
        // lower case is the same base and keeps its counter.
        const std::string given = canonical_address(address.get<std::string>());
        const auto stored = address_base(config_.get_all());
        payload["firmware_bt_addr"] = given;
        if (!stored || canonical_address(*stored) != given)
            payload["firmware_bt_incr"] = 0;
    }
    config_.set_values(payload);
}

namespace {

// Why the fetched image cannot be burned, or null when it can: what every
// slot's job would refuse (an image cut short or with an unsound layout, a
// package without a valid restore.up), or an image for a chip this system
// cannot burn.
std::optional<std::string> unburnable(const std::shared_ptr<const bytes>& body) {
    std::string why;
    const auto source = factory_burn_source_of(body, &why);
    if (!source) return why;
    // The chip as the slots' jobs take it (a package's is tz4106).
    const std::string chip = get_up_chip_name_lower(*body);
    if (!chip_profile_of(chip))
        return "it names the chip \"" + escape_for_display(chip) + "\", which is neither tz4101 nor tz4106";
    return std::nullopt;
}

}  // namespace

void burn_manager::set_config(json payload, const std::stop_token& requester) {
    // As in developer mode: a value that does not fit its setting stores nothing.
    if (auto problem = unfitting_setting(config_.get_all(), payload)) {
        send(make_response("set_config", json{{"error_code", error_code::request_incomplete},
                                              {"error_message", *problem}}));
        return;
    }
    json url = dict_read(payload, {"bron_up_file_url"});
    if (url.is_null()) {
        store(std::move(payload));
        send(make_response("set_config"));
        return;
    }
    // An address is text; anything else changes nothing (and never reads as "" = delete the image).
    if (!url.is_string()) {
        send(make_response("set_config",
                           json{{"error_code", error_code::request_incomplete},
                                {"error_message", bad_setting_text("bron_up_file_url", shown_setting_value(url),
                                                                   "text: the image's address, or \"\"")}}));
        return;
    }
    const std::filesystem::path saved = layout::UP_FILE_SAVED_PATH();
    const std::string address = percent_decode(url.get<std::string>());
    if (address.empty()) {
        store(std::move(payload));
        std::error_code ec;
        std::filesystem::remove(saved, ec);
        if (ec) console_line("Error: cannot delete " + saved.string() + ": " + ec.message());
        send(make_response("set_config"));
        return;
    }
    auto failure = [&](const std::string& why) {
        console_line("Error: image " + escape_for_display(address) + " not installed: " + why);
        send(make_response("set_config", json{{"error_code", error_code::image_missing},
                                              {"error_message", code_info()}}));
    };
    // A client that has gone changes nothing: the next one may be burning
    // with the image installed now.
    auto abandoned = [&] {
        if (!requester.stop_requested()) return false;
        console_line("image " + escape_for_display(address) +
                     " not installed: the client that asked for it has gone; the installed image stays");
        return true;
    };
    image_fetch_result fetched = fetch_image(address, fetch_limits_, requester);
    if (abandoned()) return;
    if (!fetched.body) return failure(fetched.error);
    const auto content = std::make_shared<const bytes>(std::move(*fetched.body));
    const bytes& body = *content;
    if (const auto problem = unburnable(content)) {
        console_line("Error: image " + escape_for_display(address) + " not installed: " + *problem);
        send(make_response("set_config", json{{"error_code", error_code::invalid_up_file},
                                              {"error_message", "Invalid up file format!"}}));
        return;
    }
    if (abandoned()) return;
    // Written beside and renamed into place: a failed write keeps the previous image.
    std::string why;
    if (!write_file_atomically(
            saved, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
            &why)) {
        return failure("cannot write " + saved.string() + ": " + why);
    }
    store(std::move(payload));
    rebuild_items();
    // The new loader takes the usable-slot updates over before the old one ends.
    auto fresh = std::make_shared<factory_devices_loader>(notifier_, config_);
    std::shared_ptr<factory_devices_loader> old;
    {
        std::lock_guard lock(loader_mutex_);
        old = std::exchange(loader_, fresh);
    }
    // Its run ends here (erasers may hold it a while longer, but it drives
    // the board no more).
    old->close();
    old.reset();
    send(make_response("set_config"));
}

// ---- runs ---------------------------------------------------------------------------

void burn_manager::start_bron(const json& payload) {
    json control = dict_read(payload, {"control_com"});
    json slots = dict_read(payload, {"slot_list"});
    if (control.is_null() || slots.is_null()) {
        queue_event({event_type::start_bron, json{{"error_code", error_code::request_incomplete},
                                                  {"error_message", code_info()},
                                                  {"total_finish", true},
                                                  {"item", json::object()}}});
        return;
    }
    rebuild_items();
    // Only an explicit false starts with fresh jobs.
    const bool rebron = dict_read(payload, {"is_rebron"}) != json(false);
    // The run's jobs are made with the settings in force now.
    current_loader()->start(control.is_string() ? control.get<std::string>() : "", slots, rebron,
                            job_parameters_of(config_.get_all()));
}

void burn_manager::finish_bron(const json& payload) {
    json index_value = dict_read(payload, {"index"});
    // Only true passes: false, absent or anything else is a fail.
    const bool success = dict_read(payload, {"is_success"}) == json(true);
    auto answer = [&](int code, std::string message, bool verdict) {
        send(make_response("finish_bron", json{{"index", index_value},
                                               {"error_code", code},
                                               {"error_message", std::move(message)},
                                               {"is_success", verdict}}));
    };
    if (!index_value.is_number_integer()) {
        answer(error_code::request_incomplete, "finish_bron needs the slot's index", success);
        return;
    }
    const long long asked = index_value.get<long long>();
    if (asked < 0 || asked >= fixture_slot_count) {
        // No such slot: nothing is passed, erased or told to the board.
        answer(error_code::request_incomplete,
               "finish_bron: there is no slot " + std::to_string(asked) + " (slots are 0 to " +
                   std::to_string(fixture_slot_count - 1) + ")",
               success);
        return;
    }
    const int index = static_cast<int>(asked);
    auto loader = current_loader();
    // A verdict belongs to a device of the run: for any other slot's device
    // (burned in an earlier run, or never) nothing is recorded, erased or
    // told to the board.
    if (!loader->in_run(index)) {
        answer(error_code::request_incomplete,
               "finish_bron: slot " + std::to_string(index) + " is not in this run", success);
        return;
    }
    if (success) {
        // A device that has not finished is not passed: the board would move
        // on (and power it off) while it burns.
        if (!loader->final_reported(index)) {
            console_line("slot " + std::to_string(index) + ": pass refused, the device has not finished");
            answer(error_code::verdict_too_early,
                   "slot " + std::to_string(index) +
                       " has not sent its final report; a pass is taken only after it",
                   true);
            return;
        }
        if (auto job = loader->job(index)) job->record_verdict(true);
        loader->finish(index);
        answer(0, code_info(), true);
        return;
    }
    // The answer goes out before the erase begins, so it always comes first.
    answer(error_code::client_reported_failure, code_info(), false);
    // The board hears of the slot only once the device is erased (or its
    // erase has failed and been reported).
    erasers_.start([loader, index] {
        loader->reject(index);
        loader->finish(index);
    });
}

}  // namespace corvane::factory
