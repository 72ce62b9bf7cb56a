#include "corvane/flash.h"

#include "runtime/bt_address.h"
#include "runtime/device_id.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {

flash::flash(data_notifyer& bus, config_json_file& config, int index, job_device device)
    : this_config(config),
      device_(std::move(device)),
      reporter_(bus, index),
      allocator_(config),
      recorder_(config) {}

void flash::set_attrib(std::string pid, std::string vid, std::string path, std::string volume,
                       bool power) {
    device_.pid = std::move(pid);
    device_.vid = std::move(vid);
    device_.path = std::move(path);
    device_.volume = std::move(volume);
    power_.store(power);
}

flash::partition_result flash::set_partiton(int, int) { return {true, 0}; }
bool flash::fopen(const bytes&) { return true; }
bool flash::fwrite(const bytes&) { return true; }
bool flash::fclose() { return true; }
bytes flash::_upload_only(std::uint32_t, std::uint32_t) { return {}; }
void flash::download_only(const std::string&) {}
void flash::erase_only() {}
void flash::upload_only(const std::string&) {}

bool flash::cancelled() {
    if (!stop_requested()) return false;
    error_code_ = corvane::error_code::cancelled;
    return true;
}

void flash::report(job_event event) {
    // The row is there before the final report is: whoever hears of the
    // end of an operation finds it in the records.
    if (event.is_finish.value_or(false)) record_operation(event);
    write_report(std::move(event));
}

// ---- identity and image preparation ------------------------------------------

bool flash::_prepare_new_add_kvs() {
    if (!new_variables_.empty()) return true;
    const auto allocated = allocator_.allocate(device_name());
    recorder_.note_allocation(allocated);
    if (!allocated.allocation) return false;
    identity_ = allocated.allocation;
    new_variables_ = identity_variables(*identity_, results_);
    return true;
}

bool flash::identity_fits(const bytes& up_content, bool with_gyro) const {
    // A job that gave its identity already burns those variables again.
    const auto additions =
        !new_variables_.empty()
            ? new_variables_
            : identity_stand_ins(compose_device_id(this_config.get_all(), bt_address()), with_gyro);
    return image_preparation::fits(up_content, additions, static_cast<std::uint32_t>(index()));
}

std::optional<burn_image> flash::acquire_up_file_content_by_factory_index(const bytes& up_content) {
    return preparation_.with_identity(up_content, new_variables_,
                                      static_cast<std::uint32_t>(index()));
}

std::optional<burn_image> flash::acquire_up_file_content_by_engineer_device(const bytes& up_content,
                                                                            bool restore_factory) {
    const auto read_area = [this](std::uint32_t address,
                                  std::uint32_t length) -> std::optional<bytes> {
        bytes area = _upload_only(address, length);
        if (area.size() == length) return area;
        if (error_code_ == 0) error_code_ = corvane::error_code::flash_write_failed;
        return std::nullopt;
    };
    return preparation_.keeping_device_variables(up_content, restore_factory, read_area,
                                                 static_cast<std::uint32_t>(index()));
}

bool flash::take_rf_result(const corvane::rf_result& result, std::string message) {
    results_.dcxo_trim = result.dcxo_trim;
    results_.freq_drift = result.freq_drift;
    results_.rf_power = result.rf_power;
    error_code_ = 0;
    results_.rf_result = check_state::passed;
    report({.error_code = 0,
            .error_message = std::move(message),
            .rf_result = check_state::passed,
            .dcxo_trim = results_.dcxo_trim});
    return true;
}

bool flash::_download_nand(const std::vector<tar_member>& files) {
    const int code = write_file_store(
        *this, files, [this](job_event event) { report(std::move(event)); },
        [this] { return stop_requested(); });
    if (code != 0) error_code_ = code;
    return code == 0;
}

// ---- final reports -------------------------------------------------------------

void flash::report_refused() {
    // Not an operation of this device: the one it is busy with records itself.
    write_report({.is_finish = true,
                  .is_success = false,
                  .error_code = corvane::error_code::device_busy,
                  .error_message = "device busy with another operation"});
}

void flash::report_not_burned(int code, std::string message, bool powered) {
    begin_operation("burn");
    error_code_ = code;
    report({.is_finish = true,
            .is_success = false,
            .error_code = code,
            .error_message = std::move(message),
            .power = powered});
}

void flash::report_erase_failure(std::string why) {
    begin_operation("erase");
    error_code_ = corvane::error_code::uart_chip_erase_failed;
    report({.is_finish = true,
            .is_success = false,
            .error_code = error_code_,
            .error_message = "the rejected device was not erased: " + why});
}

void flash::_report() {
    report({.is_finish = true,
            .is_success = error_code_ == 0,
            .error_code = error_code_,
            .error_message = "",
            .prepare = results_.prepare_result,
            .gyroscope_result = results_.gyro_result,
            .gyroscope_data = results_.gyro_data_dict,
            .rf_result = results_.rf_result,
            .dcxo_trim = results_.dcxo_trim,
            .device_id = identity_ ? identity_->device_id : "",
            .bt_name = bt_name(),
            .bt_addr_with_colon = identity_ ? identity_->with_colon : bt_address().text(),
            .bt_addr_incr = identity_ ? identity_->counter : ""});
}

// ---- burn records ----------------------------------------------------------------

void flash::begin_operation(std::string operation, std::string image_path) {
    recorder_.begin(std::move(operation), std::move(image_path));
    results_.verify_result = check_state::not_run;
    if (recorder_.operation() == "burn") preparation_.forget_written();
}

void flash::record_operation(const job_event& final_report) {
    recorder_.record(final_report, {.slot = index(),
                                    .device = device_name(),
                                    .chip = device_.chip,
                                    .usb_serial = device_.usb_serial,
                                    .identity = identity_ ? &*identity_ : nullptr,
                                    .written = preparation_.written(),
                                    .results = results_,
                                    .error_code = error_code_});
}

}  // namespace corvane
