#pragma once
// Writes dial files: for tests of the conversion and for corvane-sim's sample dials.
//
// Layout: header, offset table, dial information, widgets, resource records,
// thumbnail record, video record, resource data in id order, thumbnail
// picture, video stream. Resources without data point at the end of the file,
// which is where the conversion appends a decoded background.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::dial {

struct widget_spec {
    std::uint8_t type = 0;
    std::uint8_t data_type = 0;
    std::int16_t view_x = 0;
    std::int16_t view_y = 0;
    std::uint16_t view_width = 0;
    std::uint16_t view_height = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> references;  // first id, second id
};

struct resource_spec {
    std::uint8_t type = 0;
    std::uint8_t format = 0;
    std::uint32_t packed_word = 0;
    std::vector<std::uint8_t> data;
};

struct dial_spec {
    std::string id = "dial";
    std::uint32_t first_resource_id = 6;  // entries 0 to 5 are the fixed ones
    std::vector<widget_spec> widgets;
    std::vector<resource_spec> resources;  // ids from first_resource_id on
    std::vector<std::uint8_t> thumbnail;   // a JPEG
    std::uint16_t thumbnail_count = 1;
    std::uint8_t thumbnail_type = 2;
    std::array<std::uint8_t, 3> thumbnail_extra = {0x11, 0x22, 0x33};
    std::vector<std::uint8_t> video;  // empty: no video record contents
};

std::vector<std::uint8_t> write_dial(const dial_spec& plan);

// A face with a background picture: `extra` plain resources, then the JPEG (A),
// then the empty resource (B) that receives the pixels.
dial_spec background_dial(std::string id, std::vector<std::uint8_t> jpeg, std::uint16_t view_width,
                          std::uint16_t view_height, std::vector<std::uint8_t> thumbnail, int extra = 0);

// A face with a video widget and `extra` plain resources.
dial_spec video_dial(std::string id, std::vector<std::uint8_t> video, std::vector<std::uint8_t> thumbnail,
                     int extra = 0);

}  // namespace corvane::dial
