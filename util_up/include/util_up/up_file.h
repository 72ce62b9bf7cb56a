#pragma once
// The firmware modifier's view of an up file: its header texts, its partitions
// (with the boot area and the partition table as two pseudo partitions), the
// replacement of the skin and boot pictures, and the rebuilt image.
// One up_file is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/bytes.h"
#include "util_up/img_converter.h"
#include "util_up/outcome.h"

namespace corvane {

// One entry of the partition map. For the pseudo entries the capacity is in
// bytes, for the partitions of the table in 4096-byte sectors.
struct partition_part {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint32_t capacity = 0;
    bytes data;

    bool operator==(const partition_part&) const = default;
};

// Partition name -> entry, in the order of the rebuilt table; names are unique.
using partition_map = std::vector<std::pair<std::string, partition_part>>;

inline constexpr const char* boot_area_name = "QZWD";
inline constexpr const char* table_name = "TABL";
inline constexpr const char* pics_name = "PICS";
inline constexpr const char* welc_name = "WELC";
inline constexpr const char* psm_name = "PSMP";
// Tables listing more partitions are not parsed (the map then holds the pseudo entries only).
inline constexpr std::uint32_t max_parsed_partitions = 14;
inline constexpr std::size_t table_read_size = 256;

inline constexpr const char* partition_length_message =
    "新旧分区长度不等， 也许图包中存在不同尺寸的新图！";
inline constexpr const char* skin_done_message = "新皮肤制作完成。";
inline constexpr const char* boot_done_message = "新开机画面分区制作完成。";

// What a partition holds for the user, shown beside it by both front ends
// (empty for partitions without a comment).
std::string partition_comment(std::string_view name);

// The entry named `name`, or null.
const partition_part* find_part(const partition_map& parts, std::string_view name);

class up_file {
public:
    using notify_fn = std::function<void(const std::string&)>;

    // Reads the whole file and splits it; fails when it cannot be read or is not an up file.
    static outcome<up_file> open(const std::filesystem::path& path);
    // The same for content already in memory.
    static outcome<up_file> from_content(bytes content);

    // Header texts: zero bytes dropped, lower-cased.
    std::string get_chip_name_lower() const;
    std::string get_device_type() const;
    std::string get_up_software_version() const;

    const partition_map& parts() const { return parts_; }
    // False when the partition table was not parsed (too many partitions, cut
    // off, or naming a pseudo partition): nothing can be replaced then.
    bool editable() const { return editable_; }

    // Picture count of "PICS" (0 without one).
    std::uint32_t get_pics_partition_pics_count() const;
    // The skin pictures of "PICS" as picture files, in picture order; fails
    // without a PICS partition or when a picture cannot be decoded.
    outcome<std::vector<decoded_picture>> get_pics_partition_pics() const;
    // The boot pictures of "WELC", in entry order.
    std::vector<bytes> get_welc_pics() const;

    // Replaces the skin pictures with `files` (each below a folder named after
    // its colour format). `notify` gets exactly one text: the result, or why
    // nothing was changed. True when the image was changed.
    bool make_pics_partition(const std::vector<std::filesystem::path>& files,
                             const notify_fn& notify);
    // Replaces the boot pictures with `files` (JPEG data made by jpg_proc).
    bool make_welc_partition(const std::vector<std::filesystem::path>& files,
                             const notify_fn& notify);

    // The current file bytes: as read until a replacement, then the rebuilt image.
    const bytes& content() const { return content_; }
    // Writes content() to `path`, replacing it whole or not at all.
    bool save(const std::filesystem::path& path, std::string* why = nullptr) const;

private:
    explicit up_file(bytes content);
    void init_partitions_from_flash();
    // The file rebuilt from `parts`, with the header's image length and CRC recomputed.
    outcome<bytes> init_partitions_from_parts(const partition_map& parts) const;
    bool replace_partition(const std::string& name, bytes data, const char* done_message,
                           const notify_fn& notify);

    bytes content_;
    partition_map parts_;
    bool editable_ = false;
};

}  // namespace corvane
