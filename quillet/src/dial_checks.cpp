/*
 * Validates a dial file held in memory and collects the offsets, lengths and ids that a conversion
 * needs into a plan. One reader passes through all steps and its failure flag sticks, so a single
 * read past the end rejects the file at the next check. The order matters: the background is
 * measured from the thumbnail offset and the widget data gathered before it.
 */
#include "dial_checks.h"

#include <algorithm>
#include <cstring>

#include "byte_reader.h"
#include "debug_output.h"
#include "quillet/dial_format.h"

namespace corvane::dial {
namespace {

class dial_reader : public byte_reader {
public:
    using byte_reader::byte_reader;
    // Entry k sits at byte 32 + 4k, so entry 3 is read from byte 44.
    std::uint32_t entry(std::uint64_t k) { return u32(header_size + 4 * k); }
};

bool read_id_text(dial_reader& file, dial_plan& plan) {
    // Widened before the addition, so an offset near the 32-bit limit cannot wrap to a small one.
    plan.id_position = std::uint64_t{file.entry(entry_dial_info)} + dial_info_id_text;
    // The full 32 bytes must exist even when the text is shorter, because that fixed amount is
    // what the database keeps.
    if (!file.require(plan.id_position, id_copy_size) || file.failed()) {
        return false;
    }
    std::string text;
    // The loop has no bound of its own: it ends at the NUL or when a read passes the end of the
    // file.
    for (std::uint64_t at = plan.id_position;; ++at) {
        const std::uint8_t c = file.u8(at);
        if (file.failed()) {
            return false;  // no terminator inside the file
        }
        if (c == 0) {
            break;
        }
        text += static_cast<char>(c);
    }
    plan.id_text = std::move(text);
    return true;
}

// Reads every field first and checks the reader once afterwards. A count of 0 is rejected here,
// while a count above 1 passes and later leaves the background length at 0.
bool read_thumbnail(dial_reader& file, dial_plan& plan) {
    const std::uint64_t record = file.entry(entry_thumbnail);
    plan.thumbnail_count = file.u16(record + thumbnail_count);
    plan.thumbnail_offset = file.u32(record + thumbnail_offset);
    plan.thumbnail_length = file.u32(record + thumbnail_length);
    const std::uint8_t type = file.u8(record + thumbnail_type);
    for (std::size_t i = 0; i < 3; ++i) {
        plan.thumbnail_extra[i] = file.u8(record + thumbnail_extra + i);
    }
    if (file.failed() || plan.thumbnail_count == 0 || type != thumbnail_jpeg ||
        plan.thumbnail_length > max_thumbnail_length) {
        return false;
    }
    return file.require(plan.thumbnail_offset, plan.thumbnail_length);
}

bool read_video_record(dial_reader& file, dial_plan& plan) {
    const std::uint64_t record = file.entry(entry_video);
    plan.video_offset = file.u32(record);
    plan.video_length = file.u32(record + 4);
    plan.has_video = true;
    return !file.failed() && file.require(plan.video_offset, plan.video_length);
}

// The single reference of a background widget: A holds the JPEG, B gets the pixels.
bool read_background(dial_reader& file, dial_plan& plan, std::uint64_t widget, std::uint32_t first_id) {
    plan.view_width = file.u16(widget + widget_view_width);
    plan.view_height = file.u16(widget + widget_view_height);
    plan.source_id = file.u16(widget + widget_references);
    plan.target_id = file.u16(widget + widget_references + 2);
    plan.has_background = true;
    const std::uint32_t records = file.entry(entry_resource_records);
    // An id below the first resource id would wrap the subtraction below to a huge record index.
    if (plan.source_id < first_id) {
        debug_line("-[dial_FP:%d]res_info_p:%x ERROR!\n", 445, records);
        return false;
    }
    // Resource ids index the offset table directly, whereas records are counted from the first id:
    // with first id 6, id 8 uses table entry 8 but record 2, which starts 56 bytes into the
    // records.
    plan.background_offset = file.entry(plan.source_id);
    const std::uint8_t type = file.u8(records + std::uint64_t{plan.source_id - first_id} * resource_record_size);
    if (file.failed()) {
        return false;
    }
    if (type != resource_jpeg) {
        debug_line("-[dial_FP:%d]type:%d is ERROR!\n", 439, type);
        return false;
    }
    // The conversion rewrites B's record, so it has to be a record inside the file.
    if (plan.target_id < first_id) {
        return false;
    }
    plan.target_record = records + std::uint64_t{plan.target_id - first_id} * resource_record_size;
    return file.require(plan.target_record, resource_record_size);
}

// Records vary in length, so each widget's position follows from the one before: 71 bytes plus 4
// per reference, or 75 for one reference. An inflated widget count ends the walk with a failure
// once a record no longer fits in the file.
bool walk_widgets(dial_reader& file, dial_plan& plan, std::uint32_t widget_count, std::uint32_t first_id) {
    std::uint64_t widget = file.entry(entry_widgets);
    for (std::uint32_t i = 0; i < widget_count; ++i) {
        const std::uint8_t type = file.u8(widget + widget_type);
        const std::uint8_t data_type = file.u8(widget + widget_data_type);
        const std::int16_t view_x = file.i16(widget + widget_view_x);
        const std::int16_t view_y = file.i16(widget + widget_view_y);
        const std::uint16_t view_width = file.u16(widget + widget_view_width);
        const std::uint16_t view_height = file.u16(widget + widget_view_height);
        const std::uint16_t references = file.u16(widget + widget_reference_count);
        const std::uint64_t record_size = widget_references + 4 * std::uint64_t{references};
        // Checking the whole record here keeps the reference reads below inside the file.
        if (file.failed() || !file.require(widget, record_size)) {
            return false;
        }
        debug_line("-widget_%d/%d, type:%d, data_type:%d, view:{%d,%d-%d,%d}, res_cnt:%d\n", static_cast<int>(i),
                   static_cast<int>(widget_count), type, data_type, view_x, view_y, view_width, view_height,
                   references);
        for (unsigned j = 0; j < references; ++j) {
            const std::uint64_t reference = widget + widget_references + 4 * j;
            debug_line("-\t -- res_id_%d/%d , %d, %d\n", j, references, file.u16(reference),
                       file.u16(reference + 2));
        }
        if (type == widget_video && !read_video_record(file, plan)) {
            return false;
        }
        if (type == widget_background) {
            // A background without references is logged and passed over; more than one reference
            // rejects the file.
            if (references != 1) {
                debug_line("-[dial_FP:%d]background res_count:%d ERROR!\n", 419, references);
                if (references > 1) {
                    return false;
                }
            } else if (!read_background(file, plan, widget, first_id)) {
                return false;
            }
        }
        widget += record_size;
    }
    return true;
}

// The JPEG runs up to the next entry's data or the thumbnail, whichever comes first.
bool measure_background(dial_reader& file, dial_plan& plan) {
    plan.background_length = 0;
    // Anything but exactly one thumbnail is accepted, with the background length left at 0.
    if (plan.thumbnail_count != 1) {
        debug_line("-thumbnial_info error, count:%d\n", plan.thumbnail_count);
        return true;
    }
    if (!plan.has_background || plan.source_id == 0) {
        return true;
    }
    const std::uint32_t next = file.entry(std::uint64_t{plan.source_id} + 1);
    // With the background at 1000, the next entry at 9000 and the thumbnail at 6000, the end is
    // 6000 and the length 5000.
    const std::uint32_t end = std::min(plan.thumbnail_offset, next);
    // An end before the start would wrap the unsigned subtraction.
    if (file.failed() || end < plan.background_offset) {
        return false;
    }
    plan.background_length = end - plan.background_offset;
    return plan.background_length <= max_background_length;
}

// Adds nothing to the plan: it logs each resource and fails if a table entry or a needed record
// lies outside the file.
bool list_resources(dial_reader& file, std::uint32_t first_id, std::uint32_t resource_count,
                    std::uint32_t total_length) {
    const std::uint64_t records = file.entry(entry_resource_records);
    // Signed 64-bit arithmetic lets first id 0 with no resources give -1, so the loop does not
    // run.
    const std::int64_t last_id = std::int64_t{first_id} + resource_count - 1;
    for (std::uint64_t id = first_id; static_cast<std::int64_t>(id) <= last_id; ++id) {
        const std::uint32_t data = file.entry(id);
        if (file.failed()) {
            return false;
        }
        // A data offset outside the file is no error: the resource is logged without details and
        // its record is not read.
        if (data >= total_length) {
            debug_line("-resource_%d/%d ----\n", static_cast<int>(id), static_cast<int>(last_id));
            continue;
        }
        const std::uint64_t record = records + (id - first_id) * resource_record_size;
        const std::uint8_t type = file.u8(record + resource_type);
        const std::uint8_t format = file.u8(record + resource_format);
        const std::uint32_t word = file.u32(record + resource_packed_word);
        if (file.failed()) {
            return false;
        }
        debug_line("-resource_%d/%d, type:%d, fmt:%d, img_size:%dx%d\n", static_cast<int>(id),
                   static_cast<int>(last_id), type, format, static_cast<int>(packed_width(word)),
                   static_cast<int>(packed_height(word)));
    }
    return true;
}

}  // namespace

std::optional<dial_plan> inspect_dial(std::span<const std::uint8_t> bytes) {
    dial_reader file{bytes};
    dial_plan plan;
    const std::uint32_t total_length = file.u32(header_total_length);
    plan.entry_count = file.u32(header_entry_count);
    const std::uint32_t widget_count = file.u32(header_widget_count);
    const std::uint32_t resource_count = file.u32(header_resource_count);
    const std::uint32_t first_id = file.u32(header_first_resource_id);
    // The stated length must match the actual size exactly, so a truncated or padded file stops
    // here. The table size is computed in 64 bits, since 0x40000000 entries times 4 would be 0 in
    // 32 bits.
    if (file.failed() || total_length != bytes.size() || !file.require(0, header_size) ||
        !file.require(header_size, 4 * std::uint64_t{plan.entry_count})) {
        return std::nullopt;
    }
    if (!read_id_text(file, plan)) {
        return std::nullopt;
    }
    debug_line("-[dial_FP:%d]dial uuid:{%s}.\n", 388, plan.id_text.c_str());
    if (!read_thumbnail(file, plan) || !walk_widgets(file, plan, widget_count, first_id)) {
        return std::nullopt;
    }
    // Tested after the walk because the two widgets may come in either order.
    if (plan.has_video && plan.has_background) {
        debug_line("-[dial_FP:%d]both video & bg image!\n", 460);
        return std::nullopt;
    }
    if (!measure_background(file, plan) || !list_resources(file, first_id, resource_count, total_length)) {
        return std::nullopt;
    }
    return plan;
}

}  // namespace corvane::dial
