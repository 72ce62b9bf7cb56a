// Pictures made at run time by libjpeg-turbo's command-line tools, cjpeg and
// jpegtran, in every layout they write: each is decoded within a PSNR bound of
// djpeg's output (without fancy upsampling, which the decoder does not do), or
// refused at setup with the documented result. Without the tools (Debian
// package libjpeg-turbo-progs) the test skips with a line that says so.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/jpeg_decoder.h"
#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using jpeg::jpeg_result;

// The shell's own lookup gives the answer: `command -v` exits with 0 when it can resolve the name,
// so the tool itself is not started. Both output streams are discarded to keep the test log clean.
bool tool_present(const char* name) {
    const std::string command = std::string{"command -v "} + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A scratch folder below the test's temporary folder, removed at the end.
class scratch_folder {
public:
    // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer.
    // When it fails, path_ stays empty, and the test asserts on that before it builds file names.
    scratch_folder() {
        std::string pattern = (fs::path(testing::TempDir()) / "quillet-conformance-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~scratch_folder() {
        // With an error_code argument, a failed removal is reported here instead of being thrown
        // out of a destructor.
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    // A copy would own the same folder, and the first of the two to be destroyed would delete
    // files the other still uses.
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty vector, not an error, so the caller has to judge the
// contents.
bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_ppm(const fs::path& path, const testkit::rgb_image& image) {
    const std::string header = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    bytes data(header.begin(), header.end());
    data.insert(data.end(), image.rgb.begin(), image.rgb.end());
    write_file(path, data);
}

// A binary PPM as djpeg writes it; an empty image when it is not one.
testkit::rgb_image read_ppm(const fs::path& path) {
    const bytes data = read_file(path);
    // At most the first 64 bytes are parsed, enough for the three short header lines; min keeps
    // the range inside a shorter file.
    std::istringstream header(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min<std::size_t>(data.size(), 64))));
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    header >> magic >> width >> height >> maximum;
    // After the maximum value one whitespace byte comes before the samples. For a 64 x 48 picture
    // tellg gives 12, so the samples start at offset 13 and 9216 bytes have to follow.
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    const std::size_t size = 3 * std::size_t(width) * std::size_t(height);
    if (magic != "P6" || maximum != 255 || data.size() < start + size) {
        return {};
    }
    return {width, height, bytes(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(start + size))};
}

// Any status other than 0 counts as failure, including one a tool uses for warnings. Its messages
// on stderr are dropped.
bool run(const std::string& command) {
    const int status = std::system((command + " 2>/dev/null").c_str());
    return status == 0;
}

// ---- Decoding with quillet into an RGB888 frame ----

struct frame_input {
    const bytes* data;
    std::size_t position;
    testkit::rgb_image* frame;
};

// Input callback; state.context is the frame_input that was passed to setup. A null buffer asks to
// skip n bytes, which is done in full or refused with 0 and the position unchanged. A real read
// may return fewer bytes than asked for at the end of the stream.
std::size_t read_input(jpeg::decoder& state, std::uint8_t* buffer, std::size_t n) {
    auto& input = *static_cast<frame_input*>(state.context);
    const std::size_t left = input.data->size() - input.position;
    if (buffer == nullptr) {
        if (n > left) {
            return 0;
        }
        input.position += n;
        return n;
    }
    const std::size_t count = std::min(n, left);
    std::memcpy(buffer, input.data->data() + input.position, count);
    input.position += count;
    return count;
}

int copy_into_frame(jpeg::decoder& state, const std::uint8_t* rgb, const jpeg::rectangle& area) {
    testkit::rgb_image& frame = *static_cast<frame_input*>(state.context)->frame;
    // The right and bottom edges are inclusive, hence the + 1 here and the <= in the loop. An area
    // with left 32 and right 32 has rows of 3 bytes, packed without padding in rgb.
    const std::size_t row_bytes = 3u * (area.right - area.left + 1u);
    for (std::size_t y = area.top; y <= area.bottom; ++y, rgb += row_bytes) {
        std::memcpy(frame.rgb.data() + 3 * (y * std::size_t(frame.width) + area.left), rgb, row_bytes);
    }
    // A nonzero result lets the decoder go on to the next area.
    return 1;
}

// Look at setup first: when it fails, decode keeps its initial ok and the frame stays empty.
struct quillet_result {
    jpeg_result setup = jpeg_result::ok;
    jpeg_result decode = jpeg_result::ok;
    testkit::rgb_image frame;
};

quillet_result decode_with_quillet(const bytes& stream) {
    quillet_result result;
    // The callback gets the address of result.frame before the frame has its size. The later
    // assignment fills that same object, so the pointer remains good.
    frame_input input{&stream, 0, &result.frame};
    jpeg::work_area work;
    jpeg::decoder state;
    result.setup = jpeg::setup(state, &work, read_input, &input);
    if (result.setup == jpeg_result::ok) {
        // copy_into_frame writes without bounds checks, so the full size must be allocated before
        // decode starts. Pixels that are not delivered stay 0 and lower the PSNR.
        result.frame = {state.width, state.height, bytes(3 * std::size_t{state.width} * state.height, 0)};
        result.decode = jpeg::decode(state, copy_into_frame);
    }
    return result;
}

// Both pictures must have the same size and at least one pixel, because a's length drives the loop
// over both. The test asserts equal dimensions before the call.
double psnr(const testkit::rgb_image& a, const testkit::rgb_image& b) {
    double squared = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = double(a.rgb[i]) - double(b.rgb[i]);
        squared += d * d;
    }
    const double mse = squared / double(a.rgb.size());
    // Equal pictures have an error of 0, which would divide by zero; 99 dB stands for them.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ---- Cases ----

struct conformance_case {
    std::string cjpeg;     // cjpeg options
    std::string jpegtran;  // then jpegtran with these options, when not empty
    bool swap_tables = false;
    jpeg_result expected = jpeg_result::ok;  // ok: decoded within the bound; else refused at setup
};

// One call gives 113 cases: 6 samplings with 13 decoded and 5 refused variants, then 5 refused
// layouts. The test repeats them for 4 picture sizes.
std::vector<conformance_case> cases() {
    std::vector<conformance_case> all;
    const auto decoded = [&all](std::string cjpeg, std::string jpegtran = {}, bool swap = false) {
        all.push_back({std::move(cjpeg), std::move(jpegtran), swap, jpeg_result::ok});
    };
    const auto refused = [&all](std::string cjpeg, std::string jpegtran = {}) {
        all.push_back({std::move(cjpeg), std::move(jpegtran), false, jpeg_result::unsupported});
    };
    for (const char* sampling : {"-sample 1x1", "-sample 2x1", "-sample 2x2", "-grayscale -sample 1x1",
                                 "-grayscale -sample 2x2", "-rgb"}) {
        const std::string s = sampling;
        decoded(s);
        // With the suffix B the restart interval counts MCUs, without it MCU rows. An interval of
        // 7 does not line up with the 8 MCUs in a row of a 64-pixel 4:4:4 picture, so restarts
        // also fall inside rows.
        decoded(s + " -restart 1B");
        decoded(s + " -restart 7B");
        decoded(s + " -restart 1");
        decoded(s + " -optimize");
        decoded(s + " -optimize -restart 7B");
        decoded(s + " -quality 100");
        // -baseline limits the quantization values to 8 bits, so even quality 1 stays within what
        // the decoder accepts.
        decoded(s + " -quality 1 -baseline");
        decoded(s, {}, true);
        decoded(s + " -restart 1B", {}, true);
        // jpegtran rearranges the coded coefficients without a new lossy step, and djpeg later
        // reads the same rewritten file, so the PSNR bound needs no change.
        decoded(s, "-optimize");
        decoded(s, "-restart 3B");
        decoded(s, "-rotate 180");
        refused(s + " -progressive");
        refused(s + " -arithmetic");
        refused(s + " -quality 1 -progressive");  // 16-bit quantization tables
        refused(s, "-progressive");
        refused(s, "-arithmetic");
    }
    // 4:4:0, 4:1:1, chroma above 1x1, subsampled RGB; 4:2:2 turned by 90 degrees is 4:4:0.
    for (const char* sampling : {"-sample 1x2", "-sample 4x1", "-sample 2x2,2x1,2x1", "-rgb -sample 2x2"}) {
        refused(sampling);
    }
    refused("-sample 2x1", "-rotate 90");
    return all;
}

// Bounds: the transform differs from djpeg's accurate integer DCT by rounding.
constexpr double min_psnr = 40;

TEST(ConformanceWithLibjpegTurboTools, EveryLayoutDecodesCloseToDjpegOrIsRefused) {
    if (!tool_present("cjpeg") || !tool_present("djpeg") || !tool_present("jpegtran")) {
        GTEST_SKIP() << "cjpeg, djpeg or jpegtran not found (Debian package libjpeg-turbo-progs): "
                        "the conformance pictures were not checked";
    }
    const scratch_folder scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path jpeg_path = scratch.path() / "picture.jpg";
    const fs::path edited_path = scratch.path() / "edited.jpg";
    const fs::path reference_path = scratch.path() / "reference.ppm";
    // The quotes keep the shell from splitting a temporary path that contains spaces.
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };

    // 64 x 48 fills whole MCUs of 8 and 16 pixels, 33 x 17 goes one pixel past a multiple of 16
    // both ways, 47 x 31 stops one short, and 1 x 1 is almost all padding.
    const std::pair<int, int> sizes[] = {{64, 48}, {33, 17}, {47, 31}, {1, 1}};
    for (const auto& [width, height] : sizes) {
        const fs::path source = scratch.path() / ("source_" + std::to_string(width) + "x" + std::to_string(height) + ".ppm");
        write_ppm(source, testkit::test_pattern(width, height));
        for (const conformance_case& c : cases()) {
            const std::string name = std::to_string(width) + "x" + std::to_string(height) + " cjpeg " + c.cjpeg +
                                     (c.jpegtran.empty() ? "" : " | jpegtran " + c.jpegtran) +
                                     (c.swap_tables ? " | tables swapped" : "");
            SCOPED_TRACE(name);
            ASSERT_TRUE(run("cjpeg " + c.cjpeg + " -outfile " + quoted(jpeg_path) + " " + quoted(source)));
            if (!c.jpegtran.empty()) {
                ASSERT_TRUE(run("jpegtran " + c.jpegtran + " -outfile " + quoted(edited_path) + " " + quoted(jpeg_path)));
                // jpegtran needs separate input and output files; the rename puts its result under
                // the one name the later steps read.
                fs::rename(edited_path, jpeg_path);
            }
            bytes stream = read_file(jpeg_path);
            if (c.swap_tables) {
                // Entry i is the new number of table i, so 0 trades places with 1 and 2 with 3.
                const std::uint8_t swapped[4] = {1, 0, 3, 2};
                stream = testkit::with_huffman_ids(stream, swapped);
                // The file is rewritten so that djpeg decodes the same renumbered stream as
                // quillet.
                write_file(jpeg_path, stream);
            }
            const quillet_result ours = decode_with_quillet(stream);
            rgb565_picture picture;
            const bool converted = jpeg_to_rgb565(stream.data(), static_cast<std::uint32_t>(stream.size()), picture);
            if (c.expected != jpeg_result::ok) {
                EXPECT_EQ(ours.setup, c.expected);
                EXPECT_FALSE(converted);
                continue;
            }
            EXPECT_EQ(ours.setup, jpeg_result::ok);
            if (ours.setup != jpeg_result::ok) {
                continue;
            }
            EXPECT_EQ(ours.decode, jpeg_result::ok);
            EXPECT_TRUE(converted);
            // -rgb makes djpeg write three channels for grey pictures too, which read_ppm needs
            // because it accepts P6 alone.
            ASSERT_TRUE(run("djpeg -rgb -nosmooth -dct int -pnm -outfile " + quoted(reference_path) + " " +
                            quoted(jpeg_path)));
            const testkit::rgb_image reference = read_ppm(reference_path);
            // A reference that could not be read comes back as 0 x 0 and stops the test here,
            // before psnr indexes both pictures.
            ASSERT_EQ(reference.width, ours.frame.width);
            ASSERT_EQ(reference.height, ours.frame.height);
            const double measured = psnr(ours.frame, reference);
            EXPECT_GE(measured, min_psnr);
            if (std::getenv("QUILLET_CONFORMANCE_VERBOSE") != nullptr) {
                std::printf("%6.2f dB  %s\n", measured, name.c_str());
            }
        }
    }
}

}  // namespace
}  // namespace corvane
