/*
 * Encodes and decodes JPEG pictures with libjpeg, draws the pictures to encode, and rewrites the
 * Huffman table ids of a finished stream. All library work that can fail runs as a plain function
 * with a job struct, called through `guarded`, which turns the library's fatal errors into a false
 * result. The one-shot functions create and destroy their codec object on each call. The reusable
 * decoder keeps one object and splits each picture into `start`, which yields the size, and
 * `finish`, which fills a buffer the caller has sized in between.
 */
#include "quillet_testkit/jpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace corvane::testkit {
namespace {

// libjpeg reports fatal errors through a callback that must not return; it
// jumps back to `guarded`. The jobs it runs hold no objects with destructors,
// so the jump skips nothing that needs cleaning up.
struct error_manager {
    // Must stay the first member: the library only knows the address of `base`, and leave_on_error
    // casts it back to the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// The jump target is valid only while `guarded` is running, so library calls that may raise a
// fatal error belong inside a job.
void leave_on_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<error_manager*>(info->err)->escape, 1);
}

// Returns false when the job was left by a jump. Whatever a job changes lives in its caller's
// frame or on the heap, not in this function's locals, so those values are still well defined
// after the jump.
bool guarded(error_manager& errors, void (*job)(void*), void* argument) {
    if (setjmp(errors.escape) != 0) {
        return false;
    }
    job(argument);
    return true;
}

struct compress_job {
    jpeg_compress_struct* info;
    const rgb_image* image;
    const jpeg_options* options;
    std::uint8_t* row;  // one input row
    unsigned char** buffer;
    unsigned long* size;
};

// The order of calls matters: the input colour space must be set before jpeg_set_defaults, which
// derives the component setup from it, and every deviation from the defaults must follow that
// call.
void compress(void* argument) {
    const auto& job = *static_cast<compress_job*>(argument);
    jpeg_compress_struct* info = job.info;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, job.buffer, job.size);
    const bool grey = job.options->sampling == chroma_sampling::grey;
    info->image_width = static_cast<JDIMENSION>(job.image->width);
    info->image_height = static_cast<JDIMENSION>(job.image->height);
    info->input_components = grey ? 1 : 3;
    info->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(info);
    jpeg_set_quality(info, job.options->quality, TRUE);
    if (job.options->rgb_colour_space) {
        // This gives all three components 1x1 sampling, so the `sampling` option has no effect on
        // the layout of an RGB stream.
        jpeg_set_colorspace(info, JCS_RGB);
    } else if (!grey) {
        // Only the first component is changed; the chroma components keep their default of 1x1.
        // quarter_420 therefore gives 2x2 luma, half_422 2x1 and full_444 1x1.
        info->comp_info[0].h_samp_factor = job.options->sampling != chroma_sampling::full_444 ? 2 : 1;
        info->comp_info[0].v_samp_factor = job.options->sampling == chroma_sampling::quarter_420 ? 2 : 1;
    }
    info->restart_interval = job.options->restart_interval;
    if (job.options->progressive) {
        // The scan script is built from the component count and colour space, so it can only be
        // made once both are settled.
        jpeg_simple_progression(info);
    }
    jpeg_start_compress(info, TRUE);
    const std::size_t width = static_cast<std::size_t>(job.image->width);
    // jpeg_write_scanlines advances next_scanline, which is what moves this loop on.
    while (info->next_scanline < info->image_height) {
        const std::uint8_t* source = job.image->rgb.data() + std::size_t{info->next_scanline} * width * 3;
        if (grey) {
            for (std::size_t x = 0; x < width; ++x) {  // the green channel stands in for luminance
                job.row[x] = source[3 * x + 1];
            }
        } else {
            std::copy(source, source + 3 * width, job.row);
        }
        JSAMPROW rows[1] = {job.row};
        jpeg_write_scanlines(info, rows, 1);
    }
    jpeg_finish_compress(info);
}

struct decompress_job {
    jpeg_decompress_struct* info;
    const std::uint8_t* data;
    std::size_t size;
    rgb_image* image;
};

// Output settings go between reading the header, which fills in defaults, and starting, which
// fixes the output size. The image is sized only after that.
void decompress(void* argument) {
    const auto& job = *static_cast<decompress_job*>(argument);
    jpeg_decompress_struct* info = job.info;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, job.data, static_cast<unsigned long>(job.size));
    jpeg_read_header(info, TRUE);
    info->out_color_space = JCS_RGB;
    jpeg_start_decompress(info);
    job.image->width = static_cast<int>(info->output_width);
    job.image->height = static_cast<int>(info->output_height);
    job.image->rgb.resize(std::size_t{info->output_width} * info->output_height * 3);
    while (info->output_scanline < info->output_height) {
        JSAMPROW rows[1] = {job.image->rgb.data() + std::size_t{info->output_scanline} * info->output_width * 3};
        jpeg_read_scanlines(info, rows, 1);
    }
    jpeg_finish_decompress(info);
}

}  // namespace

// Red rises from left to right, green from top to bottom, and blue falls along the diagonals, with
// a checker of 4 x 4 squares on green and blue. No channel leaves the byte range: green peaks at
// 220 + 12 = 232, and blue runs from 200 - 159 = 41 to 224. A side of one pixel takes 128 instead,
// which avoids a division by zero.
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

rgb_image coefficient_pattern(int width, int height) {
    rgb_image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
    // Rounded up, so that a partial block at the right edge still counts and k continues correctly
    // in the next block row.
    const int blocks_across = (width + 7) / 8;
    std::uint8_t* p = image.rgb.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int k = ((y / 8) * blocks_across + x / 8) % 64;
            const double vertical = std::cos((2 * (y % 8) + 1) * (k / 8) * M_PI / 16);
            const double horizontal = std::cos((2 * (x % 8) + 1) * (k % 8) * M_PI / 16);
            // The product of cosines lies in -1 to 1, so levels stay between 28 and 228 and
            // nothing is clipped. Block 0 is flat at 228; the top left pixel of block 9 is 128 +
            // 100 * 0.981 * 0.981, rounded to 224.
            const auto level = static_cast<std::uint8_t>(std::lround(128 + 100 * vertical * horizontal));
            *p++ = level;
            *p++ = level;
            *p++ = level;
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

// Returns the whole stream, or an empty vector when the library reports a fatal error.
std::vector<std::uint8_t> encode_jpeg(const rgb_image& image, const jpeg_options& options) {
    // Zeroed so that jpeg_destroy_compress has nothing to release if creation itself fails.
    jpeg_compress_struct info{};
    error_manager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leave_on_error;
    // Starting from null and zero makes jpeg_mem_dest allocate the output with malloc. The final
    // pointer and size are written when compression finishes, so they are used only if the job
    // succeeded.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    compress_job job{&info, &image, &options, row.data(), &buffer, &size};
    const bool ok = guarded(errors, compress, &job);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> out;
    if (ok) {
        out.assign(buffer, buffer + size);
    }
    std::free(buffer);
    return out;
}

// Only fatal errors count as refusal. For damage the library can work around, such as a stream cut
// short in its scan data, it just warns and the picture is returned.
rgb_image decode_jpeg_reference(std::span<const std::uint8_t> jpeg) {
    jpeg_decompress_struct info{};
    error_manager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leave_on_error;
    rgb_image image;
    decompress_job job{&info, jpeg.data(), jpeg.size(), &image};
    const bool ok = guarded(errors, decompress, &job);
    jpeg_destroy_decompress(&info);
    // A failure midway may leave a sized, partly filled image, so it is replaced by an empty one.
    return ok ? image : rgb_image{};
}

// Kept on the heap at a fixed address, since info.err points into `errors` of the same object.
// `rows` is kept between pictures to reuse its storage.
struct reusable_jpeg_decoder::state {
    jpeg_decompress_struct info{};
    error_manager errors{};
    bool created = false;
    std::vector<JSAMPROW> rows;
};

namespace {

void create_decompressor(void* argument) { jpeg_create_decompress(static_cast<jpeg_decompress_struct*>(argument)); }

struct start_job {
    jpeg_decompress_struct* info;
    std::span<const std::uint8_t> jpeg;
    bool rgb565;
};

// The source keeps a pointer to the caller's bytes rather than a copy, so they must stay alive
// until read_rows is done.
void start_decompressor(void* argument) {
    const auto& job = *static_cast<start_job*>(argument);
    jpeg_decompress_struct* info = job.info;
    jpeg_mem_src(info, job.jpeg.data(), static_cast<unsigned long>(job.jpeg.size()));
    jpeg_read_header(info, TRUE);
    if (job.rgb565) {
        info->out_color_space = JCS_RGB565;
        info->do_fancy_upsampling = FALSE;
        info->dct_method = JDCT_ISLOW;
        info->dither_mode = JDITHER_NONE;
    } else {
        info->out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(info);
}

struct read_job {
    jpeg_decompress_struct* info;
    JSAMPROW* rows;
};

void read_rows(void* argument) {
    const auto& job = *static_cast<read_job*>(argument);
    jpeg_decompress_struct* info = job.info;
    while (info->output_scanline < info->output_height) {
        // The library may deliver fewer rows than requested, so each call continues at
        // output_scanline with the remaining row pointers.
        jpeg_read_scanlines(info, job.rows + info->output_scanline, info->output_height - info->output_scanline);
    }
    jpeg_finish_decompress(info);
}

}  // namespace

// The error handler must be in place before creation, which can already fail. In that case
// `created` stays false and every decode returns false.
reusable_jpeg_decoder::reusable_jpeg_decoder() : state_(std::make_unique<state>()) {
    state_->info.err = jpeg_std_error(&state_->errors.base);
    state_->errors.base.error_exit = leave_on_error;
    state_->created = guarded(state_->errors, create_decompressor, &state_->info);
}

reusable_jpeg_decoder::~reusable_jpeg_decoder() {
    if (state_->created) {
        jpeg_destroy_decompress(&state_->info);
    }
}

// On success the decompressor is in the middle of a picture and `finish` must follow. On failure
// the abort returns it to idle, ready for another stream, and width and height are left untouched.
bool reusable_jpeg_decoder::start(std::span<const std::uint8_t> jpeg, bool rgb565, int& width, int& height) {
    if (!state_->created) {
        return false;
    }
    start_job job{&state_->info, jpeg, rgb565};
    if (!guarded(state_->errors, start_decompressor, &job)) {
        jpeg_abort_decompress(&state_->info);
        return false;
    }
    width = static_cast<int>(state_->info.output_width);
    height = static_cast<int>(state_->info.output_height);
    return true;
}

// `pixels` must have room for output_height rows of `stride` bytes. After a failure the rows
// decoded so far remain in it.
bool reusable_jpeg_decoder::finish(std::uint8_t* pixels, std::size_t stride) {
    std::vector<JSAMPROW>& rows = state_->rows;
    rows.resize(state_->info.output_height);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = pixels + y * stride;
    }
    read_job job{&state_->info, rows.data()};
    if (!guarded(state_->errors, read_rows, &job)) {
        jpeg_abort_decompress(&state_->info);
        return false;
    }
    return true;
}

// If only the second half fails, `out` already has the new size and may be partly filled, so its
// contents count only when the result is true.
bool reusable_jpeg_decoder::decode_rgb(std::span<const std::uint8_t> jpeg, rgb_image& out) {
    if (!start(jpeg, false, out.width, out.height)) {
        return false;
    }
    const std::size_t stride = 3 * static_cast<std::size_t>(out.width);
    out.rgb.resize(stride * static_cast<std::size_t>(out.height));
    return finish(out.rgb.data(), stride);
}

bool reusable_jpeg_decoder::decode_rgb565(std::span<const std::uint8_t> jpeg, int& width, int& height,
                                          std::vector<std::uint16_t>& out) {
    if (!start(jpeg, true, width, height)) {
        return false;
    }
    out.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The library writes RGB565 as two bytes per pixel, hence the byte pointer and the stride of
    // twice the width.
    return finish(reinterpret_cast<std::uint8_t*>(out.data()), 2 * static_cast<std::size_t>(width));
}

// Names must match exactly; anything else gives nullopt.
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

// The new ids must be 0 to 3 and differ from one another, or one table would replace another. With
// rename {2, 3, 0, 1}, the table byte 0x11 becomes 0x13 and the selector byte 0x01 becomes 0x23.
std::vector<std::uint8_t> with_huffman_ids(std::vector<std::uint8_t> stream, const std::uint8_t (&rename)[4]) {
    // Segments after the start of image, up to and including the scan header.
    for (std::size_t i = 2; i + 3 < stream.size() && stream[i] == 0xFF;) {
        const std::uint8_t code = stream[i + 1];
        // The length field counts its own two bytes but not the marker, hence i + 2. Clamping to
        // the stream size keeps the table walk within bounds when the length claims too much.
        const std::size_t end = std::min(stream.size(), i + 2 + (std::size_t{stream[i + 2]} << 8 | stream[i + 3]));
        if (code == 0xC4) {
            for (std::size_t at = i + 4; at + 17 <= end;) {
                std::size_t n = 0;
                for (std::size_t k = 1; k <= 16; ++k) {
                    n += stream[at + k];
                }
                stream[at] = static_cast<std::uint8_t>((stream[at] & 0xF0) | rename[stream[at] & 3]);
                // Steps over the class and id byte, the 16 counts and the n symbols to the next
                // table in the same segment.
                at += 17 + n;
            }
        } else if (code == 0xDA) {
            // The component count is at i + 4, followed by pairs of component id and selectors, so
            // the selectors of component c are at i + 6 + 2c.
            for (std::size_t c = 0; c < stream[i + 4] && i + 6 + 2 * c < end; ++c) {
                std::uint8_t& selectors = stream[i + 6 + 2 * c];
                selectors = static_cast<std::uint8_t>(rename[(selectors >> 4) & 3] << 4 | rename[selectors & 3]);
            }
            // Entropy-coded data follows the scan header and has no segment lengths to walk by, so
            // the rewrite ends here.
            break;
        }
        i = end;
    }
    return stream;
}

}  // namespace corvane::testkit
