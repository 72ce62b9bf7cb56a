/*
 * Turns a device record into a single line of JSON and back. Members that are absent or not
 * strings become empty on the way in, so once the text parses as an object only the volume decides
 * whether it counts as a record.
 */
#include "dravis_wire/device_record.h"

#include <nlohmann/json.hpp>

namespace corvane::sim_wire {
namespace {

std::string text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string device_record::to_json() const {
    const nlohmann::ordered_json object = {{"volume", volume}, {"pid", pid},       {"vid", vid},
                                           {"path", path},     {"serial", serial}, {"vendor", vendor},
                                           {"product", product}};
    // The default handler throws on bytes that are not UTF-8; this one writes U+FFFD instead, so
    // such text does not survive a round trip.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<device_record> device_record::from_json(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value, which is not an object either,
    // so one test covers both.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    // Filled by position: the order must stay that of the struct's declaration.
    device_record record{text_member(object, "volume"), text_member(object, "pid"),
                         text_member(object, "vid"),    text_member(object, "path"),
                         text_member(object, "serial"), text_member(object, "vendor"),
                         text_member(object, "product")};
    if (record.volume.empty()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace corvane::sim_wire
