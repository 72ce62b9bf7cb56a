#include "util_up/up_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "image/flash_layout.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/utility.h"
#include "util_up/file_helpers.h"
#include "util_up/jpg_checks.h"
#include "util_up/picture_partitions.h"

namespace corvane {
namespace {

bytes slice(byte_view data, std::uint64_t begin, std::uint64_t length) {
    const std::uint64_t from = std::min<std::uint64_t>(begin, data.size());
    const std::uint64_t to = std::min<std::uint64_t>(begin + length, data.size());
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

bool is_pseudo(std::string_view name) {
    return name == boot_area_name || name == table_name;
}

// Adds or, for a name already present, replaces in place (the first position holds).
void put_part(partition_map& parts, std::string name, partition_part part) {
    for (auto& [existing, value] : parts)
        if (existing == name) {
            value = std::move(part);
            return;
        }
    parts.emplace_back(std::move(name), std::move(part));
}

partition_part* find_part(partition_map& parts, std::string_view name) {
    for (auto& [existing, value] : parts)
        if (existing == name) return &value;
    return nullptr;
}

// Only for partitions from the table. The pseudo entries hold their capacity in bytes, which this
// would multiply once more.
std::uint64_t sector_bytes_of(const partition_part& part) {
    return std::uint64_t{part.capacity} * sector_size;
}

}  // namespace

std::string partition_comment(std::string_view name) {
    if (name == psm_name) return "系统信息存储在Flash的变量(可右键点击修改)";
    if (name == welc_name) return " jpg开机图像(可右键点击修改)";
    if (name == pics_name) return "皮肤资源(可右键点击修改)";
    return "";
}

const partition_part* find_part(const partition_map& parts, std::string_view name) {
    for (const auto& [existing, value] : parts)
        if (existing == name) return &value;
    return nullptr;
}

outcome<up_file> up_file::open(const std::filesystem::path& path) {
    auto content = get_file_data(path);
    if (!content) return outcome<up_file>::failure(path.string() + " cannot be read");
    return from_content(std::move(*content));
}

// The constructor does not check again, so this test is what guarantees the header and the table
// address that later code reads.
outcome<up_file> up_file::from_content(bytes content) {
    if (!is_up_file(content)) return outcome<up_file>::failure("not an up file");
    return up_file(std::move(content));
}

up_file::up_file(bytes content) : content_(std::move(content)) {
    init_partitions_from_flash();
}

std::string up_file::get_chip_name_lower() const {
    return up_header_text(content_, up_chip_name_offset, up_chip_name_size);
}
std::string up_file::get_device_type() const {
    return up_header_text(content_, up_device_type_offset, up_device_type_size);
}
std::string up_file::get_up_software_version() const {
    return up_header_text(content_, up_software_version_offset, up_software_version_size);
}

void up_file::init_partitions_from_flash() {
    const byte_view flash = up_flash_image(content_);
    parts_.clear();
    editable_ = false;
    // An up file is long enough to hold the table address.
    const std::uint32_t table_address = partition_table_address(flash).value_or(0);
    parts_.emplace_back(boot_area_name, partition_part{0, table_address, table_address,
                                                       slice(flash, 0, table_address)});
    parts_.emplace_back(table_name,
                        partition_part{table_address, partition_table_size, partition_table_size,
                                       slice(flash, table_address, table_read_size)});

    const auto table = read_partition_table(flash, table_read_size);
    if (!table || table->count > max_parsed_partitions || table->entries.size() != table->count)
        return;
    partition_map parsed;
    for (const auto& entry : table->entries) {
        // A partition named like a pseudo entry would overwrite the boot area or the table.
        if (is_pseudo(entry.tag_text())) return;
        put_part(parsed, entry.tag_text(),
                 partition_part{entry.address, entry.length, entry.capacity,
                                slice(flash, entry.address, entry.length)});
    }
    parts_.insert(parts_.end(), std::make_move_iterator(parsed.begin()),
                  std::make_move_iterator(parsed.end()));
    editable_ = true;
}

outcome<bytes> up_file::init_partitions_from_parts(const partition_map& parts) const {
    const partition_part* boot = find_part(parts, boot_area_name);
    const partition_part* table_part = find_part(parts, table_name);
    if (!boot || !table_part || table_part->data.size() < partition_table_head_size)
        return outcome<bytes>::failure("the image has no readable partition table");

    // Lay the partitions out first so that a damaged table never makes us
    // allocate more than a flash image can describe.
    struct placement {
        const std::string* name;
        const partition_part* part;
        std::uint64_t padded_size;
    };
    std::vector<placement> placements;
    std::uint64_t end = std::uint64_t{boot->data.size()} + partition_table_size;
    for (const auto& [name, part] : parts) {
        if (is_pseudo(name) || part.data.empty()) continue;
        if (end > part.address)
            return outcome<bytes>::failure(fmt::format(
                "partition {} at 0x{:X} overlaps the partitions before it (they end at 0x{:X})",
                name, part.address, end));
        const std::uint64_t padded = aligned_cap_size(part.data.size(), sector_bytes_of(part));
        placements.push_back({&name, &part, padded});
        end = std::uint64_t{part.address} + padded;
    }
    // A few damaged capacities in a small file would otherwise lay out gigabytes.
    // An image has to fit in a package's member, so nothing larger is made.
    if (end > tar_member_limit)
        return outcome<bytes>::failure(fmt::format(
            "the rebuilt image would be {} bytes, more than the {} bytes an image may hold; nothing was changed",
            end, tar_member_limit));

    bytes table(table_part->data.begin(), table_part->data.begin() + partition_table_head_size);
    // The count says how many entries follow: a table that named a partition
    // twice lists it once now, and a count kept as read would make a reader
    // take the zero fill after the last entry for one more partition.
    std::uint32_t listed = 0;
    for (const auto& [name, part] : parts) {
        if (is_pseudo(name)) continue;
        ++listed;
        partition_entry entry;
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 4), entry.tag.begin());
        entry.address = part.address;
        entry.length = static_cast<std::uint32_t>(part.data.size());
        entry.capacity = static_cast<std::uint16_t>(part.capacity);
        const auto encoded = encode_partition_entry(entry);
        table.insert(table.end(), encoded.begin(), encoded.end());
    }
    table.resize(partition_table_size, 0);
    write_le(table, 0, listed, 4);

    try {
        bytes flash = boot->data;
        flash.insert(flash.end(), table.begin(), table.end());
        for (const auto& p : placements) {
            flash.resize(p.part->address, 0);
            flash.insert(flash.end(), p.part->data.begin(), p.part->data.end());
            flash.resize(static_cast<std::size_t>(p.part->address + p.padded_size), 0);
        }
        // The header as read, but describing the flash it now carries.
        const auto fresh_header = make_up_header(flash);
        if (!fresh_header)
            return outcome<bytes>::failure(
                "the CRC library quorn cannot be loaded from the engine folder");
        bytes out(content_.begin(), content_.begin() + up_header_size);
        std::copy(fresh_header->begin() + up_image_length_offset,
                  fresh_header->begin() + up_image_crc_offset + 2,
                  out.begin() + up_image_length_offset);
        out.insert(out.end(), flash.begin(), flash.end());
        // Never hand back a file that every reader would refuse (too short once
        // the bytes after the last partition are left out, say).
        if (!is_up_file(out))
            return outcome<bytes>::failure(
                "the rebuilt image would not be a valid up file; nothing was changed");
        return out;
    } catch (const std::bad_alloc&) {
        return outcome<bytes>::failure("not enough memory to rebuild the image");
    }
}

// The partition must exist in parts_, which both callers have checked. notify is called once,
// either with the reason for the refusal or with done_message.
bool up_file::replace_partition(const std::string& name, bytes data, const char* done_message,
                                const notify_fn& notify) {
    partition_map changed = parts_;
    partition_part* part = find_part(changed, name);
    part->length = static_cast<std::uint32_t>(data.size());
    part->data = std::move(data);
    auto rebuilt = init_partitions_from_parts(changed);
    if (!rebuilt) {
        notify(rebuilt.error());
        return false;
    }
    content_ = std::move(*rebuilt);
    // Reads content_, so it must follow the assignment. It also rebuilds parts_, which ends the
    // validity of pointers the callers took from it.
    init_partitions_from_flash();
    notify(done_message);
    return true;
}

std::uint32_t up_file::get_pics_partition_pics_count() const {
    const partition_part* pics = find_part(parts_, pics_name);
    // The address is passed along because the picture descriptors hold device addresses, and the
    // chip name because it decides the byte order of the pixels.
    return pics ? pics_partition(pics->data, pics->address, get_chip_name_lower()).pics_count() : 0;
}

outcome<std::vector<decoded_picture>> up_file::get_pics_partition_pics() const {
    const partition_part* pics = find_part(parts_, pics_name);
    if (!pics)
        return outcome<std::vector<decoded_picture>>::failure("the image has no PICS partition");
    return pics_partition(pics->data, pics->address, get_chip_name_lower()).pictures();
}

std::vector<bytes> up_file::get_welc_pics() const {
    const partition_part* welc = find_part(parts_, welc_name);
    return welc ? welc_partition(welc->data).pictures() : std::vector<bytes>{};
}

bool up_file::make_pics_partition(const std::vector<std::filesystem::path>& files,
                                  const notify_fn& notify) {
    const partition_part* pics = find_part(parts_, pics_name);
    if (!pics) {
        notify("the image has no PICS partition that can be changed");
        return false;
    }
    auto data = pics_partition(pics->data, pics->address, get_chip_name_lower()).build(files);
    if (!data) {
        notify(data.error());
        return false;
    }
    if (data->size() != pics->data.size()) {
        notify(partition_length_message);
        return false;
    }
    return replace_partition(pics_name, std::move(*data), skin_done_message, notify);
}

bool up_file::make_welc_partition(const std::vector<std::filesystem::path>& files,
                                  const notify_fn& notify) {
    const partition_part* welc = find_part(parts_, welc_name);
    if (!welc) {
        notify("the image has no WELC partition that can be changed");
        return false;
    }
    std::vector<bytes> jpegs;
    for (const auto& file : files) {
        auto jpeg = jpg_proc(file);
        if (!jpeg) {
            notify(jpeg.error());
            return false;
        }
        jpegs.push_back(std::move(*jpeg));
    }
    auto data = welc_partition::build(jpegs);
    if (!data) {
        notify(data.error());
        return false;
    }
    const std::uint64_t capacity = sector_bytes_of(*welc);
    if (aligned_cap_size(data->size(), capacity) != aligned_cap_size(welc->data.size(), capacity)) {
        notify(partition_length_message);
        return false;
    }
    return replace_partition(welc_name, std::move(*data), boot_done_message, notify);
}

bool up_file::save(const std::filesystem::path& path, std::string* why) const {
    return write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(content_.data()), content_.size()),
        why);
}

}  // namespace corvane
