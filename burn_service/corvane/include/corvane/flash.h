#pragma once
// The burn job base: what every per-device job shares whatever its transport.
// It owns the job's state (the device, the error code, what the burn
// measured, the identity it gave the device) and runs the shared steps
// through its pieces: identity allocation (identity_allocation.h), image
// preparation (image_preparation.h), the package's file store
// (file_store.h), the slot's reports (slot_reporter.h) and the operation's
// burn record (operation_record.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/burn_results.h"
#include "corvane/file_store.h"
#include "corvane/identity_allocation.h"
#include "corvane/image_preparation.h"
#include "corvane/operation_record.h"
#include "corvane/slot_reporter.h"
#include "image/burn_image.h"
#include "image/bytes.h"
#include "image/upex.h"
#include "rf_result.h"
#include "runtime/config_json_file.h"
#include "runtime/job_event.h"
#include "runtime/notifier.h"
#include "runtime/utility.h"

namespace corvane {

// The device a job serves, as its transport names it.
struct job_device {
    std::string chip;  // "tz4101", "tz4106"; "" when unknown
    std::string pid, vid, path, volume;  // a USB device's
    std::string usb_serial;
};

class flash : public device_file_store {
public:
    flash(data_notifyer& bus, config_json_file& config, int index = 0, job_device device = {});
    ~flash() override = default;
    flash(const flash&) = delete;
    flash& operator=(const flash&) = delete;

    // Sets the USB identity; only before the job is handed to other threads.
    void set_attrib(std::string pid, std::string vid, std::string path, std::string volume,
                    bool power);
    // The one attribute that may change while an operation runs.
    void set_power(bool power) { power_.store(power); }

    // Transport operations; the base versions are neutral.
    partition_result set_partiton(int first_percent, int second_percent) override;
    bool fopen(const bytes& device_path) override;
    bool fwrite(const bytes& content) override;
    bool fclose() override;
    virtual bytes _upload_only(std::uint32_t address, std::uint32_t length);
    virtual void download_only(const std::string& up_file_path);
    virtual void erase_only();
    virtual void upload_only(const std::string& up_file_path);

    // Gives the device its identity once per job object (an address from
    // the identity allocator) and makes the new PSM variables that carry it
    // and the calibration; false when no address could be allocated.
    bool _prepare_new_add_kvs();

    // Whether the image's PSM area takes the image's variables and the new
    // ones a factory preparation adds (the gyroscope offsets too when
    // `with_gyro`), at the sizes they will have. Asked before an address is
    // allocated, so an image without a usable PSM area spends none.
    bool identity_fits(const bytes& up_content, bool with_gyro) const;
    // The image with the new variables (image_preparation::with_identity).
    std::optional<burn_image> acquire_up_file_content_by_factory_index(const bytes& up_content);
    std::optional<burn_image> acquire_up_file_content_by_factory_index(bytes&&) = delete;
    // The image with the device's own variables read back and kept
    // (image_preparation::keeping_device_variables); a device area that
    // cannot be read whole fails the burn (error 1007 unless one is set).
    std::optional<burn_image> acquire_up_file_content_by_engineer_device(const bytes& up_content,
                                                                         bool restore_factory);
    std::optional<burn_image> acquire_up_file_content_by_engineer_device(bytes&&, bool) = delete;

    // Writes every file into the device's file storage; false on the first
    // failure (its code kept as the job's).
    bool _download_nand(const std::vector<tar_member>& files);
    // The final report of a job.
    void _report();

    // One operation at a time per device: try_begin claims the job (and
    // forgets a stop meant for an earlier operation), end frees it.
    bool try_begin() {
        if (busy_.exchange(true)) return false;
        stop_.store(false);
        return true;
    }
    // The operation's buffers are gone by now: their memory goes back to the system.
    void end() {
        busy_.store(false);
        busy_.notify_all();
        give_back_free_memory();
    }
    // Waits until no operation holds the job.
    void wait_idle() const {
        while (busy_.load()) busy_.wait(true);
    }
    // Asks the running operation to stop before its next command, block or
    // poll. It then ends with its final report carrying error_code::cancelled
    // and leaves the device as it is.
    void request_stop() { stop_.store(true); }
    bool stop_requested() const { return stop_.load(); }
    // The final report of a request refused because the device is busy.
    void report_refused();
    // The final report of a burn that did not happen (`code` says why: the
    // device did not answer at power-on, the run ended before its burn, ...),
    // recorded like every other one.
    void report_not_burned(int code, std::string message, bool powered);
    // The report of a rejected device that could not be erased: it may still
    // hold an image. Recorded as a failed erase.
    void report_erase_failure(std::string why);

    // The device as the burn records name it: its volume (USB) or burn port (UART).
    virtual std::string device_name() const { return device_.volume; }
    // Records the line client's verdict on the device's last operation.
    void record_verdict(bool pass) { recorder_.record_verdict(pass, device_name()); }

    // The slot (see slot_reporter: reports and renumbering take turns).
    int index() const { return reporter_.index(); }
    void set_index(int index) { reporter_.set_index(index); }
    // The device left: its further reports belong to no slot and are dropped.
    void detach() { reporter_.detach(); }
    // Called with the slot just before each final report reaches the bus.
    void on_final_report(std::function<void(int slot)> before) {
        reporter_.on_final_report(std::move(before));
    }
    const std::string& volume() const { return device_.volume; }
    const std::string& path() const { return device_.path; }
    bool power() const { return power_.load(); }

    // What the job holds, read by the loaders, the transports' jobs and tests
    // once an operation has ended (or before one starts).
    const std::string& chip_name() const { return device_.chip; }
    int error_code() const { return error_code_; }
    const burn_results& results() const { return results_; }
    // The identity this job gave its device; null until it gave one.
    const std::optional<bt_allocation>& given_identity() const { return identity_; }
    // The new PSM variables that carry it; empty until then.
    const std::vector<psm_kv>& new_variables() const { return new_variables_; }
    // The PSM variables the last preparation wrote, and its bt_name.
    const std::vector<std::pair<std::string, bytes>>& written_variables() const {
        return preparation_.written();
    }
    const std::string& bt_name() const { return preparation_.bt_name(); }

protected:
    // Opens the burn record of the operation that starts now ("burn",
    // "erase", "read_back"); its final report closes it with one row.
    void begin_operation(std::string operation, std::string image_path = "");
    // The burned image's size and fingerprint, for the record.
    void note_image(const bytes& up_content) { recorder_.note_image(up_content); }

    void set_error_code(int code) { error_code_ = code; }
    // What the running burn measures, filled in by the transport's job.
    burn_results& measured() { return results_; }
    // A re-burn starts from no measurement; the identity stays.
    void clear_results() { results_ = burn_results{}; }
    const job_device& device() const { return device_; }

    // True (with the error code set to cancelled) when a stop was requested.
    bool cancelled();
    // Writes `event` for this slot (its index set here) as a start_bron_update;
    // a final report records the open operation first.
    void report(job_event event);
    // Keeps a finished calibration's values as the burn's results and reports
    // the success with `message`; always true.
    bool take_rf_result(const corvane::rf_result& result, std::string message);

    config_json_file& this_config;

private:
    // Writes the event without recording.
    void write_report(job_event event) { reporter_.write(std::move(event), device_.volume); }
    // The open operation's burn record, with what the job knows now.
    void record_operation(const job_event& final_report);

    job_device device_;
    int error_code_ = 0;
    burn_results results_;
    std::optional<bt_allocation> identity_;
    std::vector<psm_kv> new_variables_;

    slot_reporter reporter_;
    identity_allocator allocator_;
    image_preparation preparation_;
    operation_recorder recorder_;
    std::atomic<bool> power_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace corvane
