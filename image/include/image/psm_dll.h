#pragma once
// The PSM image bridge: cuts the PSM area ("PSMP") out of an up file's flash
// image (or takes an area read back from a device), has the brindle library
// unpack its variables into a flat wrap buffer, lets the caller replace them,
// has brindle pack them back and splices the new area into the flash image.
//
// Wrap buffer (as long as the area): u32 count, then per variable a 256-byte
// zero-padded name, a u32 value length and the value bytes; zero bytes after.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/burn_image.h"
#include "image/bytes.h"
#include "platform/shared_library.h"

namespace corvane {

inline constexpr std::size_t psm_name_field_size = 256;
// A partition table with more entries than this holds no PSM area.
inline constexpr std::uint32_t psm_max_partition_count = 50;
// Areas are cut only from the first 16 MiB of flash, the range the bootloader's
// 24-bit table address spans; a PSMP entry reaching beyond it is taken as
// damage rather than a reason to allocate gigabytes.
inline constexpr std::uint64_t psm_flash_limit = 16u * 1024 * 1024;

struct psm_variable {
    bytes name;
    bytes value;
    bool operator==(const psm_variable&) const = default;
};

// Where the PSM area lies in a flash image and what of it the image holds.
struct psm_location {
    std::uint32_t address = 0;
    bytes area;                 // always the area's full length; 0xFF where the image ends early
    bool has_psm_data = false;  // the image holds the whole area
};

// True when the image's PSM area (its first "PSMP" entry) lies over the
// bootloader header, the partition table sector or the data of another
// partition of the table (the program, say): writing the area would overwrite
// them, so such an image is not a valid image.
bool psm_area_overlaps_layout(byte_view flash);

// The first "PSMP" entry among the first 15 of the partition table; null when
// the image has no table, more than 50 partitions, no such entry, or an entry
// that overlaps the bootloader header, the partition table or another partition.
std::optional<psm_location> get_psm_from_flash(byte_view flash);

// The flash image with `area` at the PSM address: the bytes before it kept (or
// 0xFF up to it when the image is shorter), and any bytes after the old area's
// end kept behind the new one. Null when the image has no PSM area or `area`
// is not as long as the image's. The result views `flash` and holds only the
// area: `flash` must outlive it.
std::optional<burn_image> flash_with_new_psm(byte_view flash, bytes area);
// The same in one buffer of its own.
std::optional<bytes> get_all_flash_data_from_new_psm(byte_view flash, byte_view area);

// brindle keeps one slot of state per index between pc_psm_init and
// pc_psm_uninit, so a bridge holds its slot's lock from its construction until
// it has written its area back (get_psm_buff) or is destroyed. A second bridge
// on the same slot waits; one thread must not build it while holding the first.
class psm_dll {
public:
    // Builds a bridge for slot `index` (0..31) from an up file or, when that is
    // empty, from a PSM area read back from a device; both empty gives a bridge
    // without an area. Null when brindle cannot be loaded or does not unpack
    // the area (the out-of-memory condition).
    static std::optional<psm_dll> create(std::uint32_t index, byte_view up_file, byte_view psm_area);
    static std::optional<psm_dll> create(std::uint32_t index, byte_view up_file, byte_view psm_area,
                                         const std::filesystem::path& brindle_path);

    std::uint32_t index() const { return index_; }
    const std::optional<bytes>& up_header() const { return up_header_; }
    const std::optional<bytes>& flash_data() const { return flash_data_; }
    const std::optional<bytes>& psm_buff() const { return psm_buff_; }
    std::optional<std::uint32_t> psm_addr() const { return psm_addr_; }
    std::optional<std::uint32_t> psm_length() const { return psm_length_; }
    const std::optional<bytes>& wrap_buff() const { return wrap_buff_; }
    bool has_psm_data() const { return has_psm_data_; }

    // The variables of the wrap buffer in its order; a record that would run
    // past the buffer ends the list.
    std::vector<psm_variable> get_vars() const;

    // Replaces every variable by `vars`, in order. False (wrap buffer unchanged)
    // when there is no area, a name is longer than 256 bytes, or the records do
    // not fit into the area's length.
    bool set_vars(const std::vector<psm_variable>& vars);

    // The list form: `count` variables from parallel lists; name lengths are not
    // used, each record's length comes from `value_lengths`. Also false when a
    // list is shorter than `count` or a length exceeds its value's bytes.
    bool set_vars(std::uint32_t count, const std::vector<std::uint32_t>& name_lengths,
                  const std::vector<bytes>& names, const std::vector<std::uint32_t>& value_lengths,
                  const std::vector<bytes>& values);

    // Has brindle format the area and write the wrap buffer's variables into
    // it, then reads them back; the rewritten area, or null (area unchanged,
    // the reason in `error`) when there is no area, brindle fails or the area
    // does not hold every variable with its value afterwards. Frees the slot
    // for other bridges.
    std::optional<bytes> get_psm_buff();
    // Why the last get_psm_buff or get_up_file_data failed.
    const std::string& error() const { return error_; }

    // The up file rebuilt around the rewritten area. Empty when the bridge has
    // no area or no image (an area read back from a device); null when brindle fails.
    std::optional<bytes> get_up_file_data();

private:
    psm_dll() = default;

    std::uint32_t index_ = 0;
    std::optional<bytes> up_header_;
    std::optional<bytes> flash_data_;
    std::optional<bytes> psm_buff_;
    std::optional<std::uint32_t> psm_addr_;
    std::optional<std::uint32_t> psm_length_;
    std::optional<bytes> wrap_buff_;
    bool has_psm_data_ = false;
    std::string error_;
    platform::shared_library library_;
    std::unique_lock<std::mutex> slot_hold_;
};

}  // namespace corvane
