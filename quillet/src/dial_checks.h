#pragma once
// Reading and checking a dial file before anything is written for it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::dial {

struct dial_plan {
    std::string id_text;
    std::uint64_t id_position = 0;  // the database keeps 32 bytes from here
    std::uint32_t entry_count = 0;

    std::uint16_t thumbnail_count = 0;
    std::uint32_t thumbnail_offset = 0;
    std::uint32_t thumbnail_length = 0;
    std::uint8_t thumbnail_extra[3] = {};

    bool has_video = false;
    std::uint32_t video_offset = 0;
    std::uint32_t video_length = 0;

    bool has_background = false;
    std::uint16_t view_width = 0;
    std::uint16_t view_height = 0;
    std::uint16_t source_id = 0;  // the JPEG resource
    std::uint16_t target_id = 0;  // the resource that receives the pixels
    std::uint64_t target_record = 0;
    std::uint32_t background_offset = 0;
    std::uint32_t background_length = 0;  // 0: nothing to convert
};

// Walks the header, widgets and resources, sending the diagnostic lines, and
// checks every offset, id and length against the file. nullopt rejects the file.
std::optional<dial_plan> inspect_dial(std::span<const std::uint8_t> file);

}  // namespace corvane::dial
