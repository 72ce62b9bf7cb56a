/*
 * Reads and writes the byte layouts of the two picture partitions. For PICS, pictures() turns each
 * descriptor's device address back into an offset and hands that slice to decode_picture, while
 * build() goes the other way: it sorts and converts the files, then collects descriptors and
 * pixels apart and joins them. For WELC, the constructor checks the entry list once and pictures()
 * slices the data relying on that check.
 */
#include "util_up/picture_partitions.h"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <optional>

#include "runtime/utility.h"
#include "util_up/img_converter.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The colour format named by the first matching component of `file`'s path.
std::optional<std::string> colour_format_of(const fs::path& file) {
    // The path is walked from its root down, so in 565/4bit/a.png the outer folder 565 decides.
    // Names must match exactly, case included.
    for (const auto& component : file) {
        const std::string name = component.string();
        if (std::find(supported_colors.begin(), supported_colors.end(), name) !=
            supported_colors.end())
            return name;
    }
    return std::nullopt;
}

QString base_name(const fs::path& file) {
    return QString::fromStdString(file.filename().string());
}

}  // namespace

pics_partition::pics_partition(byte_view data, std::uint32_t address, std::string chip_name)
    : data_(data),
      count_(data.size() >= 4 ? read_u32(data, 0) : 0),
      address_(address),
      chip_name_(std::move(chip_name)) {}

outcome<std::vector<decoded_picture>> pics_partition::pictures() const {
    using result = outcome<std::vector<decoded_picture>>;
    const byte_view data = data_;
    // Computed in 64 bits because the count comes from the data and could wrap a 32-bit product.
    // Four pictures give 4 + 12 * 4 = 52. Data under 4 bytes fails the next test too, as the count
    // is then 0 but this end is still 4.
    const std::uint64_t heads_end = 4 + std::uint64_t{picture_descriptor_size} * count_;
    if (heads_end > data.size())
        return result::failure(fmt::format(
            "the PICS partition is {} bytes long, too short for the descriptors of its {} pictures",
            data.size(), count_));
    std::vector<decoded_picture> out;
    for (std::uint32_t i = 0; i < count_; ++i) {
        picture_descriptor head{};
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(4 + picture_descriptor_size * i),
                    head.size(), head.begin());
        const std::uint64_t size = read_u32(head, 4);
        // Descriptors hold device addresses.
        const std::int64_t offset = std::int64_t{read_u32(head, 8)} - device_flash_base - address_;
        // The offset is signed, so an address below the partition comes out negative and fails the
        // first test before the cast to unsigned. Data overlapping the descriptors is refused as
        // well.
        if (offset < static_cast<std::int64_t>(heads_end) ||
            static_cast<std::uint64_t>(offset) + size > data.size())
            return result::failure(fmt::format(
                "skin picture {}: its data (0x{:X}, {} bytes) lies outside the PICS partition", i,
                read_u32(head, 8), size));
        auto picture = decode_picture(head, data.subspan(static_cast<std::size_t>(offset), size),
                                      little_end());
        if (!picture)
            return result::failure(fmt::format("skin picture {}: {}", i, picture.error()));
        out.push_back(std::move(*picture));
    }
    return out;
}

outcome<bytes> pics_partition::build(std::vector<fs::path> files) const {
    // The sorted position becomes the picture's number on the device. A stable sort keeps files of
    // equal name from different folders in the order given.
    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return QString::compare(base_name(a), base_name(b), Qt::CaseInsensitive) < 0;
    });

    std::vector<img_converter> pictures;
    pictures.reserve(files.size());
    for (const auto& file : files) {
        const auto format = colour_format_of(file);
        if (!format)
            return outcome<bytes>::failure(
                file.string() + ": the picture is not in a folder named 565, 565a, 2bit or 4bit");
        auto content = get_file_data(file);
        if (!content) return outcome<bytes>::failure(file.string() + ": the file cannot be read");
        pictures.emplace_back(file.filename().string(), std::move(*content), "_" + *format,
                              little_end());
    }

    const auto count = static_cast<std::uint32_t>(pictures.size());
    bytes heads;
    append_le(heads, count, 4);
    bytes pixels;
    // Device address of the first pixel byte, right behind the descriptors: with the partition at
    // 0x2000 and 4 pictures it is 0xC00000 + 0x2000 + 52 = 0xC02034.
    std::uint32_t data_address = address_ + device_flash_base + 4 + 12 * count;
    for (auto& picture : pictures) {
        const auto head = picture.make_head(data_address);
        const auto bin = picture.make_bin();
        if (!head || !bin)
            return outcome<bytes>::failure(picture.pic_name() + ": " + picture.error());
        heads.insert(heads.end(), head->begin(), head->end());
        pixels.insert(pixels.end(), bin->begin(), bin->end());
        // Moving on by exactly the bytes appended keeps each descriptor pointing at its own
        // pixels.
        data_address += static_cast<std::uint32_t>(bin->size());
    }
    heads.insert(heads.end(), pixels.begin(), pixels.end());
    return heads;
}

welc_partition::welc_partition(bytes content) : data_(std::move(content)) {
    const byte_view data = data_;
    const std::size_t list_end = std::min(data.size(), welc_list_size);
    std::size_t at = 0;
    // Pictures start behind the full 1024-byte list area however short the list is. The 64-bit sum
    // cannot be wrapped by large sizes.
    std::uint64_t picture_end = welc_list_size;
    while (at + 4 <= list_end) {
        welc_entry entry;
        entry.size = read_u32(data, at);
        if (entry.size == 0) break;
        const auto name_begin = data.begin() + static_cast<std::ptrdiff_t>(at + 4);
        const auto name_end =
            std::find(name_begin, data.begin() + static_cast<std::ptrdiff_t>(list_end), 0);
        if (name_end == data.begin() + static_cast<std::ptrdiff_t>(list_end))
            break;  // unterminated name
        picture_end += entry.size;
        if (picture_end > data.size()) break;  // the picture is not all there
        entry.name.assign(name_begin, name_end);
        at = static_cast<std::size_t>(name_end - data.begin()) + 1;
        // An entry is added once its name is terminated and its picture fits, which pictures()
        // depends on to slice without checks of its own.
        entries_.push_back(std::move(entry));
    }
}

std::vector<bytes> welc_partition::pictures() const {
    std::vector<bytes> out;
    std::size_t at = welc_list_size;
    for (const auto& entry : entries_) {
        out.emplace_back(data_.begin() + static_cast<std::ptrdiff_t>(at),
                         data_.begin() + static_cast<std::ptrdiff_t>(at + entry.size));
        at += entry.size;
    }
    return out;
}

outcome<bytes> welc_partition::build(const std::vector<bytes>& jpegs) {
    const std::string name = welc_entry_name;
    constexpr std::size_t end_marker = 5;  // a size of 0 and an empty name
    // An entry takes 4 + 8 + 1 = 13 bytes, so 78 pictures fit (1014 + 5 = 1019) and 79 do not
    // (1027 + 5 = 1032). The later resize therefore only grows the list.
    if (jpegs.size() * (4 + name.size() + 1) + end_marker > welc_list_size)
        return outcome<bytes>::failure(
            "too many boot pictures: their list does not fit in 1024 bytes");
    bytes out;
    for (const auto& jpeg : jpegs) {
        append_le(out, static_cast<std::uint32_t>(jpeg.size()), 4);
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    out.resize(welc_list_size, 0);  // the end marker and the zero fill
    for (const auto& jpeg : jpegs) out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

}  // namespace corvane
