#pragma once
// Layout of dial files and of the thumbnail database. All numbers are little-endian.

#include <cstddef>
#include <cstdint>

namespace corvane::dial {

// Header fields (byte offsets).
inline constexpr std::size_t header_total_length = 0;
inline constexpr std::size_t header_entry_count = 4;
inline constexpr std::size_t header_widget_count = 8;
inline constexpr std::size_t header_resource_count = 12;
inline constexpr std::size_t header_first_resource_id = 16;
inline constexpr std::size_t header_background_id = 20;  // written by the conversion
inline constexpr std::size_t header_size = 32;           // the offset table follows

// Offset table entries; entries from the first resource id on hold resource data offsets.
inline constexpr std::uint32_t entry_dial_info = 1;
inline constexpr std::uint32_t entry_widgets = 2;
inline constexpr std::uint32_t entry_resource_records = 3;
inline constexpr std::uint32_t entry_thumbnail = 4;
inline constexpr std::uint32_t entry_video = 5;

inline constexpr std::size_t dial_info_id_text = 36;  // NUL-terminated id text
inline constexpr std::size_t id_copy_size = 32;       // bytes of it kept in the database

// Widget record.
inline constexpr std::size_t widget_type = 0;
inline constexpr std::size_t widget_data_type = 1;
inline constexpr std::size_t widget_view_x = 18;
inline constexpr std::size_t widget_view_y = 20;
inline constexpr std::size_t widget_view_width = 22;
inline constexpr std::size_t widget_view_height = 24;
inline constexpr std::size_t widget_reference_count = 69;
inline constexpr std::size_t widget_references = 71;  // 4 bytes each: first id, second id
inline constexpr std::uint8_t widget_background = 0;
inline constexpr std::uint8_t widget_video = 9;

// Resource record.
inline constexpr std::size_t resource_record_size = 28;
inline constexpr std::size_t resource_type = 0;
inline constexpr std::size_t resource_format = 1;
inline constexpr std::size_t resource_packed_word = 4;  // bits 10-20 width, 21-31 height
inline constexpr std::uint8_t resource_jpeg = 2;
inline constexpr std::uint8_t resource_rgb565 = 1;
inline constexpr std::uint8_t format_rgb565 = 4;

constexpr std::uint32_t packed_width(std::uint32_t word) { return (word >> 10) & 0x7FF; }
constexpr std::uint32_t packed_height(std::uint32_t word) { return word >> 21; }

// Thumbnail record.
inline constexpr std::size_t thumbnail_count = 0;
inline constexpr std::size_t thumbnail_offset = 2;
inline constexpr std::size_t thumbnail_length = 6;
inline constexpr std::size_t thumbnail_type = 10;
inline constexpr std::size_t thumbnail_extra = 32;  // 3 bytes copied into the database
inline constexpr std::size_t thumbnail_record_size = 35;
inline constexpr std::uint8_t thumbnail_jpeg = 2;
inline constexpr std::uint32_t max_thumbnail_length = 16384;

// Video record: offset, then length.
inline constexpr std::size_t video_record_size = 8;

inline constexpr std::uint32_t max_background_length = 32768;

// Thumbnail database "thumbnial.db".
inline constexpr const char* database_name = "thumbnial.db";
inline constexpr std::size_t database_header_size = 2404;
inline constexpr std::size_t database_entry_count_offset = 2;
inline constexpr std::size_t database_entries = 4;
inline constexpr std::size_t database_entry_size = 48;
inline constexpr std::size_t database_max_entries = 50;
inline constexpr std::size_t database_block_size = 16384;
// Entry fields.
inline constexpr std::size_t entry_id = 0;
inline constexpr std::size_t entry_flags = 33;
inline constexpr std::size_t entry_thumbnail_extra = 34;
inline constexpr std::size_t entry_thumbnail_length = 42;
inline constexpr std::size_t entry_block_offset = 44;
inline constexpr std::uint8_t flag_video = 0x01;
inline constexpr std::uint8_t flag_always = 0x02;

}  // namespace corvane::dial
