#pragma once
// The inner layouts of the two picture partitions: "PICS" (skin pictures as raw
// pixel data with descriptors) and "WELC" (boot pictures as JPEG files).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/bytes.h"
#include "util_up/img_converter.h"
#include "util_up/outcome.h"

namespace corvane {

// The device sees flash offset 0 at this address; picture descriptors hold device addresses.
inline constexpr std::uint32_t device_flash_base = 0xC00000;

// "PICS": picture count (u32), one 12-byte descriptor per picture, then the
// pictures' pixel data in the same order, each padded to a multiple of 4 bytes.
class pics_partition {
public:
    pics_partition(byte_view data, std::uint32_t address, std::string chip_name);

    // The stored picture count (0 when the data is too short to hold one).
    std::uint32_t pics_count() const { return count_; }

    // The stored pictures in picture order, each found at its descriptor's data
    // address. Fails with the reason (naming the picture by its position) when
    // a descriptor or its data lies outside the partition or cannot be decoded.
    outcome<std::vector<decoded_picture>> pictures() const;

    // 16-bit colours are stored high byte first on the tz4101, low byte first elsewhere.
    bool little_end() const { return chip_name_ != "tz4101"; }

    // New partition data for `files`: sorted by file name (case-insensitively),
    // each converted in the colour format named by the first folder (or file)
    // name on its path that is "565", "565a", "2bit" or "4bit". Fails with the
    // reason (naming the file) when a file has no such folder, cannot be read or
    // cannot be converted.
    outcome<bytes> build(std::vector<std::filesystem::path> files) const;

private:
    // A view: the partition's bytes outlive this reader of them.
    byte_view data_;
    std::uint32_t count_;
    std::uint32_t address_;
    std::string chip_name_;
};

inline constexpr std::size_t welc_list_size = 1024;
inline constexpr const char* welc_entry_name = "modified";

struct welc_entry {
    std::uint32_t size = 0;
    std::string name;  // informational
};

// "WELC": an entry list (size u32, name, zero byte; ended by a size of 0) in the
// first 1024 bytes, then the JPEG files back to back in entry order.
class welc_partition {
public:
    // Entries that run past the list area or whose picture runs past the data
    // end the list.
    explicit welc_partition(bytes content);

    const std::vector<welc_entry>& entries() const { return entries_; }
    // The pictures' bytes in entry order.
    std::vector<bytes> pictures() const;

    // Partition data holding `jpegs`, each entry named "modified"; fails when
    // the entry list does not fit its 1024 bytes.
    static outcome<bytes> build(const std::vector<bytes>& jpegs);

private:
    bytes data_;
    std::vector<welc_entry> entries_;
};

}  // namespace corvane
