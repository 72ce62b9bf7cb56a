#include "quillet_testkit/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace corvane::testkit {
namespace {

// libjpeg reports fatal errors through a callback that must not return.
struct error_manager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

void leave_on_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<error_manager*>(info->err)->escape, 1);
}

}  // namespace

rgb_image test_pattern(int width, int height) {
    rgb_image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
    std::uint8_t* p = image.rgb.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int ripple = ((x / 4 + y / 4) % 2) * 24;
            *p++ = static_cast<std::uint8_t>(width > 1 ? 255 * x / (width - 1) : 128);
            *p++ = static_cast<std::uint8_t>(height > 1 ? 220 * y / (height - 1) + ripple / 2 : 128);
            *p++ = static_cast<std::uint8_t>(200 - (x + y) % 160 + ripple);
        }
    }
    return image;
}

rgb_image flat_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    rgb_image image{width, height, {}};
    image.rgb.reserve(static_cast<std::size_t>(width * height * 3));
    for (int i = 0; i < width * height; ++i) {
        image.rgb.insert(image.rgb.end(), {r, g, b});
    }
    return image;
}

std::vector<std::uint8_t> encode_jpeg(const rgb_image& image, const jpeg_options& options) {
    jpeg_compress_struct info{};
    error_manager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leave_on_error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Everything with a destructor lives before setjmp: a longjmp must not skip one.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    const bool grey = options.sampling == chroma_sampling::grey;
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, options.quality, TRUE);
    if (!grey) {
        const bool half_width = options.sampling != chroma_sampling::full_444;
        info.comp_info[0].h_samp_factor = half_width ? 2 : 1;
        info.comp_info[0].v_samp_factor = options.sampling == chroma_sampling::quarter_420 ? 2 : 1;
    }
    info.restart_interval = options.restart_interval;
    if (options.progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const std::uint8_t* source = image.rgb.data() + std::size_t{info.next_scanline} * image.width * 3;
        if (grey) {
            for (int x = 0; x < image.width; ++x) {  // the green channel stands in for luminance
                row[static_cast<std::size_t>(x)] = source[3 * x + 1];
            }
        } else {
            std::copy(source, source + row.size(), row.begin());
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

rgb_image decode_jpeg_reference(std::span<const std::uint8_t> jpeg) {
    jpeg_decompress_struct info{};
    error_manager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leave_on_error;
    rgb_image image;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = static_cast<int>(info.output_width);
    image.height = static_cast<int>(info.output_height);
    image.rgb.resize(std::size_t{info.output_width} * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {image.rgb.data() + std::size_t{info.output_scanline} * info.output_width * 3};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

std::optional<chroma_sampling> parse_sampling(const std::string& name) {
    if (name == "444") {
        return chroma_sampling::full_444;
    }
    if (name == "422") {
        return chroma_sampling::half_422;
    }
    if (name == "420") {
        return chroma_sampling::quarter_420;
    }
    if (name == "grey" || name == "gray") {
        return chroma_sampling::grey;
    }
    return std::nullopt;
}

}  // namespace corvane::testkit
