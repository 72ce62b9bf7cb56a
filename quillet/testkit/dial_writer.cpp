/*
 * Builds a dial file in memory from a dial_spec, and makes two ready-made kinds of spec: a face
 * with a background picture and one with a video. write_dial first walks the spec to fix the
 * position of each section, then allocates a zeroed buffer of the exact total and fills it at
 * those positions. The positions and the writes must agree, so a change to a section's size has to
 * be made in both halves. The two spec builders give resources consecutive ids in the order they
 * are pushed, and their widgets refer to those ids.
 */
#include "quillet_testkit/dial_writer.h"

#include <algorithm>

#include "quillet/dial_format.h"

namespace corvane::dial {
namespace {

constexpr std::size_t thumbnail_record_bytes = 36;

// The buffer starts zeroed and never grows, so a field nobody writes reads as zero. Numbers are
// stored low byte first: u32 of 0x11223344 puts 44 33 22 11 in the file. The number writers throw
// when they pass the end, while copy relies on the caller having counted the data into the size.
class byte_sink {
public:
    explicit byte_sink(std::size_t size) : bytes_(size) {}
    void u8(std::size_t at, std::uint8_t v) { bytes_.at(at) = v; }
    void u16(std::size_t at, std::uint16_t v) {
        u8(at, static_cast<std::uint8_t>(v));
        u8(at + 1, static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::size_t at, std::uint32_t v) {
        u16(at, static_cast<std::uint16_t>(v));
        u16(at + 2, static_cast<std::uint16_t>(v >> 16));
    }
    void copy(std::size_t at, const std::vector<std::uint8_t>& data) {
        std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Moves the buffer out, so this is the last call on a sink.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Rounds up to a multiple of four: 37 gives 40, and 40 stays 40.
std::size_t round_up4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The resources differ in length (64, 80, 96 bytes and so on) and are filled with their own index,
// so a mixed-up offset shows in the contents. The packed word gives each a size of 16x16.
std::vector<resource_spec> plain_resources(int count) {
    std::vector<resource_spec> resources;
    for (int i = 0; i < count; ++i) {
        resource_spec r{3, 1, 16u << 10 | 16u << 21, std::vector<std::uint8_t>(64 + 16 * i, static_cast<std::uint8_t>(i))};
        resources.push_back(std::move(r));
    }
    return resources;
}

}  // namespace

std::vector<std::uint8_t> write_dial(const dial_spec& plan) {
    // Resource ids index the offset table directly, so the table also has slots for the ids below
    // the first resource. With first id 6 and four resources it has 10 entries and takes 40 bytes.
    const std::size_t entry_count = plan.first_resource_id + plan.resources.size();
    const std::size_t table = header_size;
    const std::size_t info = table + 4 * entry_count;
    // A short id still gets id_copy_size bytes, so a reader copying that many stays inside this
    // section. A longer one gets room for its terminating zero.
    const std::size_t widgets = info + dial_info_id_text + round_up4(std::max(id_copy_size, plan.id.size() + 1));
    std::size_t records = widgets;
    for (const widget_spec& w : plan.widgets) {
        // Widgets vary in length: four bytes follow the fixed part for each reference, two for
        // either id.
        records += widget_references + 4 * w.references.size();
    }
    const std::size_t thumbnail_record = records + resource_record_size * plan.resources.size();
    const std::size_t video_record = thumbnail_record + thumbnail_record_bytes;
    std::size_t data = video_record + video_record_size;
    std::vector<std::size_t> resource_offsets;
    for (const resource_spec& r : plan.resources) {
        // An empty resource does not advance the position, so its offset here equals that of
        // whatever follows. The table gets a different offset for it below.
        resource_offsets.push_back(data);
        data += r.data.size();
    }
    const std::size_t thumbnail = data;
    const std::size_t video = thumbnail + plan.thumbnail.size();
    const std::size_t total = video + plan.video.size();

    byte_sink out{total};
    out.u32(header_total_length, static_cast<std::uint32_t>(total));
    out.u32(header_entry_count, static_cast<std::uint32_t>(entry_count));
    out.u32(header_widget_count, static_cast<std::uint32_t>(plan.widgets.size()));
    out.u32(header_resource_count, static_cast<std::uint32_t>(plan.resources.size()));
    out.u32(header_first_resource_id, plan.first_resource_id);
    const auto entry = [&](std::size_t k, std::size_t offset) { out.u32(table + 4 * k, static_cast<std::uint32_t>(offset)); };
    entry(entry_dial_info, info);
    entry(entry_widgets, widgets);
    entry(entry_resource_records, records);
    entry(entry_thumbnail, thumbnail_record);
    entry(entry_video, video_record);

    // The terminating zero is not written, because the buffer already holds it.
    out.copy(info + dial_info_id_text, std::vector<std::uint8_t>(plan.id.begin(), plan.id.end()));

    std::size_t w_at = widgets;
    for (const widget_spec& w : plan.widgets) {
        out.u8(w_at + widget_type, w.type);
        out.u8(w_at + widget_data_type, w.data_type);
        // The cast keeps the two's complement bits, so -5 is stored as 0xFFFB.
        out.u16(w_at + widget_view_x, static_cast<std::uint16_t>(w.view_x));
        out.u16(w_at + widget_view_y, static_cast<std::uint16_t>(w.view_y));
        out.u16(w_at + widget_view_width, w.view_width);
        out.u16(w_at + widget_view_height, w.view_height);
        out.u16(w_at + widget_reference_count, static_cast<std::uint16_t>(w.references.size()));
        for (std::size_t j = 0; j < w.references.size(); ++j) {
            out.u16(w_at + widget_references + 4 * j, w.references[j].first);
            out.u16(w_at + widget_references + 4 * j + 2, w.references[j].second);
        }
        w_at += widget_references + 4 * w.references.size();
    }

    for (std::size_t i = 0; i < plan.resources.size(); ++i) {
        const resource_spec& r = plan.resources[i];
        const std::size_t at = records + resource_record_size * i;
        out.u8(at + resource_type, r.type);
        out.u8(at + resource_format, r.format);
        out.u32(at + resource_packed_word, r.packed_word);
        // Data-less resources sit at the end, where appended data will go.
        entry(plan.first_resource_id + i, r.data.empty() ? total : resource_offsets[i]);
        out.copy(resource_offsets[i], r.data);
    }

    out.u16(thumbnail_record + thumbnail_count, plan.thumbnail_count);
    out.u32(thumbnail_record + thumbnail_offset, static_cast<std::uint32_t>(thumbnail));
    out.u32(thumbnail_record + thumbnail_length, static_cast<std::uint32_t>(plan.thumbnail.size()));
    out.u8(thumbnail_record + thumbnail_type, plan.thumbnail_type);
    for (std::size_t i = 0; i < 3; ++i) {
        out.u8(thumbnail_record + thumbnail_extra + i, plan.thumbnail_extra[i]);
    }
    out.copy(thumbnail, plan.thumbnail);

    // Without a video the record keeps its place and its table entry, but its offset and length
    // stay zero.
    if (!plan.video.empty()) {
        out.u32(video_record, static_cast<std::uint32_t>(video));
        out.u32(video_record + 4, static_cast<std::uint32_t>(plan.video.size()));
        out.copy(video, plan.video);
    }
    return out.take();
}

// With `extra` = 2 the plain resources get ids 6 and 7, the JPEG 8 and the empty target 9. The ids
// are worked out before the JPEG is pushed, so nothing may be added to the resources in between.
dial_spec background_dial(std::string id, std::vector<std::uint8_t> jpeg, std::uint16_t view_width,
                          std::uint16_t view_height, std::vector<std::uint8_t> thumbnail, int extra) {
    dial_spec plan;
    plan.id = std::move(id);
    plan.thumbnail = std::move(thumbnail);
    plan.resources = plain_resources(extra);
    const auto source = static_cast<std::uint16_t>(plan.first_resource_id + plan.resources.size());
    const auto target = static_cast<std::uint16_t>(source + 1);
    // The width starts at bit 10 and the height at bit 21 of the packed word.
    plan.resources.push_back({resource_jpeg, 0, std::uint32_t{view_width} << 10 | std::uint32_t{view_height} << 21,
                              std::move(jpeg)});
    // The low ten bits are set and the size is left zero, so a test can tell which flags the
    // conversion clears and which it keeps.
    plan.resources.push_back({0, 0, 0x3E0u | 0x1Fu, {}});
    // The background is widget 0, ahead of the plain ones.
    plan.widgets.push_back({widget_background, 0, 0, 0, view_width, view_height, {{source, target}}});
    for (int i = 0; i < extra; ++i) {  // a small picture widget per plain resource
        const auto resource = static_cast<std::uint16_t>(plan.first_resource_id + static_cast<std::uint32_t>(i));
        plan.widgets.push_back({3, 1, static_cast<std::int16_t>(20 * i), 40, 16, 16, {{resource, resource}}});
    }
    return plan;
}

// The video is not a resource: it has no id, and its widget carries no references. The plain
// resources therefore take the ids from 6 on with nothing after them.
dial_spec video_dial(std::string id, std::vector<std::uint8_t> video, std::vector<std::uint8_t> thumbnail,
                     int extra) {
    dial_spec plan;
    plan.id = std::move(id);
    plan.thumbnail = std::move(thumbnail);
    plan.video = std::move(video);
    plan.resources = plain_resources(extra);
    plan.widgets.push_back({widget_video, 0, 0, 0, 240, 240, {}});
    for (int i = 0; i < extra; ++i) {
        const auto resource = static_cast<std::uint16_t>(plan.first_resource_id + static_cast<std::uint32_t>(i));
        plan.widgets.push_back({3, 1, static_cast<std::int16_t>(20 * i), 40, 16, 16, {{resource, resource}}});
    }
    return plan;
}

}  // namespace corvane::dial
