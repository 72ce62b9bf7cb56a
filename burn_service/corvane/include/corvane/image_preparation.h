#pragma once
// Image preparation: the flash image a job burns, a view of the shared image
// with the device's own PSM area, and the new PSM variables that carry the
// device's identity and calibration into it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/burn_results.h"
#include "corvane/identity_allocation.h"
#include "image/burn_image.h"
#include "image/bytes.h"

namespace corvane {

class psm_dll;

// One PSM variable: name bytes and value bytes.
using psm_kv = std::pair<bytes, bytes>;

// The new variables of a device given `identity`: bt_addr, device_id and
// freq_drift (from `results`, clamped there to 65535 when it does not fit two
// bytes), then gyro_offset and accel_offset after a passed gyroscope read.
std::vector<psm_kv> identity_variables(const bt_allocation& identity, burn_results& results);
// Stand-ins of the sizes those variables will have, with `device_id` as the
// device id (the gyroscope offsets too when `with_gyro`).
std::vector<psm_kv> identity_stand_ins(const std::string& device_id, bool with_gyro);

class image_preparation {
public:
    // How the device's own PSM area is read: `length` bytes from `address`;
    // null when it could not be read whole.
    using area_reader = std::function<std::optional<bytes>(std::uint32_t address, std::uint32_t length)>;

    // The bridges of each preparation use brindle slot `slot` (the job's
    // index): a bridge holds its slot from its creation until it is written back.

    // Whether the image's PSM area takes the image's variables and
    // `additions` at their sizes.
    static bool fits(const bytes& up_content, const std::vector<psm_kv>& additions,
                     std::uint32_t slot);
    // Flash image (without the 256-byte header) with the image's variables
    // followed by `identity`; null when the image has no PSM area or the
    // variables cannot be written. Both preparations return the image as a
    // view of `up_content` with the device's own PSM area: `up_content`, the
    // one copy every device burning it shares, must outlive the result.
    std::optional<burn_image> with_identity(const bytes& up_content,
                                            const std::vector<psm_kv>& identity, std::uint32_t slot);
    std::optional<burn_image> with_identity(bytes&&, const std::vector<psm_kv>&, std::uint32_t) = delete;
    // Flash image with the image's variables merged under the device's own
    // (read through `read_area` when the image has variables or
    // `restore_factory`, which adds restore_factory = 1); the image's flash
    // part unchanged when nothing needs merging; null on failure.
    std::optional<burn_image> keeping_device_variables(const bytes& up_content,
                                                       bool restore_factory,
                                                       const area_reader& read_area,
                                                       std::uint32_t slot);
    std::optional<burn_image> keeping_device_variables(bytes&&, bool, const area_reader&,
                                                       std::uint32_t) = delete;

    // The variables the last preparation wrote, by name, in the order written.
    const std::vector<std::pair<std::string, bytes>>& written() const { return written_; }
    // A new burn starts: what the last preparation wrote belongs to that one.
    void forget_written() { written_.clear(); }
    // bt_name as the last preparation left it ("null" when it wrote none;
    // "" before the first).
    const std::string& bt_name() const { return bt_name_; }

private:
    // Replaces the variables of `area_bridge` (a bridge over the PSM area of
    // `flash_image` alone) by `collection`, keeps them as written and returns
    // the image with the rewritten area, or null.
    std::optional<burn_image> rebuild_with(psm_dll& area_bridge, byte_view flash_image,
                                           const std::vector<psm_kv>& collection);
    void take_bt_name();

    std::vector<std::pair<std::string, bytes>> written_;
    std::string bt_name_;
};

}  // namespace corvane
