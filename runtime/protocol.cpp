#include "runtime/protocol.h"

#include "platform/hardware_uuid.h"
#include "runtime/utility.h"

namespace corvane {

std::string_view error_meaning(int code) {
    switch (code) {
        case 0: return "success";
        case 1002: return "control board exchange failed";
        case 1003: return "calibration could not be started";
        case 1004: return "calibration failed";
        case 1005: return "calibration still busy after 50 polls";
        case 1006: return "chip erase failed";
        case 1007: return "flash write or read failed, or unknown chip";
        case 1008: return "verification failed (CRC mismatch)";
        case 1009: return "loader program failed";
        case 1010: return "loader did not answer";
        case 1011: return "bit rate switch failed";
        case 1012: return "device did not answer after power-on";
        case 1014: return "image to burn is missing";
        case 1015: return "request lacks what it needs";
        case 1016: return "invalid up file";
        case 1017: return "client reported the device as failed";
        case 1020: return "connection refused";
        case 1021: return "gyroscope read failed";
        case 1109: return "vector table write failed";
        case 1111: return "file storage partitioning failed";
        case 1112: return "file storage open failed";
        case 1113: return "file storage write failed";
        case 1114: return "file storage close failed";
        case 1201: return "device identity could not be prepared";
        case 1202: return "device busy with another job";
        case 1203: return "PSM variables could not be written";
        case 1204: return "PSM area could not be read";
        case 1205: return "device bridge library could not be loaded";
        case 1206: return "cancelled";
        case 1207: return "read-back file not saved";
        case 1208: return "pass refused: the device has not finished";
        case 1209: return "image made for another chip, or truncated";
        case 1210: return "image longer than the device's flash";
        default: return "";
    }
}

json make_item(int index) {
    json item;
    item["index"] = index;
    item["is_finish"] = false;
    item["is_success"] = false;
    item["error_code"] = 0;
    item["error_message"] = "";
    item["power"] = "";
    // Check members start as an empty text and later become "Doing" or a boolean, so their JSON
    // type changes during a job.
    item["prepare"] = "";
    item["percent"] = 0;
    item["gyroscope_result"] = "";
    item["gyroscope_data"] = json{{"gyro_x", 0}, {"gyro_y", 0}, {"gyro_z", 0},
                                  {"accel_x", 0}, {"accel_y", 0}, {"accel_z", 0}};
    item["rf_result"] = "";
    item["dcxo_trim"] = 0;
    item["device_id"] = "";
    // The four-letter text, not a JSON null.
    item["bt_name"] = "null";
    item["bt_addr_with_colon"] = "00:00:00:00:00:00";
    item["bt_addr_incr"] = 0;
    return item;
}

static json status_payload() {
    return json{{"error_code", 0}, {"error_message", ""}};
}

// Holds the same members as status_payload in the opposite order. The order is part of the format,
// so the two are not interchangeable.
static json message_first_payload() {
    return json{{"error_message", ""}, {"error_code", 0}};
}

namespace {

json keys_payload() {
    json payload = status_payload();
    payload["keys"] = json::object();
    return payload;
}

// The payload template of every response the service sends, in one table so
// that a client taking every response (response_names) never misses one.
using payload_builder = json (*)();
const std::vector<std::pair<std::string, payload_builder>>& response_table() {
    static const std::vector<std::pair<std::string, payload_builder>> table = {
        {"get_config", [] { return json::object(); }},
        {"set_config", message_first_payload},
        {"com_polling",
         [] {
             json payload = status_payload();
             payload["controls"] = json::array();
             return payload;
         }},
        {"slot_polling",
         [] {
             json payload = status_payload();
             payload["slot"] = "";
             payload["slot_on"] = false;
             return payload;
         }},
        {"start_bron",
         [] {
             json payload = status_payload();
             payload["total_finish"] = false;
             payload["item"] = make_item();
             return payload;
         }},
        {"finish_bron", message_first_payload},
        {"get_version",
         [] {
             json payload = status_payload();
             payload["version"] = "";
             payload["client_identifier"] = "";
             return payload;
         }},
        {"start_serial",
         [] {
             json payload = status_payload();
             payload["com_status"] = "";
             payload["com_data"] = "";
             return payload;
         }},
        {"psm_get", keys_payload},
        {"psm_set", keys_payload},
        {"select_file",
         [] {
             json payload = status_payload();
             payload["up_file_url"] = "";
             return payload;
         }},
        {"connection", message_first_payload},
    };
    return table;
}

}  // namespace

json response_template(std::string_view name) {
    json payload = json::object();
    for (const auto& [known, build] : response_table())
        if (known == name) payload = build();
    return json{{"response", std::string(name)}, {"payload", std::move(payload)}};
}

const std::vector<std::string>& response_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& entry : response_table()) out.push_back(entry.first);
        return out;
    }();
    return names;
}

std::optional<parsed_request> parse_request(const std::string& text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        console_line("request is not JSON: " + shortened_for_display(text));
        return std::nullopt;
    }
    json name = dict_read(message, {"request"});
    if (!name.is_string()) return std::nullopt;
    json payload = dict_read(message, {"payload"});
    if (!payload.is_object()) payload = json::object();
    return parsed_request{name.get<std::string>(), std::move(payload)};
}

void merge_members(json& target, const json& source) {
    // A source that is not a map changes nothing, whereas a target that is not a map loses its old
    // value and becomes one.
    if (!source.is_object()) return;
    if (!target.is_object()) target = json::object();
    // An existing key keeps its place and a new one goes to the end: merging {"b": 3, "c": 4} into
    // {"a": 1, "b": 2} gives {"a": 1, "b": 3, "c": 4}.
    for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

std::string console_raw_field(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string console_line_bytes(const json& payload) {
    const json data = dict_read(payload, {"com_data"});
    std::string text = data.is_string() ? data.get<std::string>() : "";
    const json raw = dict_read(payload, {"com_raw"});
    if (!raw.is_string()) return text;
    const auto& hex = raw.get_ref<const std::string&>();
    if (hex.size() % 2 != 0) return text;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0) return text;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

json make_response(std::string_view name, const json& result) {
    json response = response_template(name);
    merge_members(response["payload"], result);
    return response;
}

// Walks maps and lists by hand because the library's compact dump puts no space after commas and
// colons: {"a":[1,2]} has to come out as {"a": [1, 2]}. Only keys and single values are left to
// dump.
static void write_value(const json& value, std::string& out) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace);
                out += ": ";
                write_value(it.value(), out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                write_value(element, out);
            }
            out += ']';
            break;
        }
        case json::value_t::binary: {
            // Byte strings travel as lists of byte values.
            json bytes = json::array();
            // The bytes 0x01 0xFF come out as [1, 255], with the spacing of the list branch.
            for (auto byte : value.get_binary()) bytes.push_back(byte);
            write_value(bytes, out);
            break;
        }
        default:
            out += value.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

std::string serialize_message(const json& message) {
    std::string out;
    write_value(message, out);
    return out;
}

std::string client_identifier() {
    std::string uuid = platform::hardware_uuid();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "UUID12AB" becomes "12AB", and an empty text stays empty.
    if (uuid.rfind("UUID", 0) == 0) uuid.erase(0, 4);
    return uuid;
}

}  // namespace corvane
