// quillet_init and quillet_append_dial_file through the library's C exports,
// with dial files from the test kit's writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <span>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillet/dial_format.h"
#include "quillet/jpeg_to_rgb565.h"
#include "quillet/quillet.h"
#include "quillet_testkit/dial_writer.h"
#include "quillet_testkit/jpeg_codec.h"

namespace corvane::dial {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using testkit::chroma_sampling;

// The library takes UTF-16 paths. Widening char by char is right for ASCII alone, since other
// characters take several bytes in the narrow string.
std::u16string wide(const fs::path& path) {
    const std::string text = path.string();  // test paths are ASCII
    return {text.begin(), text.end()};
}

// A file that cannot be opened reads as empty, so a missing output shows up as a wrong size.
bytes read_file(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Replaces an existing file, which lets repeated appends reuse one source name.
void write_file(const fs::path& path, const bytes& data) {
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Low byte first, as the files store it. An offset past the end throws, so a bad offset fails the
// test and reads nothing outside the vector.
std::uint32_t u32_at(const bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
           std::uint32_t{b.at(at + 3)} << 24;
}
std::uint16_t u16_at(const bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Overwrites a field in a finished dial, to make values that the writer would not produce.
void set_u32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// Entry k of the offset table, which directly follows the header. For a resource, k is its id.
std::uint32_t entry_of(const bytes& dial, std::size_t k) { return u32_at(dial, header_size + 4 * k); }

// Encoded once and shared, since many tests need a thumbnail and compare against these exact
// bytes.
const bytes& thumbnail_jpeg() {
    static const bytes jpeg =
        testkit::encode_jpeg(testkit::test_pattern(48, 48), {chroma_sampling::quarter_420, 80, 0, false});
    return jpeg;
}

bytes background_jpeg(int side) {
    return testkit::encode_jpeg(testkit::test_pattern(side, side), {chroma_sampling::quarter_420, 75, 0, false});
}

// Two plain resources come first, so their ids are 6 and 7, the JPEG (A) is 8 and its target (B)
// is 9. Tests that change resources[2] or expect ids 8 and 9 depend on this.
dial_spec sample_background_dial(const std::string& id = "bg_face", int side = 240) {
    return background_dial(id, background_jpeg(side), static_cast<std::uint16_t>(side),
                           static_cast<std::uint16_t>(side), thumbnail_jpeg(), 2);
}

// The bytes step by 7 and run through all 256 values before repeating, so a stream cut at a
// slightly wrong place does not compare equal.
dial_spec sample_video_dial(const std::string& id = "video_face") {
    bytes video(5000);
    for (std::size_t i = 0; i < video.size(); ++i) {
        video[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return video_dial(id, video, thumbnail_jpeg(), 2);
}

// Gives each test its own folder tree, with sources in `src` and the library's output in `out`.
// The library remembers the output folder from quillet_init, as the append call takes just the
// source path.
class DialConversion : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("quillet_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "src");
        out_ = root_ / "out";
        // `out` is not created beforehand, so this also checks that quillet_init makes the folder.
        ASSERT_EQ(quillet_init(wide(out_).c_str()), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the dial as a source file and appends it; returns the status.
    std::int32_t append(const bytes& dial, const std::string& name = "source.dial") {
        const fs::path source = root_ / "src" / name;
        write_file(source, dial);
        return quillet_append_dial_file(wide(source).c_str());
    }
    // The library writes its debug lines to stderr, so they are captured around this one call and
    // handed back with the status.
    std::int32_t append_captured(const bytes& dial, std::string& debug) {
        testing::internal::CaptureStderr();
        const std::int32_t status = append(dial);
        debug = testing::internal::GetCapturedStderr();
        return status;
    }

    bytes database() const { return read_file(out_ / "thumbnial.db"); }
    std::vector<std::string> output_names() const {
        std::vector<std::string> names;
        // Directory order is unspecified, so the names are sorted before a test compares them.
        // Subfolders are listed too.
        for (const auto& e : fs::directory_iterator{out_}) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Points into `db`, which must outlive the result. A temporary database is enough when the
    // byte is read within the same expression.
    static const std::uint8_t* entry(const bytes& db, std::size_t k) {
        return db.data() + database_entries + database_entry_size * k;
    }

    fs::path root_;
    fs::path out_;
};

// ---- quillet_init ----

TEST_F(DialConversion, InitEmptiesTheFolderButKeepsSubfolders) {
    // One loose file and one nested file: a second init must delete the first and leave the
    // second.
    write_file(out_ / "notes.txt", {'h', 'i'});
    fs::create_directories(out_ / "keep" / "deep");
    write_file(out_ / "keep" / "deep" / "inner.txt", {'x'});
    ASSERT_EQ(quillet_init(wide(out_).c_str()), 0);

    EXPECT_EQ(output_names(), (std::vector<std::string>{"keep", "thumbnial.db"}));
    EXPECT_TRUE(fs::exists(out_ / "keep" / "deep" / "inner.txt"));
    const bytes db = database();
    ASSERT_EQ(db.size(), database_header_size);
    EXPECT_EQ(db[0], 1);
    EXPECT_EQ(db[1], 1);
    // With two bytes set to 1, the remaining 2402 of the 2404 must be zero.
    EXPECT_EQ(std::count(db.begin() + 2, db.end(), 0), long(database_header_size - 2));
}

TEST_F(DialConversion, InitFailsWhenTheFolderCannotBeCreated) {
    // The parent folder `missing` does not exist, and init does not create a chain of folders. A
    // null path gives the same status 1.
    EXPECT_EQ(quillet_init(wide(root_ / "missing" / "deeper").c_str()), 1);
    EXPECT_EQ(quillet_init(nullptr), 1);
}

// ---- Conversions ----

TEST_F(DialConversion, VideoLeavesTheFixedDialForItsOwnFile) {
    const dial_spec plan = sample_video_dial();
    const bytes source = write_dial(plan);
    ASSERT_EQ(append(source), 0);

    EXPECT_EQ(read_file(out_ / "fixed_video_face.h264"), plan.video);
    const bytes fixed = read_file(out_ / "fixed_video_face.dial");
    // The writer puts the video last, so removing it leaves a plain prefix of the source.
    const std::size_t kept = source.size() - plan.video.size();
    ASSERT_EQ(fixed.size(), kept);
    EXPECT_EQ(u32_at(fixed, header_total_length), kept);
    const std::uint32_t entries = u32_at(source, header_entry_count);
    for (std::uint32_t k = 0; k < entries; ++k) {
        // An offset beyond the shortened file would be pulled back to its end. In this dial the
        // offsets all lie below `kept`, so they must come through unchanged.
        EXPECT_EQ(entry_of(fixed, k), std::min<std::uint32_t>(entry_of(source, k), std::uint32_t(kept))) << k;
    }
    const std::size_t after_table = header_size + 4 * entries;
    // Behind the table nothing is rewritten. The video record is part of this range, so it still
    // holds the offset and length of the removed stream.
    EXPECT_TRUE(std::equal(fixed.begin() + long(after_table), fixed.end(), source.begin() + long(after_table)));

    const bytes db = database();
    EXPECT_EQ(entry(db, 0)[entry_flags], flag_video | flag_always);
}

TEST_F(DialConversion, BackgroundIsDecodedAndAppendedAsResourceB) {
    const bytes source = write_dial(sample_background_dial());
    ASSERT_EQ(append(source), 0);
    const bytes fixed = read_file(out_ / "fixed_bg_face.dial");
    // 240 x 240 pixels of two bytes add 115200 bytes behind the source.
    ASSERT_EQ(fixed.size(), source.size() + 240 * 240 * 2);
    EXPECT_EQ(u32_at(fixed, header_total_length), fixed.size());

    const std::uint32_t first_id = u32_at(source, header_first_resource_id);
    const std::uint32_t b = first_id + 3;  // two plain resources, then A, then B
    EXPECT_EQ(u32_at(fixed, header_background_id), b);
    EXPECT_EQ(entry_of(fixed, b), source.size());  // B's own entry stays where the pixels start
    // Records are counted from the first resource id, not from zero, so B with id 9 has record 3.
    const std::size_t record = entry_of(source, entry_resource_records) + resource_record_size * (b - first_id);
    EXPECT_EQ(fixed[record + resource_type], resource_rgb565);
    EXPECT_EQ(fixed[record + resource_format], format_rgb565);
    const std::uint32_t word = u32_at(fixed, record + resource_packed_word);
    EXPECT_EQ(packed_width(word), 240u);
    EXPECT_EQ(packed_height(word), 240u);
    EXPECT_EQ(word & 0x3FF, 0x3E0u | 4u);  // flags kept in bits 5-9, bit 2 set, bits 0-1 and 3-4 cleared

    // The appended pixels against libjpeg-turbo's decoding of A, not against the
    // decoder under test: every pixel, within the bound the decoder keeps to
    // libjpeg-turbo for 4:2:0 pictures (32 dB PSNR over the RGB565 channels).
    const std::uint32_t a_offset = entry_of(source, b - 1);
    // A is the last resource with data, so its JPEG ends where the thumbnail picture begins.
    const std::uint32_t a_end = u32_at(source, entry_of(source, entry_thumbnail) + thumbnail_offset);
    const testkit::rgb_image reference =
        testkit::decode_jpeg_reference(std::span<const std::uint8_t>(source.data() + a_offset, a_end - a_offset));
    ASSERT_EQ(reference.width, 240);
    ASSERT_EQ(reference.height, 240);
    double squared = 0;
    for (std::size_t i = 0; i < 240 * 240; ++i) {
        const std::uint16_t ours = u16_at(fixed, source.size() + 2 * i);
        // The reference is reduced to RGB565 as well, so the rounding to five and six bits does
        // not count as a decoding error.
        const std::uint16_t theirs = pack_rgb565(reference.rgb[3 * i], reference.rgb[3 * i + 1], reference.rgb[3 * i + 2]);
        // The shifts bring the channels back to an 8-bit scale, to match the peak of 255 used
        // below. Red and blue move in steps of 8 and green in steps of 4.
        const int channels[3][2] = {{(ours >> 11) << 3, (theirs >> 11) << 3},
                                    {((ours >> 5) & 63) << 2, ((theirs >> 5) & 63) << 2},
                                    {(ours & 31) << 3, (theirs & 31) << 3}};
        for (const auto& c : channels) squared += double(c[0] - c[1]) * (c[0] - c[1]);
    }
    const double mse = squared / (3.0 * 240 * 240);
    // 32 dB allows a mean squared error of about 41. Identical pictures have an error of 0 and get
    // 99 instead of a division by zero.
    EXPECT_GE(mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), 32.0);
    // Without a video, flag_always stands alone.
    EXPECT_EQ(entry(database(), 0)[entry_flags], flag_always);
}

TEST_F(DialConversion, EntriesAfterBMoveWithTheAppendedPixels) {
    // A 16x16 picture keeps the numbers small: its pixels take 512 bytes.
    dial_spec plan = sample_background_dial("moved", 16);
    plan.resources.push_back({3, 1, 0, {}});  // a data-less resource after B, also at the end
    const bytes source = write_dial(plan);
    ASSERT_EQ(append(source), 0);
    const bytes fixed = read_file(out_ / "fixed_moved.dial");
    const std::uint32_t last = u32_at(source, header_entry_count) - 1;
    // In the source, B and the resource after it both point at the end of the file. B keeps that
    // offset, as its pixels start there, and the later one moves on by 512.
    EXPECT_EQ(entry_of(fixed, last), source.size() + 16 * 16 * 2);
    EXPECT_EQ(entry_of(fixed, last - 1), source.size());
}

TEST_F(DialConversion, TwoDialsFillEntriesZeroAndOne) {
    ASSERT_EQ(append(write_dial(sample_background_dial("first"))), 0);
    dial_spec second = sample_video_dial("second");
    // These differ from the writer's default values, so finding them in entry 1 shows that they
    // came from the second dial.
    second.thumbnail_extra = {0xA1, 0xB2, 0xC3};
    const bytes second_source = write_dial(second);
    ASSERT_EQ(append(second_source), 0);

    const bytes db = database();
    ASSERT_EQ(db.size(), database_header_size + 2 * database_block_size);
    EXPECT_EQ(db[database_entry_count_offset], 2);
    EXPECT_EQ(u32_at(db, entry(db, 0) - db.data() + entry_block_offset), 2404u);
    // The second block starts one block after the first: 2404 + 16384 = 18788.
    EXPECT_EQ(u32_at(db, entry(db, 1) - db.data() + entry_block_offset), 18788u);

    const std::uint8_t* e1 = entry(db, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e1)), "second");
    const std::size_t id_at = entry_of(second_source, entry_dial_info) + dial_info_id_text;
    // The id is compared as raw bytes over the full copy length, so the zeros behind the short
    // text are checked too.
    EXPECT_TRUE(std::equal(e1, e1 + id_copy_size, second_source.begin() + long(id_at)));
    EXPECT_EQ(e1[id_copy_size], 0);
    EXPECT_EQ(e1[entry_thumbnail_extra], 0xA1);
    EXPECT_EQ(e1[entry_thumbnail_extra + 2], 0xC3);
    EXPECT_EQ(u16_at(db, std::size_t(e1 - db.data()) + entry_thumbnail_length), thumbnail_jpeg().size());

    const auto block = db.begin() + 18788;
    EXPECT_TRUE(std::equal(thumbnail_jpeg().begin(), thumbnail_jpeg().end(), block));
    // The rest of the block behind the picture must be zero up to the end of the file.
    EXPECT_EQ(std::count(block + long(thumbnail_jpeg().size()), db.end(), 0),
              long(database_block_size - thumbnail_jpeg().size()));
}

TEST_F(DialConversion, FiftyFirstDialIsConvertedButNotRecorded) {
    const bytes source = write_dial(sample_background_dial("many", 16));
    // The same dial is appended 50 times, and the count of 50 below shows that a repeated id gets
    // a new entry each time.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(append(source), 0);
    }
    // Earlier rounds left this file behind. Removing it means that its presence afterwards proves
    // the 51st conversion.
    fs::remove(out_ / "fixed_many.dial");
    std::string debug;
    ASSERT_EQ(append_captured(source, debug), 0);
    EXPECT_TRUE(fs::exists(out_ / "fixed_many.dial"));
    const bytes db = database();
    EXPECT_EQ(db[database_entry_count_offset], 50);
    // 2404 + 50 x 16384 = 821604 bytes, so the 51st dial added no block.
    EXPECT_EQ(db.size(), database_header_size + 50 * database_block_size);
    EXPECT_NE(debug.find("-thumbnial.db is full"), std::string::npos) << debug;
}

TEST_F(DialConversion, ThumbnailCountTwoSkipsTheBackgroundButKeepsTheEntry) {
    dial_spec plan = sample_background_dial("two_thumbs", 16);
    // A count of 2 is reported but accepted, unlike the count of 0 among the rejected files.
    plan.thumbnail_count = 2;
    const bytes source = write_dial(plan);
    std::string debug;
    ASSERT_EQ(append_captured(source, debug), 0);
    EXPECT_NE(debug.find("-thumbnial_info error, count:2\n"), std::string::npos) << debug;
    // Byte for byte the source: no pixels were appended and no header field was changed.
    EXPECT_EQ(read_file(out_ / "fixed_two_thumbs.dial"), source);
    EXPECT_EQ(database()[database_entry_count_offset], 1);
}

TEST_F(DialConversion, BackgroundWithoutReferencesIsListedAndSkipped) {
    dial_spec plan = sample_video_dial("no_refs");
    // Placed in front of the video and the two plain widgets, it becomes widget 0 of 4. The
    // negative x checks that the position is read as a signed number.
    plan.widgets.insert(plan.widgets.begin(), widget_spec{widget_background, 2, -5, 7, 100, 50, {}});
    std::string debug;
    ASSERT_EQ(append_captured(write_dial(plan), debug), 0);
    EXPECT_NE(debug.find("-widget_0/4, type:0, data_type:2, view:{-5,7-100,50}, res_cnt:0\n"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("-[dial_FP:419]background res_count:0 ERROR!\n"), std::string::npos);
    // The scan goes on after the error line, and the video behind it is still found and written
    // out. A background with two references, by contrast, rejects the file.
    EXPECT_NE(debug.find("-widget_1/4, type:9"), std::string::npos);
    EXPECT_TRUE(fs::exists(out_ / "fixed_no_refs.h264"));
}

TEST_F(DialConversion, DebugLinesNameTheDialAndItsResources) {
    std::string debug;
    ASSERT_EQ(append_captured(write_dial(sample_background_dial("listed", 16)), debug), 0);
    // Searching backwards from position 0 can match only at the start, so this must be the first
    // line of the output.
    EXPECT_EQ(debug.rfind("-[dial_FP:388]dial uuid:{listed}.\n", 0), 0u) << debug;
    EXPECT_NE(debug.find("-\t -- res_id_0/1 , 8, 9\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("-resource_8/9, type:2, fmt:0, img_size:16x16\n"), std::string::npos) << debug;
    // B has no data yet, so it is listed with dashes in place of a type and size.
    EXPECT_NE(debug.find("-resource_9/9 ----\n"), std::string::npos) << debug;
}

TEST_F(DialConversion, IdsAreCutAndKeptInsideTheFolder) {
    ASSERT_EQ(append(write_dial(sample_video_dial("0123456789abcdefghijklmnopqrstuvwxyz"))), 0);
    // The 36 characters are cut to the first 31, ten digits and the letters a to u.
    EXPECT_TRUE(fs::exists(out_ / "fixed_0123456789abcdefghijklmnopqrstu.dial"));
    ASSERT_EQ(append(write_dial(sample_video_dial("../escape"))), 0);
    // The slash becomes an underscore, which leaves a plain file name, and the dots stay.
    EXPECT_TRUE(fs::exists(out_ / "fixed_.._escape.dial"));
    EXPECT_FALSE(fs::exists(root_ / "escape.dial"));
    // A character outside the basic plane takes two of the 31 places and is never split.
    const std::string thirty(30, 'a');
    // Thirty letters and a surrogate pair would need 32 places, so the last character is dropped
    // whole and the name ends after the letters.
    ASSERT_EQ(append(write_dial(sample_video_dial(thirty + "\xF0\x9F\x98\x80"))), 0);
    EXPECT_TRUE(fs::exists(out_ / ("fixed_" + thirty + ".dial")));
    ASSERT_EQ(append(write_dial(sample_video_dial("caf\xC3\xA9"))), 0);
    // This character takes two bytes in UTF-8 but one place in UTF-16. It must come out in the
    // file name as the same two bytes.
    EXPECT_TRUE(fs::exists(out_ / "fixed_caf\xC3\xA9.dial"));
}

TEST_F(DialConversion, DatabaseMissingOrBusyGetsNoEntryButTheDialIsFixed) {
    const bytes source = write_dial(sample_video_dial("unrecorded"));
    {
        // A flock lock belongs to the opened file, not to the process, so this second opening
        // blocks the library even within the same process. Closing it releases the lock.
        const int holder = ::open((out_ / "thumbnial.db").c_str(), O_RDWR);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        EXPECT_EQ(append(source), 0);
        ::close(holder);
    }
    // Still just the header: the append went on without the database and returned 0 while the lock
    // was held.
    EXPECT_EQ(database().size(), database_header_size);
    EXPECT_TRUE(fs::exists(out_ / "fixed_unrecorded.dial"));

    fs::remove(out_ / "thumbnial.db");
    EXPECT_EQ(append(source), 0);
    // Appending does not create the database again; that is left to quillet_init.
    EXPECT_FALSE(fs::exists(out_ / "thumbnial.db"));
    EXPECT_TRUE(fs::exists(out_ / "fixed_unrecorded.h264"));
}

TEST_F(DialConversion, MissingSourceGivesTheSystemError) {
    // The operating system's own error code comes back, unlike the fixed 6 for a file that is read
    // but refused.
    EXPECT_EQ(quillet_append_dial_file(wide(root_ / "src" / "absent.dial").c_str()), ENOENT);
}

// ---- Rejected files: 6, a debug line where one is due, and no output ----

struct rejection_case {
    const char* name;
    // Changes the plan before it is written, so offsets and lengths in the file still agree with
    // it. `change_bytes` runs on the finished file and can break that agreement.
    std::function<void(dial_spec&)> change_spec;
    std::function<void(bytes&)> change_bytes;
    const char* debug;  // expected line, or nullptr
};

// The cases start from the sample background dial, where widget 0 is the background, resources[2]
// is A and ids start at 6. Sizes are chosen one past a limit where there is one: 16385 bytes
// against a 16384-byte thumbnail block, and 32769 against 32768. The entry count 0x40000000 times
// four bytes is exactly 2^32, which would become 0 in 32-bit arithmetic.
std::vector<rejection_case> rejection_cases() {
    const auto none_spec = [](dial_spec&) {};
    const auto none_bytes = [](bytes&) {};
    const auto first_widget = [](const bytes& b) { return std::size_t{entry_of(b, entry_widgets)}; };
    return {
        {"header_length_one_short", none_spec, [](bytes& b) { set_u32(b, 0, std::uint32_t(b.size() - 1)); }, nullptr},
        {"shorter_than_a_header", none_spec, [](bytes& b) { b.resize(3); }, nullptr},
        {"thumbnail_count_zero", [](dial_spec& s) { s.thumbnail_count = 0; }, none_bytes, nullptr},
        {"thumbnail_type_three", [](dial_spec& s) { s.thumbnail_type = 3; }, none_bytes, nullptr},
        {"thumbnail_too_long", [](dial_spec& s) { s.thumbnail.resize(16385, 0); }, none_bytes, nullptr},
        {"background_of_type_one", [](dial_spec& s) { s.resources[2].type = 1; }, none_bytes, "-[dial_FP:439]type:1 is ERROR!\n"},
        {"background_with_two_references",
         [](dial_spec& s) { s.widgets[0].references.push_back({8, 9}); }, none_bytes,
         "-[dial_FP:419]background res_count:2 ERROR!\n"},
        {"background_below_first_id", [](dial_spec& s) { s.widgets[0].references[0].first = 5; }, none_bytes,
         "-[dial_FP:445]res_info_p:"},
        {"video_and_background", [](dial_spec& s) {
             s.widgets.push_back({widget_video, 0, 0, 0, 10, 10, {}});
             // The stream gives the video record real contents, so the dial truly holds both
             // kinds.
             s.video.assign(100, 1);
         }, none_bytes, "-[dial_FP:460]both video & bg image!\n"},
        {"background_jpeg_over_32768",
         [](dial_spec& s) { s.resources[2].data.resize(32769, 0); }, none_bytes, nullptr},
        {"id_text_outside", none_spec, [](bytes& b) { set_u32(b, header_size + 4 * entry_dial_info, std::uint32_t(b.size() - 40)); }, nullptr},
        {"offset_table_outside", none_spec, [](bytes& b) { set_u32(b, header_entry_count, 0x40000000); }, nullptr},
        {"widget_outside", none_spec, [](bytes& b) { set_u32(b, header_widget_count, 100000); }, nullptr},
        {"thumbnail_picture_outside", none_spec, [](bytes& b) {
             // Leaves 10 bytes between the picture's start and the end of the file, fewer than its
             // stated length.
             set_u32(b, entry_of(b, entry_thumbnail) + thumbnail_offset, std::uint32_t(b.size() - 10));
         }, nullptr},
        {"target_below_first_id", [](dial_spec& s) { s.widgets[0].references[0].second = 1; }, none_bytes, nullptr},
        {"resource_ids_outside", none_spec, [](bytes& b) { set_u32(b, header_resource_count, 0x10000000); }, nullptr},
        {"reference_count_outside", none_spec, [first_widget](bytes& b) {
             // Sets the high byte of the 16-bit count, turning 1 reference into 0xFF01, or 65281.
             // At four bytes each they would reach far past the end of this small dial.
             b.at(first_widget(b) + widget_reference_count + 1) = 0xFF;
         }, nullptr},
    };
}

TEST_F(DialConversion, MalformedDialsAreRejectedWithoutOutput) {
    // The cases share one output folder, so a file left by one would also fail the cases after it.
    // The first name reported is the one to look at.
    for (const rejection_case& c : rejection_cases()) {
        dial_spec plan = sample_background_dial("rejected", 16);
        c.change_spec(plan);
        bytes dial = write_dial(plan);
        c.change_bytes(dial);
        std::string debug;
        // An expectation, not an assertion, so one failing case does not hide the others.
        EXPECT_EQ(append_captured(dial, debug), 6) << c.name;
        if (c.debug != nullptr) {
            EXPECT_NE(debug.find(c.debug), std::string::npos) << c.name << ": " << debug;
        }
        EXPECT_EQ(output_names(), std::vector<std::string>{"thumbnial.db"}) << c.name;
        // The database keeps its bare header, so a refused dial is not recorded either.
        EXPECT_EQ(database().size(), database_header_size) << c.name;
    }
}

TEST_F(DialConversion, VideoRecordOutsideTheFileIsRejected) {
    bytes dial = write_dial(sample_video_dial());
    // The second word of the record is the length. Added to the video's offset in 32 bits,
    // 0xFFFFFF00 wraps round to 256 below that offset, which would look like a position inside the
    // file.
    set_u32(dial, entry_of(dial, entry_video) + 4, 0xFFFFFF00);
    EXPECT_EQ(append(dial), 6);
    EXPECT_EQ(output_names(), std::vector<std::string>{"thumbnial.db"});
}

}  // namespace
}  // namespace corvane::dial
