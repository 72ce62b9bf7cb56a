#include "image/psm_dll.h"

#include <algorithm>
#include <limits>
#include <map>

#include "image/flash_layout.h"
#include "image/up_file.h"
#include "runtime/layout.h"

namespace corvane {
namespace {

// The bridge reads only the first 256 bytes of the partition table: entries
// after the fifteenth never match.
constexpr std::size_t psm_table_window = 256;
constexpr std::size_t wrap_count_size = 4;
constexpr std::size_t wrap_length_size = 4;

using pc_psm_fn = std::int32_t (*)(std::uint32_t, std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t);

// An overlapping entry is still returned with its flag set, so that find_psm_entry() can reject it
// while psm_area_overlaps_layout() reports it.
struct psm_entry_lookup {
    std::optional<partition_entry> entry;
    bool overlaps_layout = false;
};

bool ranges_meet(std::uint64_t begin, std::uint64_t end, std::uint64_t other_begin, std::uint64_t other_end) {
    return begin < other_end && end > other_begin;
}

// The first "PSMP" entry among the first fifteen, and whether writing its area
// would overwrite the bootloader header, the partition table or the data of
// another partition listed there (the program, the pictures).
psm_entry_lookup look_up_psm_entry(byte_view flash) {
    const auto table = read_partition_table(flash, psm_table_window);
    if (!table || table->count > psm_max_partition_count) return {};
    for (const auto& entry : table->entries) {
        if (!entry.has_tag("PSMP")) continue;
        if (std::uint64_t{entry.address} + entry.length > psm_flash_limit) return {};
        const std::uint64_t begin = entry.address, end = begin + entry.length;
        bool overlaps = entry.length > 0 &&
                        (begin < bootloader_header_size ||
                         ranges_meet(begin, end, table->address, std::uint64_t{table->address} + partition_table_size));
        for (const auto& other : table->entries) {
            if (&other == &entry || entry.length == 0 || other.length == 0) continue;
            if (ranges_meet(begin, end, other.address, std::uint64_t{other.address} + other.length)) overlaps = true;
        }
        return {entry, overlaps};
    }
    return {};
}

std::optional<partition_entry> find_psm_entry(byte_view flash) {
    auto found = look_up_psm_entry(flash);
    if (found.overlaps_layout) return std::nullopt;
    return found.entry;
}

// Bytes one variable takes in the wrap buffer: a 10-byte value needs 256 + 4 + 10 = 270, however
// short its name is.
std::size_t record_size(const psm_variable& v) { return psm_name_field_size + wrap_length_size + v.value.size(); }

constexpr std::uint32_t brindle_slot_count = 32;

// The lock of a brindle slot; an index brindle refuses gets none.
std::unique_lock<std::mutex> hold_slot(std::uint32_t index) {
    // Static, so bridges in different threads contend for the same 32 mutexes.
    static std::mutex slots[brindle_slot_count];
    if (index >= brindle_slot_count) return {};
    return std::unique_lock(slots[index]);
}

}  // namespace

bool psm_area_overlaps_layout(byte_view flash) { return look_up_psm_entry(flash).overlaps_layout; }

std::optional<psm_location> get_psm_from_flash(byte_view flash) {
    const auto entry = find_psm_entry(flash);
    if (!entry) return std::nullopt;
    psm_location location;
    location.address = entry->address;
    // Filling with 0xFF first means a truncated image needs no separate padding step. The look-up
    // has already limited address plus length to 16 MiB, which bounds this allocation.
    location.area.assign(entry->length, 0xFF);
    const std::size_t end = std::size_t{entry->address} + entry->length;
    location.has_psm_data = end <= flash.size();
    if (entry->address < flash.size()) {
        // For an area at 1000 of length 500 in a 1200-byte image, end is 1500 and held is 200; the
        // other 300 bytes stay 0xFF and has_psm_data is false.
        const std::size_t held = std::min(end, flash.size()) - entry->address;
        std::copy_n(flash.begin() + entry->address, held, location.area.begin());
    }
    return location;
}

std::optional<burn_image> flash_with_new_psm(byte_view flash, bytes area) {
    const auto entry = find_psm_entry(flash);
    if (!entry || area.size() != entry->length) return std::nullopt;
    return burn_image(flash, entry->address, std::move(area));
}

std::optional<bytes> get_all_flash_data_from_new_psm(byte_view flash, byte_view area) {
    auto rebuilt = flash_with_new_psm(flash, bytes(area.begin(), area.end()));
    if (!rebuilt) return std::nullopt;
    return rebuilt->to_bytes();
}

std::optional<psm_dll> psm_dll::create(std::uint32_t index, byte_view up_file, byte_view psm_area) {
    return create(index, up_file, psm_area, layout::BRINDLE_DLL_PATH_NAME());
}

std::optional<psm_dll> psm_dll::create(std::uint32_t index, byte_view up_file, byte_view psm_area,
                                       const std::filesystem::path& brindle_path) {
    psm_dll bridge;
    bridge.index_ = index;
    if (!up_file.empty()) {
        // Content shorter than a header is kept whole as the header, leaving an empty flash image
        // instead of reading past the end.
        const auto header_size = std::min(up_file.size(), up_header_size);
        bridge.up_header_ = bytes(up_file.begin(), up_file.begin() + static_cast<std::ptrdiff_t>(header_size));
        bridge.flash_data_ = bytes(up_file.begin() + static_cast<std::ptrdiff_t>(header_size), up_file.end());
        // An entry of zero length is treated like no area, so psm_buff_ is never set but empty.
        if (auto location = get_psm_from_flash(*bridge.flash_data_); location && !location->area.empty()) {
            bridge.psm_addr_ = location->address;
            bridge.has_psm_data_ = location->has_psm_data;
            // The size must be read before the area is moved from on the next line.
            bridge.psm_length_ = static_cast<std::uint32_t>(location->area.size());
            bridge.psm_buff_ = std::move(location->area);
        }
    } else if (!psm_area.empty()) {
        if (psm_area.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        bridge.psm_buff_ = bytes(psm_area.begin(), psm_area.end());
        bridge.psm_length_ = static_cast<std::uint32_t>(psm_area.size());
        bridge.has_psm_data_ = true;
    }
    // Without an area there is nothing to unpack, so neither the library nor a slot lock is taken.
    if (!bridge.psm_buff_) return bridge;

    // The wrap buffer has the area's length because the one length is passed to brindle for both
    // buffers.
    bridge.wrap_buff_ = bytes(*bridge.psm_length_, 0);
    bridge.library_ = platform::shared_library(brindle_path);
    const auto pc_psm_init = bridge.library_.function<pc_psm_fn>("pc_psm_init");
    if (!pc_psm_init) return std::nullopt;
    // This may block until another bridge frees the slot. It has to come before pc_psm_init, which
    // sets up the slot's state; on failure, destroying the local bridge releases the lock.
    bridge.slot_hold_ = hold_slot(index);
    if (pc_psm_init(index, bridge.psm_buff_->data(), *bridge.psm_length_, bridge.wrap_buff_->data(),
                    *bridge.psm_length_) != 0)
        return std::nullopt;
    // The lock travels with the returned bridge, so the slot remains held after this call.
    return bridge;
}

// The variables of a wrap buffer in its order; a record that would run past
// the buffer ends the list.
static std::vector<psm_variable> variables_of_wrap(const bytes& wrap) {
    std::vector<psm_variable> vars;
    if (wrap.size() < wrap_count_size) return vars;
    const std::uint32_t count = read_u32(wrap, 0);
    std::size_t at = wrap_count_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never exceeds the buffer size, so the subtraction cannot wrap. In a 300-byte
        // buffer, a first record with a 10-byte value ends at 274; the 26 bytes left cannot hold
        // the 260 of another record's fixed part.
        if (wrap.size() - at < psm_name_field_size + wrap_length_size) break;
        const auto name_begin = wrap.begin() + static_cast<std::ptrdiff_t>(at);
        // A name that fills its whole field has no terminating zero, and the search then ends at
        // the field's end.
        const auto name_end = std::find(name_begin, name_begin + psm_name_field_size, 0);
        const std::uint32_t length = read_u32(wrap, at + psm_name_field_size);
        at += psm_name_field_size + wrap_length_size;
        // The length comes from the buffer itself, so it is compared with what remains before the
        // value iterators are formed.
        if (wrap.size() - at < length) break;
        const auto value_begin = wrap.begin() + static_cast<std::ptrdiff_t>(at);
        vars.push_back({bytes(name_begin, name_end), bytes(value_begin, value_begin + length)});
        at += length;
    }
    return vars;
}

// Name to value, a later variable of one name replacing an earlier one as the
// store does.
static std::map<bytes, bytes> latest_values(const std::vector<psm_variable>& vars) {
    std::map<bytes, bytes> out;
    for (const auto& v : vars) out[v.name] = v.value;
    return out;
}

std::vector<psm_variable> psm_dll::get_vars() const {
    return wrap_buff_ ? variables_of_wrap(*wrap_buff_) : std::vector<psm_variable>{};
}

bool psm_dll::set_vars(const std::vector<psm_variable>& vars) {
    if (!wrap_buff_) return false;
    std::size_t needed = wrap_count_size;
    for (const auto& v : vars) {
        if (v.name.size() > psm_name_field_size || v.value.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        // Checking after each addition keeps the sum near the buffer size, and nothing has been
        // changed if it fails. Values of 10 and 20 bytes need 4 + 270 + 280 = 554 bytes in total.
        needed += record_size(v);
        if (needed > wrap_buff_->size()) return false;
    }
    bytes wrap;
    wrap.reserve(wrap_buff_->size());
    append_le(wrap, static_cast<std::uint32_t>(vars.size()), 4);
    for (const auto& v : vars) {
        wrap.insert(wrap.end(), v.name.begin(), v.name.end());
        // The name length was limited above, so this adds 0 to 256 zero bytes and the length field
        // starts at a fixed distance into the record.
        wrap.resize(wrap.size() + psm_name_field_size - v.name.size(), 0);
        append_le(wrap, static_cast<std::uint32_t>(v.value.size()), 4);
        wrap.insert(wrap.end(), v.value.begin(), v.value.end());
    }
    // The buffer returns to its full length because brindle is given psm_length_ as its size.
    wrap.resize(wrap_buff_->size(), 0);
    wrap_buff_ = std::move(wrap);
    return true;
}

bool psm_dll::set_vars(std::uint32_t count, const std::vector<std::uint32_t>& /*name_lengths*/,
                       const std::vector<bytes>& names, const std::vector<std::uint32_t>& value_lengths,
                       const std::vector<bytes>& values) {
    if (names.size() < count || value_lengths.size() < count || values.size() < count) return false;
    std::vector<psm_variable> vars;
    vars.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The record's length field comes from the length list; bytes the value
        // does not have cannot be written.
        if (value_lengths[i] > values[i].size()) return false;
        // A listed length shorter than the value cuts it: length 3 with 5 bytes stores the first
        // 3.
        vars.push_back({names[i], bytes(values[i].begin(), values[i].begin() + value_lengths[i])});
    }
    return set_vars(vars);
}

std::optional<bytes> psm_dll::get_psm_buff() {
    error_.clear();
    if (!psm_buff_ || !wrap_buff_) {
        error_ = "the image has no PSM area";
        return std::nullopt;
    }
    const auto pc_psm_init = library_.function<pc_psm_fn>("pc_psm_init");
    const auto pc_psm_uninit = library_.function<pc_psm_fn>("pc_psm_uninit");
    if (!pc_psm_init || !pc_psm_uninit) {
        error_ = "the PSM library cannot be used";
        return std::nullopt;
    }
    // On the first call the lock from create() is normally still held and the slot is already set
    // up, so this branch is skipped.
    if (!slot_hold_.owns_lock()) {
        // Written back before: another bridge may have used the slot since, so
        // it is taken again and told this area's length once more (from a copy,
        // so the wrap buffer keeps the caller's variables).
        slot_hold_ = hold_slot(index_);
        bytes area = *psm_buff_;
        bytes scratch(*psm_length_, 0);
        if (pc_psm_init(index_, area.data(), *psm_length_, scratch.data(), *psm_length_) != 0) {
            slot_hold_ = {};
            error_ = "the PSM library cannot read the area";
            return std::nullopt;
        }
    }
    // Captured before the pack call, which gets the wrap buffer as writable memory. Both sides of
    // the later comparison come from the same parser, so names are cut at the first zero alike.
    const auto wanted = latest_values(get_vars());
    // Packing into a copy leaves psm_buff_ as it was on every failure below.
    bytes area = *psm_buff_;
    if (pc_psm_uninit(index_, area.data(), *psm_length_, wrap_buff_->data(), *psm_length_) != 0) {
        slot_hold_ = {};
        error_ = "the PSM library could not write the area";
        return std::nullopt;
    }
    // The library skips a variable it cannot store (a name longer than it
    // lists, a value the area has no room for) without a word: what it wrote
    // is read back (still holding the slot), and an area that lacks anything
    // asked for is not used.
    bytes written = area;
    // The read-back uses its own copy and listing, so neither the area to be returned nor the
    // caller's wrap buffer is handed to it.
    bytes listing(*psm_length_, 0);
    const bool read_back = pc_psm_init(index_, written.data(), *psm_length_, listing.data(), *psm_length_) == 0;
    // Released on success and failure alike, since what follows touches only local data. A later
    // call takes the slot again through the branch above.
    slot_hold_ = {};
    if (!read_back) {
        error_ = "the PSM library cannot read back the area it wrote";
        return std::nullopt;
    }
    const auto stored = latest_values(variables_of_wrap(listing));
    // With duplicates, the last value counts: "a"=1 then "a"=2 passes if the area holds 2. Extra
    // variables in the area are not treated as an error.
    for (const auto& [name, value] : wanted) {
        auto found = stored.find(name);
        if (found == stored.end() || found->second != value) {
            error_ = "the PSM area cannot hold the variable \"" + std::string(name.begin(), name.end()) +
                     "\" (" + std::to_string(name.size()) + "-byte name, " + std::to_string(value.size()) +
                     "-byte value)";
            return std::nullopt;
        }
    }
    // Committed only after verification, so a repeated call starts from the last area that passed.
    psm_buff_ = std::move(area);
    return psm_buff_;
}

std::optional<bytes> psm_dll::get_up_file_data() {
    // Empty bytes mean there is nothing to rebuild, which callers must tell apart from null, a
    // failure explained by error().
    if (!psm_buff_ || !flash_data_ || !up_header_) return bytes{};
    const auto area = get_psm_buff();
    if (!area) return std::nullopt;
    // flash_data_ itself is not updated, so each call splices the current area into the image as
    // it was loaded.
    auto flash = get_all_flash_data_from_new_psm(*flash_data_, *area);
    if (!flash) {
        error_ = "the image has no PSM area";
        return std::nullopt;
    }
    // The header is copied unchanged; its length and CRC fields are not recomputed here.
    bytes up = *up_header_;
    up.insert(up.end(), flash->begin(), flash->end());
    return up;
}

}  // namespace corvane
