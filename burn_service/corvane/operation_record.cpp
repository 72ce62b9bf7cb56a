/*
 * Collects what is known about one device operation and turns it into a single row of the
 * station's records when its final report arrives. The state in op_ is reset at the start, filled
 * by the note_ methods, then joined with the facts passed to record. The new row's id stays in
 * last_operation_id_, through which a later verdict reaches the same row. Trouble with writing
 * goes to the console as a warning, not back to the caller.
 */
#include "corvane/operation_record.h"

#include <chrono>

#include "image/fingerprint.h"
#include "image/up_file.h"
#include "records/station_records.h"
#include "runtime/bt_address.h"
#include "runtime/burn_settings.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string check_text(check_state state) {
    switch (state) {
        case check_state::passed: return "passed";
        case check_state::failed: return "failed";
        default: return "";
    }
}

}  // namespace

void operation_recorder::begin(std::string operation, std::string image_path) {
    // Drops the previous operation's refusal, image and warned flag. last_operation_id_ lies
    // outside op_, so the earlier row can still receive its verdict.
    op_ = {};
    op_.open = true;
    op_.operation = std::move(operation);
    op_.image_path = std::move(image_path);
    op_.started_ms = now_ms();
}

void operation_recorder::note_image(const bytes& up_content) {
    op_.image_size = static_cast<long long>(up_content.size());
    op_.image_fingerprint = flash_image_fingerprint(up_flash_image(up_content));
}

void operation_recorder::note_allocation(const allocation_result& allocation) {
    op_.refusal = allocation.refusal;
    // The operator has heard of the trouble already, so records_trouble stays silent for the rest
    // of this operation.
    if (allocation.records_trouble_told) op_.warned = true;
}

void operation_recorder::records_trouble(const std::string& why, const std::string& device) {
    if (op_.warned) return;
    op_.warned = true;
    console_line("Warning: device " + device + ": not recorded in the burn records (" + why + ")");
}

void operation_recorder::record(const job_event& final_report, const operation_facts& facts) {
    // Only the first final report after begin makes a row; a repeated one finds open already
    // false.
    if (!op_.open) return;
    op_.open = false;
    station_records* records = station_records::beside(store_.path());
    if (!records) return;

    operation_row row;
    const std::int64_t ended = now_ms();
    row.started = record_time(op_.started_ms);
    row.ended = record_time(ended);
    row.duration_ms = ended - op_.started_ms;
    row.mode = config_mode(store_.get_all());
    row.operation = op_.operation;
    row.slot = facts.slot;
    row.device = facts.device;
    row.chip = facts.chip;
    row.usb_serial = facts.usb_serial;
    row.image_path = op_.image_path;
    row.image_size = op_.image_size;
    row.image_fingerprint = op_.image_fingerprint;
    if (facts.identity) {
        row.allocation_id = facts.identity->allocation_id;
        row.address = facts.identity->with_colon;
        row.device_id = facts.identity->device_id;
    }
    const auto& written = facts.written;
    for (const auto& [name, value] : written) {
        // Names are joined before the address check below, so the list is complete even when the
        // address is known: "bt_addr,device_id".
        if (!row.psm_names.empty()) row.psm_names += ",";
        row.psm_names += name;
        // A device that keeps its own identity (engineering burn) is still traceable.
        if (!row.address.empty()) continue;
        if (name == "bt_addr")
            if (const auto address = bt_address::from_little_endian(value)) row.address = address->text();
    }
    // Needs its own pass: device_id may come before bt_addr in written, and it is taken only once
    // an address is known.
    if (row.device_id.empty() && !row.address.empty()) {
        for (const auto& [name, value] : written)
            if (name == "device_id") row.device_id.assign(value.begin(), value.end());
    }
    const burn_results& results = facts.results;
    row.rf_result = check_text(results.rf_result);
    // Measured values go in only with a passed result; otherwise the row keeps its defaults.
    if (results.rf_result == check_state::passed) {
        row.dcxo_trim = results.dcxo_trim;
        row.freq_drift = results.freq_drift;
        row.rf_power = results.rf_power;
    }
    if (results.gyro_result == check_state::passed) row.gyro = to_json(results.gyro_data_dict).dump();
    row.verification = check_text(results.verify_result);
    row.error_code = final_report.error_code.value_or(facts.error_code);
    const std::string message = final_report.error_message.value_or("");
    // The most specific text wins: refusal, then the report's message, then the meaning of a
    // non-zero code. Code 0 with neither text leaves it empty.
    row.error_message = !op_.refusal.empty() ? op_.refusal
                        : !message.empty()   ? message
                        : row.error_code != 0 ? std::string(error_meaning(row.error_code))
                                              : std::string();
    row.process = record_process();
    std::string why;
    if (auto id = records->add_operation(row, &why)) {
        last_operation_id_.store(*id);
    } else {
        // 0 means no row, so a verdict that follows is dropped instead of landing on the previous
        // operation's row.
        last_operation_id_.store(0);
        records_trouble(why, facts.device);
    }
}

void operation_recorder::record_verdict(bool pass, const std::string& device) {
    const std::int64_t id = last_operation_id_.load();
    station_records* records = station_records::beside(store_.path());
    if (id == 0 || !records) return;
    std::string why;
    if (!records->set_verdict(id, pass ? "pass" : "fail", &why))
        console_line("Warning: device " + device + ": verdict not recorded (" + why + ")");
}

}  // namespace corvane
