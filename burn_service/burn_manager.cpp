/*
 * Serves a client that controls burning of devices, a serial channel and the PSM variables of
 * image files. A request arrives as text, is dispatched by name in request(), and is either
 * answered at once with send() or started on the device loader or serial channel. Results of
 * started work come back later as events, which handle_event() turns into messages for the client.
 * The event handlers keep one Item per slot and an ordered list of attached volumes, whose
 * positions are the slot numbers. Settings are shared between both sides, so a burn takes its own
 * copy of them when it starts.
 */
#include "burn_service/burn_manager.h"

#include <algorithm>
#include <filesystem>

#include "corvane/engineer_devices_loader.h"
#include "corvane/mass_storage_dll_loader.h"
#include "corvane/port_poller.h"
#include "corvane/serial_channel.h"
#include "image/fingerprint.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/burn_settings.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/setting_check.h"
#include "runtime/utility.h"

namespace corvane {

// The event types listed here are the ones handle_event tells apart or forwards. The order in the
// body matters: Items, loader, poller and channel are all in place before start_events lets the
// first event in.
burn_manager::burn_manager(send_function send_out, callback_function callback, std::string version,
                           file_chooser choose_file, bool auto_burn)
    : manager_core(std::move(send_out),
                   {event_type::com_polling, event_type::slot_polling, event_type::start_bron,
                    event_type::start_serial, event_type::start_bron_update},
                   json::object()),
      version_(std::move(version)),
      client_identifier_(client_identifier()),
      config_(dev_config()),
      callback_func_(std::move(callback)),
      choose_file_(std::move(choose_file)) {
    // Both stores are built at start, whichever mode is served.
    fac_config();
    // The number of Items is settled here: follow_slots appends one for each it removes, so a slot
    // count changed later does not resize the list.
    const int count = slot_count(config_.get_all());
    for (int i = 0; i < count; ++i) items_.push_back(make_item(i));

    // The engine does not run without its device bridge: device requests are
    // answered with the reason instead of a silent "no devices".
    const auto& bridge = mass_storage_dll_loader::instance();
    if (bridge.loaded()) {
        // loader_ stays null when the bridge is not loaded. That null is the sign the request
        // handlers test before they touch a device, so a new use of loader_ needs the same test.
        loader_ = std::make_unique<engineer_devices_loader>(notifier_, config_, bridge, auto_burn);
    } else {
        bridge_error_ = "the mass-storage bridge " + layout::MASS_STORAGE_DLL_PATH().string() +
                        " cannot be loaded: " + bridge.error();
        console_line("Error: " + bridge_error_);
    }
    poller_ = std::make_unique<PortPoller>(notifier_);
    // The channel is built from *poller_, so the poller has to exist first.
    serial_ = std::make_unique<SerialChannel>(notifier_, *poller_);
    start_events();
}

burn_manager::~burn_manager() {
    // Events end before anything else is taken down, because handle_event works on members of this
    // object.
    stop_events();
    if (serial_) serial_->stop();
    // Members are destroyed in reverse order: channel, poller, loader.
}

// Burn updates are not passed on as they come: they are merged into the slot's Item and the whole
// Item is sent. Serial events are wrapped as a start_serial response, and the rest are forwarded
// unchanged.
void burn_manager::handle_event(notify_event& event) {
    const std::string& type = event.first;
    const json& payload = event.second;
    if (type == event_type::start_bron_update) {
        update_item(payload);
    } else if (type == event_type::start_serial) {
        send(make_response("start_serial", payload));
    } else {
        // The Items move up before the client hears of the change, so an update sent after this
        // event already carries the new slot numbers.
        if (type == event_type::slot_polling) follow_slots(payload);
        forward(event);
    }
}

// Works on the event thread alone: the request thread never reads the Items.
void burn_manager::update_item(const json& payload) {
    if (payload.contains("error_code")) trace(event_type::start_bron_update, payload);
    // A payload without an index compares as null, which equals no integer index, so such an
    // update is dropped without an answer.
    json index = payload.value("index", json());
    for (auto& item : items_) {
        if (item["index"] == index) {
            // Another device in this slot (an earlier one left and the
            // slots moved up) starts from a fresh Item, so nothing of the
            // earlier device's results is shown as its own.
            if (payload.contains("volume") && item.value("volume", json()) != payload["volume"])
                item = make_item(index.get<int>());
            // Merging comes after the possible reset, so the new volume lands in the fresh Item.
            // An Item that has no volume yet also counts as different and is reset by the first
            // update that names one.
            merge_members(item, payload);
            send(make_response("start_bron", json{{"item", item}}));
            return;
        }
    }
}

// Keeps attached_ in order of arrival and items_ in step with it. Example with four Items and
// volumes E, F, G attached: when F leaves, Item 1 is removed, Items 2 and 3 become 1 and 2, and a
// fresh Item 3 is appended, so G now owns slot 1.
void burn_manager::follow_slots(const json& payload) {
    const json volume = payload.value("slot", json());
    if (!volume.is_string() || volume.get_ref<const std::string&>().empty()) return;
    auto it = std::find(attached_.begin(), attached_.end(), volume.get<std::string>());
    if (payload.value("slot_on", false)) {
        // A volume reported twice keeps its first position; a second entry would shift the slot of
        // every later device.
        if (it == attached_.end()) attached_.push_back(volume.get<std::string>());
        return;
    }
    if (it == attached_.end()) return;
    const auto slot = static_cast<size_t>(it - attached_.begin());
    attached_.erase(it);
    // More devices can be attached than there are Items. One beyond the last Item leaves only
    // attached_, and no Item has to move.
    if (slot >= items_.size()) return;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(slot));
    for (size_t i = slot; i < items_.size(); ++i) items_[i]["index"] = static_cast<int>(i);
    // After the erase the size is one less than before, which is exactly the free last index.
    items_.push_back(make_item(static_cast<int>(items_.size())));
}

// Text that does not parse and names not listed here are dropped without any answer.
void burn_manager::request(const std::string& text, std::stop_token) {
    auto parsed = parse_request(text);
    if (!parsed) return;
    const std::string& request_name = parsed->name;
    json& payload = parsed->payload;

    if (request_name == "get_config") {
        send(make_response("get_config", config_.get_all()));
    } else if (request_name == "set_config") {
        set_config(payload);
    } else if (request_name == "com_polling") {
        answer_com_polling();
    } else if (request_name == "slot_polling") {
        if (!loader_) {
            send(make_response("slot_polling", bridge_failure()));
            return;
        }
        answer_slot_polling();
    } else if (request_name == "start_bron") {
        start_bron(payload);
    } else if (request_name == "stop_bron") {
        stop_bron(payload);
    } else if (request_name == "get_version") {
        send(make_response("get_version",
                           json{{"version", version_},
                                {"client_identifier", client_identifier_},
                                {"version_description", program_version_description}}));
    } else if (request_name == "exit") {
        if (callback_func_) callback_func_("exit");
    } else if (request_name == "start_serial") {
        start_serial(payload);
    } else if (request_name == "psm_get") {
        psm_get(payload);
    } else if (request_name == "psm_set") {
        psm_set(payload);
    } else if (request_name == "select_file") {
        select_file();
    }
}

json burn_manager::bridge_failure() const {
    return json{{"error_code", error_code::bridge_missing}, {"error_message", bridge_error_}};
}

// Without an image URL the settings are simply stored. With one, the file must first prove to be a
// valid image; otherwise none of the payload's settings are stored, not even the unrelated ones.
void burn_manager::set_config(const json& payload) {
    // A value that does not fit its setting is refused before anything is
    // stored: the next burn would read it (a slot count of 100, an address
    // that is no address).
    if (auto problem = unfitting_setting(config_.get_all(), payload)) {
        send(make_response("set_config", json{{"error_code", error_code::request_incomplete},
                                              {"error_message", *problem}}));
        return;
    }
    json url = dict_read(payload, {"bron_up_file_url"});
    if (url.is_null()) {
        config_.set_values(payload);
        send(make_response("set_config"));
        return;
    }
    // A URL that is not text becomes an empty path, leaves content unset and so ends in the same
    // refusal as an unreadable file.
    std::string path = percent_decode(url.is_string() ? url.get<std::string>() : "");
    std::optional<bytes> content;
    if (!path.empty()) content = get_file_data(path);
    if (!content || !is_up_file(*content)) {
        send(make_response("set_config", json{{"error_code", error_code::invalid_up_file},
                                              {"error_message", "Invalid up file format!"}}));
        return;
    }
    std::string fingerprint;
    {
        // Held over both steps so that the fingerprint belongs to the settings just stored, and
        // released before the answer is sent.
        auto lock = config_.lock();
        config_.set_values(payload);
        fingerprint = acquire_up_file_md5(image_path(config_.get_all()));
    }
    send(make_response("set_config", json{{"up_file_md5", fingerprint}}));
}

// Only refusals are answered here. Once operations are started, their progress returns as
// start_bron_update events, which update_item sends out under the name start_bron.
void burn_manager::start_bron(const json& payload) {
    json slots = dict_read(payload, {"slot_list"});
    if (!slots.is_array()) {
        send(make_response("start_bron", json{{"error_code", error_code::request_incomplete},
                                              {"error_message", code_info()},
                                              {"total_finish", true},
                                              {"item", json::object()}}));
        return;
    }
    if (!loader_) {
        json answer = bridge_failure();
        answer["total_finish"] = true;
        answer["item"] = json::object();
        send(make_response("start_bron", answer));
        return;
    }
    // Only a JSON true counts: 1 or the text "true" means a download, and likewise leaves force
    // off.
    bool is_upload = dict_read(payload, {"is_upload"}) == json(true);
    // The client's yes to an image the job would refuse for its chip or length.
    bool force = dict_read(payload, {"force"}) == json(true);
    // What the operations use, taken once as they start: a setting changed
    // while they run changes none of them.
    const job_parameters parameters = job_parameters_of(config_.get_all());
    for (const auto& slot : slots) {
        // An entry that is no integer is skipped without stopping the others: [0, "1", 2] starts
        // slots 0 and 2.
        if (!slot.is_number_integer()) continue;
        int index = slot.get<int>();
        if (is_upload) {
            // The slot number in the name keeps uploads running side by side apart: slot 3 writes
            // upload3.up.
            auto file = layout::data_dir() / ("upload" + std::to_string(index) + ".up");
            loader_->upload(index, file.string(), parameters);
        } else {
            loader_->download(index, parameters, force);
        }
    }
}

// Asks the operations of the listed slots (all without a list) to stop; each
// answers with its final report, error code cancelled.
void burn_manager::stop_bron(const json& payload) {
    if (!loader_) return;
    json slots = dict_read(payload, {"slot_list"});
    // A missing list and an empty one differ: the first stops everything, the second stops
    // nothing.
    if (!slots.is_array()) {
        loader_->stop_all();
        return;
    }
    for (const auto& slot : slots)
        if (slot.is_number_integer()) loader_->stop(slot.get<int>());
}

// Only "check" is answered directly. What the channel reports after the other actions reaches the
// client through start_serial events.
void burn_manager::start_serial(const json& payload) {
    json action = dict_read(payload, {"action"});
    if (action == "open") {
        // A second open is ignored, so the configuration of a running channel is not replaced
        // under it.
        if (serial_->opened()) return;
        json description = dict_read(payload, {"com_description"});
        // An unusable rate is 0, which no port accepts: the open fails with "close".
        const auto rate = uart_bit_rate(config_.get_all());
        serial_->setConfig(description.is_string() ? description.get<std::string>() : "",
                           rate ? static_cast<std::uint32_t>(*rate) : 0, 'N', 1);
        serial_->start();
    } else if (action == "close") {
        if (serial_->opened()) serial_->stop();
    } else if (action == "send") {
        json data = dict_read(payload, {"com_data"});
        if (data.is_string()) serial_->send(data.get<std::string>());
    } else if (action == "check") {
        send(make_response("start_serial",
                           json{{"com_status", serial_->opened() ? "open" : "close"}}));
    }
}

// The file named by a request's up_file_url when it holds a valid image.
static std::optional<std::pair<std::string, bytes>> requested_image(const json& payload) {
    // A missing or empty URL, an unreadable file and a file that is no image all give nullopt, so
    // callers report them alike. The decoded path is returned with the content because psm_set
    // writes back to it.
    json url = dict_read(payload, {"up_file_url"});
    std::string path = percent_decode(url.is_string() ? url.get<std::string>() : "");
    if (path.empty()) return std::nullopt;
    auto content = get_file_data(path);
    if (!content || !is_up_file(*content)) return std::nullopt;
    return std::make_pair(path, std::move(*content));
}

static json url_error() {
    return json{{"error_code", error_code::request_incomplete}, {"error_message", "url error!"}};
}

void burn_manager::psm_get(const json& payload) {
    auto image = requested_image(payload);
    if (!image) {
        send(make_response("psm_get", url_error()));
        return;
    }
    auto bridge = psm_dll::create(0, image->second, {});
    if (!bridge) {
        send(make_response("psm_get",
                           json{{"error_code", error_code::psm_get_failed},
                                {"error_message", "the PSM library rejected the PSM area"}}));
        return;
    }
    json keys = json::object();
    for (const auto& variable : bridge->get_vars()) {
        std::string name(variable.name.begin(), variable.name.end());
        // Values travel as hex text since they may hold bytes that JSON text cannot; psm_set
        // expects the same form.
        keys[name] = to_lower_hex(variable.value);
    }
    send(make_response("psm_get", json{{"keys", keys}}));
}

// Every check and the whole rebuild happen in memory, and the file is replaced only in the last
// step, so a refusal before that leaves the image as it was.
void burn_manager::psm_set(const json& payload) {
    auto image = requested_image(payload);
    if (!image) {
        send(make_response("psm_set", url_error()));
        return;
    }
    auto fail = [&](const std::string& why) {
        send(make_response(
            "psm_set", json{{"error_code", error_code::psm_set_failed}, {"error_message", why}}));
    };
    // Only a map says which variables the image is to hold; anything else
    // (missing, a list, a text) would wipe every variable.
    json keys = dict_read(payload, {"keys"});
    if (!keys.is_object()) {
        send(make_response(
            "psm_set",
            json{{"error_code", error_code::request_incomplete},
                 {"error_message", "keys must be a map from variable name to hex value"}}));
        return;
    }
    std::vector<psm_variable> variables;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        auto value =
            it.value().is_string() ? parse_hex(it.value().get<std::string>()) : std::nullopt;
        // One bad value refuses the whole request; skipping it would drop that variable from the
        // image, as the map is the full set.
        if (!value) return fail("value of " + it.key() + " is not hex text");
        variables.push_back({bytes(it.key().begin(), it.key().end()), *value});
    }
    auto bridge = psm_dll::create(0, image->second, {});
    if (!bridge) return fail("the PSM library rejected the PSM area");
    if (!bridge->psm_buff()) return fail("the image has no PSM area");
    if (!bridge->set_vars(variables)) return fail("the variables do not fit into the PSM area");
    auto rebuilt = bridge->get_up_file_data();
    if (!rebuilt || rebuilt->empty()) return fail(bridge->error());
    // The view is given its length, so zero bytes inside the image do not cut it short.
    if (!write_file_atomically(
            image->first,
            std::string_view(reinterpret_cast<const char*>(rebuilt->data()), rebuilt->size()))) {
        return fail("cannot write " + image->first);
    }
    send(make_response("psm_set"));
}

void burn_manager::select_file() {
    // Without a chooser, or when nothing was chosen, the client still gets an answer, with an
    // empty URL. A chosen path is percent-encoded because the handlers that take a file URL decode
    // it again.
    std::string chosen = choose_file_ ? choose_file_() : std::string();
    send(make_response("select_file",
                       json{{"up_file_url", chosen.empty() ? "" : percent_encode_path(chosen)}}));
}

}  // namespace corvane
