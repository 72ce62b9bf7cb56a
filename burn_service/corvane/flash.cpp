#include "corvane/flash.h"

#include <algorithm>
#include <chrono>

#include "image/fingerprint.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/bt_address.h"
#include "runtime/device_id.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "records/station_records.h"

namespace corvane {

flash::flash(data_notifyer& bus, config_json_file& config, int index, std::string pid,
             std::string vid, std::string path, std::string volume)
    : notifyer(bus),
      this_config(config),
      pid_(std::move(pid)),
      vid_(std::move(vid)),
      path_(std::move(path)),
      volume_(std::move(volume)),
      allocator_(config),
      index_(index) {}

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

void flash::set_index(int index) {
    std::lock_guard lock(report_mutex_);
    index_.store(index);
}

void flash::detach() {
    std::lock_guard lock(report_mutex_);
    detached_ = true;
}

void flash::report(job_event event) {
    // The row is there before the final report is: whoever hears of the
    // end of an operation finds it in the records.
    if (event.is_finish.value_or(false)) record_operation(event);
    write_report(std::move(event));
}

void flash::on_final_report(std::function<void(int slot)> before) {
    std::lock_guard lock(report_mutex_);
    before_final_report_ = std::move(before);
}

void flash::write_report(job_event event) {
    std::lock_guard lock(report_mutex_);
    if (detached_) return;
    event.index = index();
    if (!volume_.empty()) event.volume = volume_;
    if (event.is_finish.value_or(false) && before_final_report_) before_final_report_(index());
    owner_notifyer.write(event_type::start_bron_update, to_json(event));
}

// ---- identity -------------------------------------------------------------

static std::string text_setting(const config_json_file& config, std::string_view key) {
    json value = config.read({key});
    return value.is_string() ? value.get<std::string>() : std::string();
}

static bytes text_bytes(std::string_view text) {
    return bytes(text.begin(), text.end());
}

bool flash::_prepare_new_add_kvs() {
    if (!new_add_kvs_list.empty()) return true;
    auto allocated = allocator_.allocate(device_name());
    op_.refusal = std::move(allocated.refusal);
    if (allocated.records_trouble_told) op_.warned = true;
    auto& address = allocated.allocation;
    if (!address) return false;
    bt_addr = address->with_colon;
    incr = address->counter;
    device_id = address->device_id;
    allocation_id_ = address->allocation_id;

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

static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void flash::begin_operation(std::string operation, std::string image_path) {
    op_ = {};
    op_.open = true;
    op_.operation = std::move(operation);
    op_.image_path = std::move(image_path);
    op_.started_ms = now_ms();
    results.verify_result = check_state::not_run;
    // What the last preparation wrote belongs to that burn.
    if (op_.operation == "burn") all_psm_dict.clear();
}

void flash::note_image(const bytes& up_content) {
    op_.image_size = static_cast<long long>(up_content.size());
    op_.image_fingerprint = flash_image_fingerprint(up_flash_image(up_content));
}

void flash::records_trouble(const std::string& why) {
    if (op_.warned) return;
    op_.warned = true;
    console_line("Warning: device " + device_name() + ": not recorded in the burn records (" +
                 why + ")");
}

static std::string check_text(check_state state) {
    switch (state) {
        case check_state::passed: return "passed";
        case check_state::failed: return "failed";
        default: return "";
    }
}

void flash::record_operation(const job_event& final_report) {
    if (!op_.open) return;
    op_.open = false;
    station_records* records = station_records::beside(this_config.path());
    if (!records) return;

    operation_row row;
    const std::int64_t ended = now_ms();
    row.started = record_time(op_.started_ms);
    row.ended = record_time(ended);
    row.duration_ms = ended - op_.started_ms;
    row.mode = text_setting(this_config, "cfg_mode");
    row.operation = op_.operation;
    row.slot = index();
    row.device = device_name();
    row.chip = chip_name;
    row.usb_serial = usb_serial_;
    row.image_path = op_.image_path;
    row.image_size = op_.image_size;
    row.image_fingerprint = op_.image_fingerprint;
    if (!new_add_kvs_list.empty()) {
        row.allocation_id = allocation_id_;
        row.address = bt_addr;
        row.device_id = device_id;
    }
    for (const auto& [name, value] : all_psm_dict) {
        if (!row.psm_names.empty()) row.psm_names += ",";
        row.psm_names += name;
        // A device that keeps its own identity (engineering burn) is still traceable.
        if (!row.address.empty()) continue;
        if (name == "bt_addr")
            if (const auto address = bt_address::from_little_endian(value)) row.address = address->text();
    }
    if (row.device_id.empty() && !row.address.empty()) {
        for (const auto& [name, value] : all_psm_dict)
            if (name == "device_id") row.device_id.assign(value.begin(), value.end());
    }
    row.rf_result = check_text(results.rf_result);
    if (results.rf_result == check_state::passed) {
        row.dcxo_trim = results.dcxo_trim;
        row.freq_drift = results.freq_drift;
        row.rf_power = results.rf_power;
    }
    if (results.gyro_result == check_state::passed)
        row.gyro = to_json(results.gyro_data_dict).dump();
    row.verification = check_text(results.verify_result);
    row.error_code = final_report.error_code.value_or(error_code);
    const std::string message = final_report.error_message.value_or("");
    row.error_message = !op_.refusal.empty() ? op_.refusal
                        : !message.empty()   ? message
                        : row.error_code != 0 ? std::string(error_meaning(row.error_code))
                                              : std::string();
    row.process = record_process();
    std::string why;
    if (auto id = records->add_operation(row, &why)) {
        last_operation_id_.store(*id);
    } else {
        last_operation_id_.store(0);
        records_trouble(why);
    }
}

void flash::record_verdict(bool pass) {
    const std::int64_t id = last_operation_id_.load();
    station_records* records = station_records::beside(this_config.path());
    if (id == 0 || !records) return;
    std::string why;
    if (!records->set_verdict(id, pass ? "pass" : "fail", &why))
        console_line("Warning: device " + device_name() + ": verdict not recorded (" + why + ")");
}

}  // namespace corvane
