#include "corvane/image_preparation.h"

#include <algorithm>

#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

bytes text_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

std::vector<psm_kv> variables_of(const psm_dll& bridge) {
    std::vector<psm_kv> out;
    for (const auto& v : bridge.get_vars()) out.emplace_back(v.name, v.value);
    return out;
}

}  // namespace

std::vector<psm_kv> identity_variables(const bt_allocation& identity, burn_results& results) {
    std::uint32_t& freq_drift = results.freq_drift;
    if (freq_drift > 0xFFFF) {
        console_line("freq_drift " + std::to_string(freq_drift) +
                     " does not fit 2 bytes; stored as 65535");
        freq_drift = 0xFFFF;
    }
    std::vector<psm_kv> out;
    out.emplace_back(text_bytes("bt_addr"), identity.reversed);
    out.emplace_back(text_bytes("device_id"), text_bytes(identity.device_id));
    out.emplace_back(text_bytes("freq_drift"), bytes{static_cast<std::uint8_t>(freq_drift & 0xFF),
                                                     static_cast<std::uint8_t>(freq_drift >> 8)});
    if (results.gyro_result == check_state::passed) {
        const bytes& gyro_data = results.gyro_data;
        out.emplace_back(text_bytes("gyro_offset"), bytes(gyro_data.begin(), gyro_data.begin() + 6));
        out.emplace_back(text_bytes("accel_offset"),
                         bytes(gyro_data.begin() + 6, gyro_data.begin() + 12));
    }
    return out;
}

std::vector<psm_kv> identity_stand_ins(const std::string& device_id, bool with_gyro) {
    std::vector<psm_kv> out;
    out.emplace_back(text_bytes("bt_addr"), bytes(6, 0));
    out.emplace_back(text_bytes("device_id"), text_bytes(device_id));
    out.emplace_back(text_bytes("freq_drift"), bytes(2, 0));
    if (with_gyro) {
        out.emplace_back(text_bytes("gyro_offset"), bytes(6, 0));
        out.emplace_back(text_bytes("accel_offset"), bytes(6, 0));
    }
    return out;
}

std::optional<burn_image> image_preparation::rebuild_with(psm_dll& area_bridge,
                                                          byte_view flash_image,
                                                          const std::vector<psm_kv>& collection) {
    std::vector<psm_variable> variables;
    variables.reserve(collection.size());
    for (const auto& [name, value] : collection) variables.push_back({name, value});
    if (!area_bridge.set_vars(variables)) return std::nullopt;
    const auto area = area_bridge.get_psm_buff();
    if (!area) return std::nullopt;
    auto rebuilt = flash_with_new_psm(flash_image, *area);
    if (!rebuilt) return std::nullopt;

    written_.clear();
    for (const auto& [name, value] : collection) {
        std::string key(name.begin(), name.end());
        auto same = std::find_if(written_.begin(), written_.end(),
                                 [&](const auto& entry) { return entry.first == key; });
        if (same != written_.end()) {
            same->second = value;
        } else {
            written_.emplace_back(std::move(key), value);
        }
    }
    return rebuilt;
}

void image_preparation::take_bt_name() {
    auto it = std::find_if(written_.begin(), written_.end(),
                           [](const auto& entry) { return entry.first == "bt_name"; });
    bt_name_ = it == written_.end() ? "null" : std::string(it->second.begin(), it->second.end());
}

bool image_preparation::fits(const bytes& up_content, const std::vector<psm_kv>& additions,
                             std::uint32_t slot) {
    const auto location = get_psm_from_flash(up_flash_image(up_content));
    if (!location || location->area.empty()) return false;
    auto bridge = psm_dll::create(slot, {}, location->area);
    if (!bridge) return false;
    std::vector<psm_variable> variables = bridge->get_vars();
    for (const auto& [name, value] : additions) variables.push_back({name, value});
    return bridge->set_vars(variables) && bridge->get_psm_buff().has_value();
}

// The bridges below work on the PSM area alone, and the image burned views the
// up file's flash part with the device's new area in place: preparing a burn
// copies nothing of the image but its PSM area.
std::optional<burn_image> image_preparation::with_identity(const bytes& up_content,
                                                           const std::vector<psm_kv>& identity,
                                                           std::uint32_t slot) {
    auto prepared = [&]() -> std::optional<burn_image> {
        const byte_view flash_part = up_flash_image(up_content);
        const auto location = get_psm_from_flash(flash_part);
        if (!location || location->area.empty()) return std::nullopt;
        auto bridge = psm_dll::create(slot, {}, location->area);
        if (!bridge) return std::nullopt;
        std::vector<psm_kv> collection = variables_of(*bridge);
        collection.insert(collection.end(), identity.begin(), identity.end());
        return rebuild_with(*bridge, flash_part, collection);
    }();
    take_bt_name();
    return prepared;
}

std::optional<burn_image> image_preparation::keeping_device_variables(const bytes& up_content,
                                                                      bool restore_factory,
                                                                      const area_reader& read_area,
                                                                      std::uint32_t slot) {
    auto prepared = [&]() -> std::optional<burn_image> {
        const byte_view flash_part = up_flash_image(up_content);
        const auto location = get_psm_from_flash(flash_part);
        const bool has_area = location && !location->area.empty();
        const bool image_variables = has_area && location->has_psm_data;

        // The device's own variables are read first: a bridge holds its brindle
        // slot until it is written back, and both bridges use this job's slot.
        std::vector<psm_kv> device_variables;
        if (has_area && (image_variables || restore_factory)) {
            // The whole area: records may lie in its last sector too. A partial
            // area would drop the device's identity: nothing is burned.
            const auto device_area =
                read_area(location->address, static_cast<std::uint32_t>(location->area.size()));
            if (!device_area) return std::nullopt;
            auto device = psm_dll::create(slot, {}, *device_area);
            if (!device) return std::nullopt;
            device_variables = variables_of(*device);
        }

        std::optional<psm_dll> bridge;
        if (has_area) {
            bridge = psm_dll::create(slot, {}, location->area);
            if (!bridge) return std::nullopt;
        }
        std::vector<psm_kv> collection;
        if (image_variables) collection = variables_of(*bridge);
        if (restore_factory) collection.emplace_back(text_bytes("restore_factory"), bytes{0x01});
        collection.insert(collection.end(), device_variables.begin(), device_variables.end());
        if (!collection.empty() && bridge) return rebuild_with(*bridge, flash_part, collection);
        return burn_image(flash_part);
    }();
    take_bt_name();
    return prepared;
}

}  // namespace corvane
