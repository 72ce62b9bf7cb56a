#pragma once
// Pictures, JPEG streams, sample up files and scratch folders for the modifier tests.

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "image/bytes.h"

namespace corvane::test {

// A picture of pseudo-random colours (compresses badly, so JPEGs of it are large).
QImage noisy_picture(int width, int height, std::uint32_t seed = 1);

// The picture encoded by Qt's writer in `format` ("png", "bmp").
bytes encode_picture(const QImage& picture, const char* format = "png");

// A JPEG of `picture` with the given sampling factors per component (one pair:
// grey), written by libjpeg-turbo.
struct jpeg_layout {
    std::vector<std::pair<int, int>> sampling = {{2, 2}, {1, 1}, {1, 1}};
    bool progressive = false;
    int quality = 90;
};
bytes encode_jpeg(const QImage& picture, const jpeg_layout& layout);

void write_bytes(const std::filesystem::path& path, const bytes& data);

// A fresh folder below the system's temporary folder, removed with its contents at the end.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A partition of a sample image.
struct sample_partition {
    std::string tag;
    std::uint32_t address = 0;
    bytes data;
    std::uint16_t capacity = 1;  // sectors
};

struct sample_image {
    std::string chip = "tz4106";
    std::string device_type = "watch";
    std::string software_version = "1.0.0";
    std::uint32_t table_address = 0x1000;
    std::vector<sample_partition> partitions;
    std::uint32_t flash_size = 0;        // 0: up to the end of the last capacity
    std::uint8_t fill = 0xEE;            // bytes outside every partition
    std::uint32_t listed_count = 0;      // 0: the number of partitions
};

// Header (with the quorn CRC) and flash image.
bytes build_up_file(const sample_image& image);

// "WELC" data written by hand: entries with the given names, then the JPEGs.
bytes welc_data(const std::vector<std::pair<std::string, bytes>>& named_jpegs);

}  // namespace corvane::test
