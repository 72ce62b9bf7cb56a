#include "corvane/flash.h"

#include <algorithm>
#include <chrono>

#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/bt_address.h"
#include "runtime/device_id.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {

flash::flash(data_notifyer& bus, config_json_file& config, int index, std::string pid,
             std::string vid, std::string path, std::string volume)
    : this_config(config),
      pid_(std::move(pid)),
      vid_(std::move(vid)),
      path_(std::move(path)),
      volume_(std::move(volume)),
      reporter_(bus, index),
      allocator_(config),
      recorder_(config) {}

void flash::set_attrib(std::string pid, std::string vid, std::string path, std::string volume,
                       bool power) {
    pid_ = std::move(pid);
    vid_ = std::move(vid);
    path_ = std::move(path);
    volume_ = std::move(volume);
    power_.store(power);
}

flash::partition_result flash::set_partiton(int, int) {
    return {true, 0};
}
bool flash::fopen(const bytes&) {
    return true;
}
bool flash::fwrite(const bytes&) {
    return true;
}
bool flash::fclose() {
    return true;
}
bytes flash::_upload_only(std::uint32_t, std::uint32_t) {
    return {};
}
void flash::download_only(const std::string&) {}
void flash::erase_only() {}
void flash::upload_only(const std::string&) {}

bool flash::cancelled() {
    if (!stop_requested()) return false;
    error_code = corvane::error_code::cancelled;
    return true;
}

void flash::set_index(int index) { reporter_.set_index(index); }

void flash::detach() { reporter_.detach(); }

void flash::on_final_report(std::function<void(int slot)> before) {
    reporter_.on_final_report(std::move(before));
}

void flash::report(job_event event) {
    // The row is there before the final report is: whoever hears of the
    // end of an operation finds it in the records.
    if (event.is_finish.value_or(false)) record_operation(event);
    write_report(std::move(event));
}

void flash::write_report(job_event event) { reporter_.write(std::move(event), volume_); }

// ---- identity -------------------------------------------------------------

static bytes text_bytes(std::string_view text) {
    return bytes(text.begin(), text.end());
}

bool flash::_prepare_new_add_kvs() {
    if (!new_add_kvs_list.empty()) return true;
    const auto allocated = allocator_.allocate(device_name());
    recorder_.note_allocation(allocated);
    const auto& address = allocated.allocation;
    if (!address) return false;
    identity_ = address;
    bt_addr = address->with_colon;
    incr = address->counter;
    device_id = address->device_id;

    std::uint32_t& freq_drift = results.freq_drift;
    if (freq_drift > 0xFFFF) {
        console_line("freq_drift " + std::to_string(freq_drift) +
                     " does not fit 2 bytes; stored as 65535");
        freq_drift = 0xFFFF;
    }
    new_add_kvs_list.emplace_back(text_bytes("bt_addr"), address->reversed);
    new_add_kvs_list.emplace_back(text_bytes("device_id"), text_bytes(device_id));
    new_add_kvs_list.emplace_back(text_bytes("freq_drift"),
                                  bytes{static_cast<std::uint8_t>(freq_drift & 0xFF),
                                        static_cast<std::uint8_t>(freq_drift >> 8)});
    if (results.gyro_result == check_state::passed) {
        const bytes& gyro_data = results.gyro_data;
        new_add_kvs_list.emplace_back(text_bytes("gyro_offset"),
                                      bytes(gyro_data.begin(), gyro_data.begin() + 6));
        new_add_kvs_list.emplace_back(text_bytes("accel_offset"),
                                      bytes(gyro_data.begin() + 6, gyro_data.begin() + 12));
    }
    return true;
}

// ---- image preparation ------------------------------------------------------

static std::vector<psm_kv> variables_of(const psm_dll& bridge) {
    std::vector<psm_kv> out;
    for (const auto& v : bridge.get_vars()) out.emplace_back(v.name, v.value);
    return out;
}

std::optional<burn_image> flash::rebuild_with(psm_dll& area_bridge, byte_view flash_image,
                                              const std::vector<psm_kv>& collection) {
    std::vector<psm_variable> variables;
    variables.reserve(collection.size());
    for (const auto& [name, value] : collection) variables.push_back({name, value});
    if (!area_bridge.set_vars(variables)) return std::nullopt;
    const auto area = area_bridge.get_psm_buff();
    if (!area) return std::nullopt;
    auto rebuilt = flash_with_new_psm(flash_image, *area);
    if (!rebuilt) return std::nullopt;

    all_psm_dict.clear();
    for (const auto& [name, value] : collection) {
        std::string key(name.begin(), name.end());
        auto same = std::find_if(all_psm_dict.begin(), all_psm_dict.end(),
                                 [&](const auto& entry) { return entry.first == key; });
        if (same != all_psm_dict.end()) {
            same->second = value;
        } else {
            all_psm_dict.emplace_back(std::move(key), value);
        }
    }
    return rebuilt;
}

bool flash::identity_fits(const bytes& up_content, bool with_gyro) {
    const auto location = get_psm_from_flash(up_flash_image(up_content));
    if (!location || location->area.empty()) return false;
    std::vector<psm_kv> additions = new_add_kvs_list;
    if (additions.empty()) {
        // Stand-ins of the sizes the allocation and the measurements give.
        additions.emplace_back(text_bytes("bt_addr"), bytes(6, 0));
        additions.emplace_back(text_bytes("device_id"), text_bytes(compose_device_id(this_config.get_all(), bt_address())));
        additions.emplace_back(text_bytes("freq_drift"), bytes(2, 0));
        if (with_gyro) {
            additions.emplace_back(text_bytes("gyro_offset"), bytes(6, 0));
            additions.emplace_back(text_bytes("accel_offset"), bytes(6, 0));
        }
    }
    auto bridge = psm_dll::create(static_cast<std::uint32_t>(index()), {}, location->area);
    if (!bridge) return false;
    std::vector<psm_variable> variables = bridge->get_vars();
    for (auto& [name, value] : additions) variables.push_back({name, value});
    return bridge->set_vars(variables) && bridge->get_psm_buff().has_value();
}

// The bridges below work on the PSM area alone, and the image burned views the
// up file's flash part with the device's new area in place: preparing a burn
// copies nothing of the image but its PSM area.
std::optional<burn_image> flash::acquire_up_file_content_by_factory_index(const bytes& up_content) {
    const byte_view flash_part = up_flash_image(up_content);
    const auto location = get_psm_from_flash(flash_part);
    if (!location || location->area.empty()) return std::nullopt;
    auto bridge = psm_dll::create(static_cast<std::uint32_t>(index()), {}, location->area);
    if (!bridge) return std::nullopt;
    std::vector<psm_kv> collection = variables_of(*bridge);
    collection.insert(collection.end(), new_add_kvs_list.begin(), new_add_kvs_list.end());
    return rebuild_with(*bridge, flash_part, collection);
}

std::optional<burn_image> flash::acquire_up_file_content_by_engineer_device(const bytes& up_content) {
    const byte_view flash_part = up_flash_image(up_content);
    const auto location = get_psm_from_flash(flash_part);
    const bool has_area = location && !location->area.empty();
    const bool image_variables = has_area && location->has_psm_data;

    // The device's own variables are read first: a bridge holds its brindle
    // slot until it is written back, and both bridges use this job's slot.
    std::vector<psm_kv> device_variables;
    if (has_area && (image_variables || restore_factory)) {
        // The whole area: records may lie in its last sector too.
        const auto length = static_cast<std::uint32_t>(location->area.size());
        bytes device_area = _upload_only(location->address, length);
        // A partial area would drop the device's identity: nothing is burned.
        if (device_area.size() != length) {
            if (error_code == 0) error_code = corvane::error_code::flash_write_failed;
            return std::nullopt;
        }
        auto device = psm_dll::create(static_cast<std::uint32_t>(index()), {}, device_area);
        if (!device) return std::nullopt;
        device_variables = variables_of(*device);
    }

    std::optional<psm_dll> bridge;
    if (has_area) {
        bridge = psm_dll::create(static_cast<std::uint32_t>(index()), {}, location->area);
        if (!bridge) return std::nullopt;
    }
    std::vector<psm_kv> collection;
    if (image_variables) collection = variables_of(*bridge);
    if (restore_factory) collection.emplace_back(text_bytes("restore_factory"), bytes{0x01});
    collection.insert(collection.end(), device_variables.begin(), device_variables.end());
    if (!collection.empty() && bridge) return rebuild_with(*bridge, flash_part, collection);
    return burn_image(flash_part);
}

void flash::take_bt_name() {
    auto it = std::find_if(all_psm_dict.begin(), all_psm_dict.end(),
                           [](const auto& entry) { return entry.first == "bt_name"; });
    bt_name = it == all_psm_dict.end() ? "null" : std::string(it->second.begin(), it->second.end());
}

bool flash::take_rf_result(const corvane::rf_result& result, std::string message) {
    results.dcxo_trim = result.dcxo_trim;
    results.freq_drift = result.freq_drift;
    results.rf_power = result.rf_power;
    error_code = 0;
    results.rf_result = check_state::passed;
    report({.error_code = 0,
            .error_message = std::move(message),
            .rf_result = check_state::passed,
            .dcxo_trim = results.dcxo_trim});
    return true;
}

// ---- packages and file storage ---------------------------------------------

std::optional<std::vector<tar_member>> flash::_get_tar_name_contents_dict(
    const std::string& upex_path) {
    auto content = get_file_data(upex_path);
    if (!content) return std::nullopt;
    return read_tar_members(*content);
}

bool flash::_download_nand(const std::vector<tar_member>& files) {
    auto partition = set_partiton(90, 10);
    if (!partition.success) {
        error_code = corvane::error_code::nand_partition_failed;
        return false;
    }
    report({.percent = 51});
    int percent = 51;
    double fraction = 0;
    for (const auto& file : files) {
        if (cancelled()) return false;
        std::string device_path = (partition.emmc != 0 ? "1:/" : "0:/") + file.name;
        bool ok = true;
        if (!fopen(text_bytes(device_path))) {
            error_code = corvane::error_code::nand_open_failed;
            ok = false;
        } else if (!fwrite(file.data)) {
            error_code = corvane::error_code::nand_write_failed;
            ok = false;
        } else if (!fclose()) {
            error_code = corvane::error_code::nand_close_failed;
            ok = false;
        }
        fraction += 50.0 / static_cast<double>(files.size());
        int whole = static_cast<int>(fraction);
        fraction -= whole;
        percent = std::min(100, percent + whole);
        report({.error_message = "download: " + file.name, .percent = percent});
        if (!ok) return false;
    }
    report({.percent = 100});
    return true;
}

void flash::report_refused() {
    // Not an operation of this device: the one it is busy with records itself.
    write_report({.is_finish = true,
            .is_success = false,
            .error_code = corvane::error_code::device_busy,
            .error_message = "device busy with another operation"});
}

void flash::report_not_burned(int code, std::string message, bool powered) {
    begin_operation("burn");
    error_code = code;
    report({.is_finish = true,
            .is_success = false,
            .error_code = code,
            .error_message = std::move(message),
            .power = powered});
}

void flash::report_erase_failure(std::string why) {
    begin_operation("erase");
    error_code = corvane::error_code::uart_chip_erase_failed;
    report({.is_finish = true,
            .is_success = false,
            .error_code = error_code,
            .error_message = "the rejected device was not erased: " + why});
}

void flash::_report() {
    report({.is_finish = true,
            .is_success = error_code == 0,
            .error_code = error_code,
            .error_message = "",
            .prepare = results.prepare_result,
            .gyroscope_result = results.gyro_result,
            .gyroscope_data = results.gyro_data_dict,
            .rf_result = results.rf_result,
            .dcxo_trim = results.dcxo_trim,
            .device_id = device_id,
            .bt_name = bt_name,
            .bt_addr_with_colon = bt_addr,
            .bt_addr_incr = incr});
}

// ---- burn records ------------------------------------------------------------

void flash::begin_operation(std::string operation, std::string image_path) {
    recorder_.begin(std::move(operation), std::move(image_path));
    results.verify_result = check_state::not_run;
    // What the last preparation wrote belongs to that burn.
    if (recorder_.operation() == "burn") all_psm_dict.clear();
}

void flash::note_image(const bytes& up_content) { recorder_.note_image(up_content); }

void flash::record_operation(const job_event& final_report) {
    recorder_.record(final_report, {.slot = index(),
                                    .device = device_name(),
                                    .chip = chip_name,
                                    .usb_serial = usb_serial_,
                                    .identity = identity_ ? &*identity_ : nullptr,
                                    .written = all_psm_dict,
                                    .results = results,
                                    .error_code = error_code});
}

void flash::record_verdict(bool pass) { recorder_.record_verdict(pass, device_name()); }

}  // namespace corvane
