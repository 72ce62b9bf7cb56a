/*
 * Builds the inputs the tests share: repeatable noise pictures, encoded pictures, JPEGs with a
 * chosen sampling, scratch folders and complete image files. The encoders turn a QImage into bytes
 * in memory, which callers pass on directly or store with write_bytes. build_up_file lays out a
 * flash area with its partition table and puts a header in front, while welc_data makes the
 * contents for a boot picture partition. Problems inside the helpers are reported as gtest
 * failures where a check is made.
 */
#include "test_support.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <jpeglib.h>

#include "image/flash_layout.h"
#include "image/up_file.h"

namespace corvane::test {
namespace fs = std::filesystem;

// The standard fixes the output of mt19937, so a seed gives the same picture everywhere. Rows are
// fetched one at a time because QImage pads them to four bytes: a row three pixels wide uses 9
// bytes of 12.
QImage noisy_picture(int width, int height, std::uint32_t seed) {
    std::mt19937 generator(seed);
    QImage picture(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.scanLine(y);
        for (int x = 0; x < 3 * width; ++x) row[x] = static_cast<std::uint8_t>(generator());
    }
    return picture;
}

bytes encode_picture(const QImage& picture, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A failed write is recorded with Qt's message, but the function goes on and returns whatever
    // reached the buffer.
    EXPECT_TRUE(writer.write(picture)) << writer.errorString().toStdString();
    return bytes(data.begin(), data.end());
}

// Uses libjpeg directly for control over the sampling factors. A single entry in `sampling` means
// a grey picture; otherwise there are three components and at most three entries, in component
// order. The standard error handler ends the program on a fatal library error.
bytes encode_jpeg(const QImage& picture, const jpeg_layout& layout) {
    const bool grey = layout.sampling.size() == 1;
    const QImage source = picture.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(source.width());
    info.image_height = static_cast<JDIMENSION>(source.height());
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, layout.quality, TRUE);
    // Must come after jpeg_set_defaults, which fills in the components with its own sampling
    // factors, and before jpeg_start_compress, which puts the settings to use.
    for (std::size_t i = 0; i < layout.sampling.size(); ++i) {
        info.comp_info[i].h_samp_factor = layout.sampling[i].first;
        info.comp_info[i].v_samp_factor = layout.sampling[i].second;
    }
    if (layout.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // The library advances next_scanline itself with each row written. The cast is needed as its
    // row type is not const, though compression only reads the pixels.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(source.constScanLine(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Copies the data out before it is released. jpeg_mem_dest allocated the buffer with malloc
    // and leaves it to the caller, so jpeg_destroy_compress does not free it.
    bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// Creates missing parent folders and replaces an existing file. The assertion leaves this function
// only, so after a failure the calling test continues.
void write_bytes(const fs::path& path, const bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

scratch_dir::scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "corvane_util_up_";
    // The name shows which test a leftover folder belongs to. Parameterised tests have slashes in
    // their names, which would make nested folders and are therefore replaced. The random number
    // keeps simultaneous runs apart.
    if (info) name += std::string(info->test_suite_name()) + "_" + info->name();
    for (auto& c : name)
        if (c == '/') c = '_';
    path_ = fs::temp_directory_path() / (name + "_" + std::to_string(std::random_device{}()));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    fs::remove_all(path_, ec);
}

bytes build_up_file(const sample_image& image) {
    // The requested size is only a minimum. It grows to hold each partition, counted as the larger
    // of its capacity in 4096-byte units and its data: address 0x2000 with capacity 1 and 100
    // bytes of data needs 0x3000. The table gets 4096 bytes, and the file with its header must
    // reach the smallest size allowed.
    std::uint32_t flash_size = image.flash_size;
    for (const auto& p : image.partitions)
        flash_size = std::max<std::uint32_t>(flash_size, p.address + std::max<std::uint32_t>(
                                                                      p.capacity * 4096u,
                                                                      static_cast<std::uint32_t>(p.data.size())));
    flash_size = std::max<std::uint32_t>(flash_size, image.table_address + 4096);
    flash_size = std::max<std::uint32_t>(flash_size, up_file_min_size - up_header_size);
    bytes flash(flash_size, image.fill);
    // The pattern wraps at 256, so byte 37 is 259 - 256 = 3. It has to be written before the QZWD
    // mark and the table address at offset 32, which lie in the same area and would be lost
    // otherwise.
    for (std::uint32_t i = 0; i < image.table_address; ++i) flash[i] = static_cast<std::uint8_t>(i * 7);
    std::memcpy(flash.data(), "QZWD", 4);
    write_le(flash, 32, image.table_address, 3);

    bytes table;
    // A listed_count other than 0 is written in place of the real number, so a test can make the
    // table claim more or fewer entries than follow. Twelve filler bytes bring the first entry to
    // offset 16.
    append_le(table, image.listed_count ? image.listed_count : static_cast<std::uint32_t>(image.partitions.size()), 4);
    for (std::uint8_t i = 0; i < 12; ++i) table.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (const auto& p : image.partitions) {
        partition_entry entry;
        std::memcpy(entry.tag.data(), p.tag.data(), 4);
        entry.address = p.address;
        entry.length = static_cast<std::uint32_t>(p.data.size());
        entry.capacity = p.capacity;
        entry.reserved = 0x5A5A;  // a rebuild writes 0
        const auto encoded = encode_partition_entry(entry);
        table.insert(table.end(), encoded.begin(), encoded.end());
    }
    std::copy(table.begin(), table.end(), flash.begin() + image.table_address);
    // Copied after the table, so where a test lets a partition overlap it, the partition's data
    // wins.
    for (const auto& p : image.partitions) std::copy(p.data.begin(), p.data.end(), flash.begin() + p.address);

    // The flash contents must be final here, as the header is made from them. If that fails, the
    // result is empty.
    auto header = make_up_header(flash);
    EXPECT_TRUE(header.has_value()) << "quorn is missing from the engine folder";
    if (!header) return {};
    // Copies at most `width` bytes. Longer text is cut without a terminator, and shorter text
    // leaves the rest of the field as make_up_header set it.
    const auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
        std::memcpy(header->data() + at, text.data(), std::min(width, text.size()));
    };
    put(up_chip_name_offset, up_chip_name_size, image.chip);
    put(up_device_type_offset, up_device_type_size, image.device_type);
    put(up_software_version_offset, up_software_version_size, image.software_version);
    header->insert(header->end(), flash.begin(), flash.end());
    return std::move(*header);
}

// Writes an index of size, name and zero byte per picture, then the JPEGs in the same order. The
// name "a.jpg" takes 4 + 5 + 1 = 10 bytes of the index.
bytes welc_data(const std::vector<std::pair<std::string, bytes>>& named_jpegs) {
    bytes out;
    for (const auto& [name, jpeg] : named_jpegs) {
        append_le(out, static_cast<std::uint32_t>(jpeg.size()), 4);
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    // Pads the index to 1024 bytes, where the first JPEG starts. The entries must fit in that
    // space, because resize would cut off a longer index.
    out.resize(1024, 0);
    for (const auto& [name, jpeg] : named_jpegs) out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

}  // namespace corvane::test
