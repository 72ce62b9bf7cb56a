#pragma once
// The burn records row of a job's operation: opened when the operation
// starts, written once, just before its final report reaches the bus, and
// the line client's verdict on it later.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/burn_results.h"
#include "corvane/identity_allocation.h"
#include "image/bytes.h"
#include "runtime/config_json_file.h"
#include "runtime/job_event.h"

namespace corvane {

// What the job knows of its device and its burn when an operation ends.
struct operation_facts {
    int slot = -1;
    std::string device;  // its volume (USB) or burn port (UART)
    std::string chip;
    std::string usb_serial;
    const bt_allocation* identity = nullptr;  // the address the job gave, null when none
    // The PSM variables the last preparation wrote, by name.
    const std::vector<std::pair<std::string, bytes>>& written;
    const burn_results& results;
    int error_code = 0;
};

class operation_recorder {
public:
    // Records in the burn records beside `store`'s file (none for a store
    // without a file), in the store's mode.
    explicit operation_recorder(const config_json_file& store) : store_(store) {}

    // Opens the record of the operation that starts now ("burn", "erase",
    // "read_back"); the one left open before is dropped.
    void begin(std::string operation, std::string image_path = "");
    // The operation in the open record ("" when none was opened).
    const std::string& operation() const { return op_.operation; }
    // The burned image's size and fingerprint.
    void note_image(const bytes& up_content);
    // What the identity allocation said besides the address: a refused reuse
    // becomes the row's message; trouble already told is not told again.
    void note_allocation(const allocation_result& allocation);

    // Writes the open record's row and closes it (nothing when none is
    // open): `final_report`'s code and message, or the job's.
    void record(const job_event& final_report, const operation_facts& facts);
    // Records the line client's verdict on the last row written.
    void record_verdict(bool pass, const std::string& device);

private:
    // One console line per operation when the records cannot be written.
    void records_trouble(const std::string& why, const std::string& device);

    struct open_record {
        bool open = false;
        std::string operation, image_path;
        std::int64_t started_ms = 0;
        std::optional<long long> image_size;
        std::string image_fingerprint;
        bool warned = false;
        std::string refusal;  // why an address was refused
    };
    const config_json_file& store_;
    open_record op_;
    std::atomic<std::int64_t> last_operation_id_{0};  // 0: none
};

}  // namespace corvane
