// make-dial: writes a sample dial file, either with a background JPEG of a given
// size and chroma sampling or with a video widget, plus a thumbnail and a few
// plain resources.

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "quillet_testkit/dial_writer.h"
#include "quillet_testkit/jpeg_codec.h"

namespace corvane::sim {
namespace {

struct make_dial_options {
    std::string out;
    std::string id = "demo_dial";
    std::string background = "240x240";
    std::string view;
    std::string sampling = "420";
    int quality = 85;
    std::size_t video_bytes = 0;
    int resources = 2;
    int thumbnail_side = 64;
};

// Throws out of the command's callback and never returns, so callers may dereference an optional
// right after a check that ends here.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "make-dial: %s\n", message.c_str());
    throw CLI::RuntimeError(1);
}

std::optional<std::pair<int, int>> parse_size(const std::string& text) {
    int width = 0;
    int height = 0;
    char tail = 0;
    // %c catches trailing text: `240x240` fills two fields and passes, `240x240px` fills three and
    // is refused. The upper bound of 2047 also lets run_make_dial() narrow the view size to 16
    // bits without loss.
    if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width < 1 || height < 1 ||
        width > 0x7FF || height > 0x7FF) {
        return std::nullopt;
    }
    return std::pair{width, height};
}

// Stands in for an H.264 stream: the conversion only moves the bytes.
std::vector<std::uint8_t> sample_video(std::size_t size) {
    std::vector<std::uint8_t> video(size);
    std::uint32_t state = 0x12345678;
    for (auto& b : video) {
        // A linear congruential generator modulo 2^32 with a fixed start, so equal sizes give
        // equal bytes. The top byte is used because the low bits of such a generator repeat after
        // short periods.
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return video;
}

// Everything is encoded and checked in memory before the output is opened, so a refused option
// leaves an existing file untouched.
void run_make_dial(const make_dial_options& o) {
    // Checked for video dials too, although only the background uses it.
    const auto sampling = testkit::parse_sampling(o.sampling);
    if (!sampling) {
        fail("unknown sampling " + o.sampling + " (444, 422, 420 or grey)");
    }
    // The thumbnail has fixed settings, 4:2:0 at quality 80; --sampling and --quality apply to the
    // background alone.
    const std::vector<std::uint8_t> thumbnail = testkit::encode_jpeg(
        testkit::test_pattern(o.thumbnail_side, o.thumbnail_side), {testkit::chroma_sampling::quarter_420, 80, 0, false});
    if (thumbnail.size() > 16384) {
        fail("the thumbnail is larger than 16384 bytes; choose a smaller --thumbnail");
    }

    dial::dial_spec plan;
    // A size above 0 selects the video dial; --background and --view are then not even parsed.
    if (o.video_bytes > 0) {
        plan = dial::video_dial(o.id, sample_video(o.video_bytes), thumbnail, o.resources);
    } else {
        const auto picture = parse_size(o.background);
        const auto view = parse_size(o.view.empty() ? o.background : o.view);
        if (!picture || !view) {
            fail("sizes are WIDTHxHEIGHT, each from 1 to 2047");
        }
        std::vector<std::uint8_t> jpeg = testkit::encode_jpeg(testkit::test_pattern(picture->first, picture->second),
                                                              {*sampling, o.quality, 0, false});
        // Has to be tested before the move below takes the data away.
        if (jpeg.size() > 32768) {
            fail("the background JPEG is " + std::to_string(jpeg.size()) +
                 " bytes; a dial holds at most 32768 (lower --quality or the size)");
        }
        plan = dial::background_dial(o.id, std::move(jpeg), static_cast<std::uint16_t>(view->first),
                                     static_cast<std::uint16_t>(view->second), thumbnail, o.resources);
    }
    const std::vector<std::uint8_t> dial = dial::write_dial(plan);
    std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(dial.data()), static_cast<std::streamsize>(dial.size()));
    // Flushing brings out errors of buffered writes, and a file that could not be opened fails
    // here as well.
    if (!out.flush()) {
        fail("cannot write " + o.out);
    }
}

}  // namespace

void add_make_dial_command(CLI::App& app) {
    // Parsing fills these options after this function has returned; the callback's copy of the
    // pointer keeps them alive until then.
    auto o = std::make_shared<make_dial_options>();
    auto* cmd = app.add_subcommand("make-dial", "Write a sample dial (watch face) file");
    cmd->add_option("OUT", o->out, "dial file to write")->required();
    cmd->add_option("--id", o->id, "dial id text (names the fixed files)");
    cmd->add_option("--background", o->background, "background picture size WIDTHxHEIGHT");
    cmd->add_option("--view", o->view, "background view size WIDTHxHEIGHT (default: the picture size)");
    cmd->add_option("--sampling", o->sampling, "background chroma sampling: 444, 422, 420 or grey");
    cmd->add_option("--quality", o->quality, "background JPEG quality")->check(CLI::Range(1, 100));
    cmd->add_option("--video", o->video_bytes, "make a video dial with a stream of this many bytes instead");
    cmd->add_option("--resources", o->resources, "plain resources besides the background")->check(CLI::Range(0, 64));
    cmd->add_option("--thumbnail", o->thumbnail_side, "thumbnail side in pixels")->check(CLI::Range(8, 256));
    cmd->callback([o] { run_make_dial(*o); });
}

}  // namespace corvane::sim
