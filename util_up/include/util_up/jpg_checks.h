#pragma once
// Boot pictures are JPEG files the device decodes itself; it takes baseline
// frames with the usual sampling layouts only. A small marker walk decides
// whether a file can be stored as it is or has to be re-encoded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "image/bytes.h"
#include "util_up/outcome.h"

namespace corvane {

inline constexpr std::size_t jpg_size_limit = 16384;  // of a re-encoded picture
inline constexpr int jpg_first_quality = 95;
inline constexpr int jpg_lowest_quality = 2;
inline constexpr const char* jpg_quality_message =
    "jpeg quality is too low to convert to baseline and size limit to 16KB.";

struct jpeg_component {
    std::uint8_t id = 0;
    std::uint8_t h = 0;  // horizontal sampling factor
    std::uint8_t v = 0;  // vertical sampling factor
};

struct jpeg_frame {
    int type = 0;  // start-of-frame marker code - 0xC0; 0 is baseline
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<jpeg_component> components;  // in frame order
};

// Walks the markers of `stream` up to the first start-of-frame segment. Null
// when the walk meets a scan, the end of the image or the end of the data first.
std::optional<jpeg_frame> walk_to_frame(byte_view stream);

// Baseline, and for three components a sampling the device decodes: the first
// component is the luminance; with 2 horizontal luminance samples both chroma
// components must be 1x1; luminance 1x2 is refused.
bool frame_supported(const jpeg_frame& frame);

// walk_to_frame and frame_supported together.
bool jpg_supported(byte_view stream);

// The JPEG data to store for the picture file at `path`: the file's bytes when
// jpg_supported says so (whatever their size), else the picture re-encoded as a
// baseline JPEG of at most 16384 bytes at the highest quality from 95 down that
// fits. Transparent parts are laid over black first. Fails with the reason.
outcome<bytes> jpg_proc(const std::filesystem::path& path);

}  // namespace corvane
