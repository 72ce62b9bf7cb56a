#pragma once
// The burn job base: what every per-device job shares whatever its transport —
// state and results, the device's identity (Bluetooth address, device id), the
// new PSM variables that carry identity and calibration into the device, the
// two image preparations, the file-storage download and the final report.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/identity_allocation.h"
#include "image/burn_image.h"
#include "image/bytes.h"
#include "rf_result.h"
#include "image/upex.h"
#include "runtime/config_json_file.h"
#include "runtime/job_event.h"
#include "runtime/notifier.h"
#include "runtime/utility.h"

namespace corvane {

class psm_dll;

// One PSM variable: name bytes and value bytes.
using psm_kv = std::pair<bytes, bytes>;

class flash : public notifyer {
public:
    flash(data_notifyer& bus, config_json_file& config, int index = 0, std::string pid = "",
          std::string vid = "", std::string path = "", std::string volume = "");
    ~flash() override = default;

    // Sets the USB identity; only before the job is handed to other threads.
    void set_attrib(std::string pid, std::string vid, std::string path, std::string volume,
                    bool power);
    // The one attribute that may change while an operation runs.
    void set_power(bool power) { power_.store(power); }

    // Transport operations; the base versions are neutral.
    struct partition_result {
        bool success = true;
        std::int8_t emmc = 0;
    };
    virtual partition_result set_partiton(int first_percent, int second_percent);
    virtual bool fopen(const bytes& device_path);
    virtual bool fwrite(const bytes& content);
    virtual bool fclose();
    virtual bytes _upload_only(std::uint32_t address, std::uint32_t length);
    virtual void download_only(const std::string& up_file_path);
    virtual void erase_only();
    virtual void upload_only(const std::string& up_file_path);

    // Fills the new PSM variables, bt_addr, incr and device_id once per job
    // object; false when no address could be allocated.
    bool _prepare_new_add_kvs();

    // Whether the image's PSM area takes the image's variables and the new
    // ones a factory preparation adds (the gyroscope offsets too when
    // `with_gyro`), at the sizes they will have. Asked before an address is
    // allocated, so an image without a usable PSM area spends none.
    bool identity_fits(const bytes& up_content, bool with_gyro);
    // Flash image (without the 256-byte header) with the image's variables
    // followed by the new ones; null when the image has no PSM area or the
    // variables cannot be written. Both preparations return the image as a
    // view of `up_content` with the device's own PSM area: `up_content`, the
    // one copy every device burning it shares, must outlive the result.
    std::optional<burn_image> acquire_up_file_content_by_factory_index(const bytes& up_content);
    std::optional<burn_image> acquire_up_file_content_by_factory_index(bytes&&) = delete;
    // Flash image with the image's variables merged under the device's own;
    // the image's flash part unchanged when nothing needs merging; null on failure.
    std::optional<burn_image> acquire_up_file_content_by_engineer_device(const bytes& up_content);
    std::optional<burn_image> acquire_up_file_content_by_engineer_device(bytes&&) = delete;

    // Regular-file members of a package in archive order; null when unreadable.
    static std::optional<std::vector<tar_member>> _get_tar_name_contents_dict(
        const std::string& upex_path);
    // Writes every file into the device's file storage; false on the first failure.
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
    virtual std::string device_name() const { return volume_; }
    // Records the line client's verdict on the device's last operation.
    void record_verdict(bool pass);

    // The slot. The loader renumbers the slots when a device leaves; a report
    // is written whole under the same lock as a renumbering, so each report
    // reaches the bus with the slot its device held then: reports before a
    // renumbering precede the slot_polling event that announces it, later
    // ones carry the new slot.
    int index() const { return index_.load(); }
    void set_index(int index);
    // The device left: its further reports belong to no slot and are dropped.
    void detach();
    // Called with the slot just before each final report reaches the bus, so
    // that whoever hears of the end finds it already taken as ended (a
    // verdict may come back faster than the job's next statement runs).
    void on_final_report(std::function<void(int slot)> before);
    const std::string& volume() const { return volume_; }
    const std::string& path() const { return path_; }
    bool power() const { return power_.load(); }

    // Identity and results, read by tests and by the transport jobs.
    std::string chip_name;
    std::string bt_addr = "00:00:00:00:00:00";
    std::string incr;
    std::string bt_name;
    std::string device_id;
    int error_code = 0;
    std::vector<psm_kv> new_add_kvs_list;
    std::vector<std::pair<std::string, bytes>> all_psm_dict;
    bool rf_check = false;
    bool restore_factory = false;
    bool gyro_check = false;
    // What one burn measured; a re-burn of the same job clears it, never the
    // identity above.
    struct burn_results {
        check_state prepare_result = check_state::not_run;
        check_state rf_result = check_state::not_run;
        std::int32_t dcxo_trim = 0;
        std::uint32_t rf_power = 0;
        std::uint32_t freq_drift = 0;
        check_state gyro_result = check_state::not_run;
        // Six signed 16-bit little-endian offsets, gyroscope x, y, z then
        // accelerometer x, y, z, followed by six unused bytes.
        bytes gyro_data = bytes(18, 0);
        gyroscope_values gyro_data_dict;
        // Flash-write progress in percent, kept by the subclass.
        double download_present = 0;
        // The check of the written flash (CRC per block, or the byte sum).
        check_state verify_result = check_state::not_run;
    };
    burn_results results;

protected:
    // Opens the burn record of the operation that starts now ("burn",
    // "erase", "read_back"); its final report closes it with one row.
    void begin_operation(std::string operation, std::string image_path = "");
    // The burned image's size and fingerprint, for the record.
    void note_image(const bytes& up_content);

    // True (with error_code set to cancelled) when a stop was requested.
    bool cancelled();
    // Writes `event` for this slot (its index set here) as a start_bron_update;
    // a final report records the open operation first.
    void report(job_event event);
    // Sets bt_name from all_psm_dict ("null" when absent).
    void take_bt_name();
    // Keeps a finished calibration's values as the burn's results and reports
    // the success with `message`; always true.
    bool take_rf_result(const corvane::rf_result& result, std::string message);
    // Replaces the variables of `area_bridge` (a bridge over the PSM area of
    // `flash_image` alone) by `collection`, records all_psm_dict and returns the image
    // with the rewritten area, or null.
    std::optional<burn_image> rebuild_with(psm_dll& area_bridge, byte_view flash_image,
                                           const std::vector<psm_kv>& collection);

    config_json_file& this_config;
    std::string pid_, vid_, path_, volume_;
    std::string usb_serial_;

private:
    // Writes the event without recording.
    void write_report(job_event event);
    void record_operation(const job_event& final_report);
    // One console line per operation when the records cannot be written.
    void records_trouble(const std::string& why);

    struct operation_record {
        bool open = false;
        std::string operation, image_path;
        std::int64_t started_ms = 0;
        std::optional<long long> image_size;
        std::string image_fingerprint;
        bool warned = false;
        std::string refusal;  // why an address was refused
    };
    operation_record op_;
    identity_allocator allocator_;
    std::optional<std::int64_t> allocation_id_;
    std::atomic<std::int64_t> last_operation_id_{0};  // 0: none

    std::atomic<int> index_;
    std::mutex report_mutex_;  // held while a report is written, and by set_index and detach
    bool detached_ = false;    // guarded by report_mutex_
    std::function<void(int)> before_final_report_;  // guarded by report_mutex_
    std::atomic<bool> power_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace corvane
