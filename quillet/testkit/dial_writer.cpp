#include "quillet_testkit/dial_writer.h"

#include <algorithm>

#include "quillet/dial_format.h"

namespace corvane::dial {
namespace {

constexpr std::size_t thumbnail_record_bytes = 36;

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
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

std::size_t round_up4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::vector<resource_spec> plain_resources(int count) {
    std::vector<resource_spec> resources;
    for (int i = 0; i < count; ++i) {
        resource_spec r{3, 1, 16u << 10 | 16u << 21, std::vector<std::uint8_t>(64 + 16 * i, static_cast<std::uint8_t>(i))};
        resources.push_back(std::move(r));
    }
    return resources;
}

}  // namespace

std::vector<std::uint8_t> write_dial(const dial_spec& spec) {
    const std::size_t entry_count = spec.first_resource_id + spec.resources.size();
    const std::size_t table = header_size;
    const std::size_t info = table + 4 * entry_count;
    const std::size_t widgets = info + dial_info_id_text + round_up4(std::max(id_copy_size, spec.id.size() + 1));
    std::size_t records = widgets;
    for (const widget_spec& w : spec.widgets) {
        records += widget_references + 4 * w.references.size();
    }
    const std::size_t thumbnail_record = records + resource_record_size * spec.resources.size();
    const std::size_t video_record = thumbnail_record + thumbnail_record_bytes;
    std::size_t data = video_record + video_record_size;
    std::vector<std::size_t> resource_offsets;
    for (const resource_spec& r : spec.resources) {
        resource_offsets.push_back(data);
        data += r.data.size();
    }
    const std::size_t thumbnail = data;
    const std::size_t video = thumbnail + spec.thumbnail.size();
    const std::size_t total = video + spec.video.size();

    byte_sink out{total};
    out.u32(header_total_length, static_cast<std::uint32_t>(total));
    out.u32(header_entry_count, static_cast<std::uint32_t>(entry_count));
    out.u32(header_widget_count, static_cast<std::uint32_t>(spec.widgets.size()));
    out.u32(header_resource_count, static_cast<std::uint32_t>(spec.resources.size()));
    out.u32(header_first_resource_id, spec.first_resource_id);
    const auto entry = [&](std::size_t k, std::size_t offset) { out.u32(table + 4 * k, static_cast<std::uint32_t>(offset)); };
    entry(entry_dial_info, info);
    entry(entry_widgets, widgets);
    entry(entry_resource_records, records);
    entry(entry_thumbnail, thumbnail_record);
    entry(entry_video, video_record);

    out.copy(info + dial_info_id_text, std::vector<std::uint8_t>(spec.id.begin(), spec.id.end()));

    std::size_t w_at = widgets;
    for (const widget_spec& w : spec.widgets) {
        out.u8(w_at + widget_type, w.type);
        out.u8(w_at + widget_data_type, w.data_type);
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

    for (std::size_t i = 0; i < spec.resources.size(); ++i) {
        const resource_spec& r = spec.resources[i];
        const std::size_t at = records + resource_record_size * i;
        out.u8(at + resource_type, r.type);
        out.u8(at + resource_format, r.format);
        out.u32(at + resource_packed_word, r.packed_word);
        // Data-less resources sit at the end, where appended data will go.
        entry(spec.first_resource_id + i, r.data.empty() ? total : resource_offsets[i]);
        out.copy(resource_offsets[i], r.data);
    }

    out.u16(thumbnail_record + thumbnail_count, spec.thumbnail_count);
    out.u32(thumbnail_record + thumbnail_offset, static_cast<std::uint32_t>(thumbnail));
    out.u32(thumbnail_record + thumbnail_length, static_cast<std::uint32_t>(spec.thumbnail.size()));
    out.u8(thumbnail_record + thumbnail_type, spec.thumbnail_type);
    for (std::size_t i = 0; i < 3; ++i) {
        out.u8(thumbnail_record + thumbnail_extra + i, spec.thumbnail_extra[i]);
    }
    out.copy(thumbnail, spec.thumbnail);

    if (!spec.video.empty()) {
        out.u32(video_record, static_cast<std::uint32_t>(video));
        out.u32(video_record + 4, static_cast<std::uint32_t>(spec.video.size()));
        out.copy(video, spec.video);
    }
    return out.take();
}

dial_spec background_dial(std::string id, std::vector<std::uint8_t> jpeg, std::uint16_t view_width,
                          std::uint16_t view_height, std::vector<std::uint8_t> thumbnail, int extra) {
    dial_spec spec;
    spec.id = std::move(id);
    spec.thumbnail = std::move(thumbnail);
    spec.resources = plain_resources(extra);
    const auto source = static_cast<std::uint16_t>(spec.first_resource_id + spec.resources.size());
    const auto target = static_cast<std::uint16_t>(source + 1);
    spec.resources.push_back({resource_jpeg, 0, std::uint32_t{view_width} << 10 | std::uint32_t{view_height} << 21,
                              std::move(jpeg)});
    spec.resources.push_back({0, 0, 0x3E0u | 0x1Fu, {}});
    spec.widgets.push_back({widget_background, 0, 0, 0, view_width, view_height, {{source, target}}});
    for (int i = 0; i < extra; ++i) {  // a small picture widget per plain resource
        const auto resource = static_cast<std::uint16_t>(spec.first_resource_id + static_cast<std::uint32_t>(i));
        spec.widgets.push_back({3, 1, static_cast<std::int16_t>(20 * i), 40, 16, 16, {{resource, resource}}});
    }
    return spec;
}

dial_spec video_dial(std::string id, std::vector<std::uint8_t> video, std::vector<std::uint8_t> thumbnail,
                     int extra) {
    dial_spec spec;
    spec.id = std::move(id);
    spec.thumbnail = std::move(thumbnail);
    spec.video = std::move(video);
    spec.resources = plain_resources(extra);
    spec.widgets.push_back({widget_video, 0, 0, 0, 240, 240, {}});
    for (int i = 0; i < extra; ++i) {
        const auto resource = static_cast<std::uint16_t>(spec.first_resource_id + static_cast<std::uint32_t>(i));
        spec.widgets.push_back({3, 1, static_cast<std::int16_t>(20 * i), 40, 16, 16, {{resource, resource}}});
    }
    return spec;
}

}  // namespace corvane::dial
