#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>

#include "image/flash_layout.h"
#include "image/up_file.h"
#include "test_support.h"
#include "util_up/img_converter.h"
#include "util_up/picture_partitions.h"
#include "util_up/up_file.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t pics_address = 0x3000;
constexpr std::uint32_t welc_address = 0x5000;

// Notices collected from one operation.
struct notices {
    std::vector<std::string> texts;
    // The callback keeps a pointer to this object, so the notices must outlive the operation they
    // are passed to and stay where they are meanwhile.
    up_file::notify_fn sink() {
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

QImage solid(int width, int height, QColor colour) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(colour);
    return picture;
}

// The same size and seed give the same bytes, which lets a test compare a stored logo with one
// encoded afresh.
bytes baseline_jpeg(int width, int height, std::uint32_t seed = 1) {
    return test::encode_jpeg(test::noisy_picture(width, height, seed), test::jpeg_layout{});
}

// Skin pictures in their format folders: a 4 x 2 "565" picture a.png, a 2 x 2
// "565a" picture B.png and a 4 x 2 "4bit" picture C.png.
struct skin_set {
    fs::path a, b, c;
};
// a_width changes only a.png. At 4 its data takes 4 * 2 * 2 = 16 bytes, at 6 it takes 24 and so
// alters the partition's length, and 3 is a width the 565 format refuses.
skin_set write_skin(const fs::path& root, int a_width = 4) {
    skin_set set{root / "565" / "a.png", root / "565a" / "B.png", root / "4bit" / "C.png"};
    test::write_bytes(set.a, test::encode_picture(solid(a_width, 2, QColor(255, 0, 0))));
    test::write_bytes(set.b, test::encode_picture(solid(2, 2, QColor(0, 0, 255, 0))));
    test::write_bytes(set.c, test::encode_picture(test::noisy_picture(4, 2)));
    return set;
}

// PICS data as the modifier lays it out: a 565 (16 bytes), a 565a (12 bytes)
// and a 4bit picture (64 + 4 bytes) behind 4 + 36 bytes of count and descriptors.
constexpr std::size_t skin_pics_size = 4 + 3 * 12 + 16 + 12 + 68;

// The capacities join without gaps or overlap: CODE ends at 0x3000, PICS at 0x5000, WELC at 0x7000
// and PSMP at 0x9000. PICS holds mere filler, but of the length the skin set produces, because a
// replacement must have the same length.
test::sample_image sample(std::string chip = "tz4106") {
    test::sample_image image;
    image.chip = std::move(chip);
    image.partitions = {
        {"CODE", 0x2000, bytes(3000, 0xC0), 1},
        {"PICS", pics_address, bytes(skin_pics_size, 0x11), 2},
        {"WELC", welc_address, test::welc_data({{"logo", baseline_jpeg(16, 16)}}), 2},
        {"PSMP", 0x7000, bytes(8192, 0xFF), 2},
    };
    return image;
}

up_file open_sample(const test::sample_image& image) {
    auto file = up_file::from_content(test::build_up_file(image));
    EXPECT_TRUE(file) << file.error();
    return std::move(*file);
}

std::vector<std::string> names(const up_file& file) {
    std::vector<std::string> out;
    for (const auto& [name, part] : file.parts()) out.push_back(name);
    return out;
}

TEST(up_file_map, PseudoEntriesThenTheTableInOrder) {
    auto image = sample();
    image.chip = "TZ4106";
    const up_file file = open_sample(image);
    EXPECT_EQ(file.get_chip_name_lower(), "tz4106");
    EXPECT_EQ(file.get_device_type(), "watch");
    EXPECT_EQ(file.get_up_software_version(), "1.0.0");
    EXPECT_TRUE(file.editable());
    EXPECT_EQ(names(file), (std::vector<std::string>{"QZWD", "TABL", "CODE", "PICS", "WELC", "PSMP"}));

    // The two pseudo entries give their capacity in bytes, a partition from the table gives it in
    // sectors: 0x1000 here against 2 for WELC below.
    const auto& boot = *find_part(file.parts(), "QZWD");
    EXPECT_EQ(boot.address, 0u);
    EXPECT_EQ(boot.length, 0x1000u);
    EXPECT_EQ(boot.capacity, 0x1000u);
    EXPECT_EQ(boot.data.size(), 0x1000u);
    const auto& table = *find_part(file.parts(), "TABL");
    EXPECT_EQ(table.address, 0x1000u);
    EXPECT_EQ(table.length, 4096u);
    EXPECT_EQ(table.capacity, 4096u);
    // The length covers the whole table area, while only its first 256 bytes are kept as data.
    ASSERT_EQ(table.data.size(), 256u);
    EXPECT_EQ(read_u32(table.data, 0), 4u);
    const auto& welc = *find_part(file.parts(), "WELC");
    EXPECT_EQ(welc.address, welc_address);
    EXPECT_EQ(welc.capacity, 2u);
    EXPECT_EQ(welc.length, welc.data.size());
    EXPECT_EQ(file.get_welc_pics(), (std::vector<bytes>{baseline_jpeg(16, 16)}));
}

// A table with too many entries, or with one that takes a pseudo name, is dropped as a whole: the
// map then holds just the two pseudo entries and the file is not editable.
TEST(up_file_map, TablesTheModifierDoesNotParse) {
    struct case_t {
        const char* what;
        std::size_t partitions;
        const char* first_tag;
        bool parsed;
    } cases[] = {
        {"fourteen partitions", 14, "P010", true},
        {"fifteen partitions", 15, "P010", false},
        {"a partition named like the boot area", 2, "QZWD", false},
    };
    for (const auto& c : cases) {
        test::sample_image image;
        for (std::size_t i = 0; i < c.partitions; ++i) {
            // Counting from 10 keeps the number at two digits, so each tag has the four characters
            // an entry can hold.
            const std::string tag = "P0" + std::to_string(10 + i);
            image.partitions.push_back({i == 0 ? std::string(c.first_tag) : tag, static_cast<std::uint32_t>(0x2000 + 0x1000 * i),
                                        bytes(16, static_cast<std::uint8_t>(i)), 1});
        }
        up_file file = open_sample(image);
        EXPECT_EQ(file.editable(), c.parsed) << c.what;
        EXPECT_EQ(file.parts().size(), c.parsed ? 2 + c.partitions : 2u) << c.what;
        notices said;
        // No case has a PICS partition, so the edit ends with one notice whether or not the table
        // was parsed.
        EXPECT_FALSE(file.make_pics_partition({}, said.sink()));
        EXPECT_EQ(said.texts.size(), 1u);
    }
}

// DATA keeps its place before PICS but takes the address and bytes of its second entry, so three
// table entries give two partitions.
TEST(up_file_map, ALaterEntryWithTheSameTagReplacesTheEarlierInPlace) {
    test::sample_image image;
    image.partitions = {{"DATA", 0x2000, bytes(8, 1), 1}, {"PICS", 0x3000, bytes(8, 2), 1},
                        {"DATA", 0x4000, bytes(8, 3), 1}};
    const up_file file = open_sample(image);
    EXPECT_EQ(names(file), (std::vector<std::string>{"QZWD", "TABL", "DATA", "PICS"}));
    EXPECT_EQ(find_part(file.parts(), "DATA")->address, 0x4000u);
}

TEST(up_file_map, ContentThatIsNotAnUpFileIsRefused) {
    EXPECT_FALSE(up_file::from_content(bytes(30000, 0)));
    EXPECT_FALSE(up_file::open("/nonexistent/corvane/image.up"));
}

// The files are passed as B, a, C and must be stored as a, B, C. That is the order of the file
// names without regard to case: whole paths would put 4bit/C.png first, and plain byte order would
// put B and C before a.
TEST(up_file_skin, PicturesAreSortedConvertedAndStoredInTheChipsByteOrder) {
    test::scratch_dir dir;
    const skin_set skin = write_skin(dir.path());
    for (const auto& [chip, first_pixel] : {std::pair{"tz4101", bytes{0xF8, 0x00}}, std::pair{"tz4106", bytes{0x00, 0xF8}}}) {
        up_file file = open_sample(sample(chip));
        notices said;
        ASSERT_TRUE(file.make_pics_partition({skin.b, skin.a, skin.c}, said.sink())) << said.texts.at(0);
        EXPECT_EQ(said.texts, (std::vector<std::string>{skin_done_message}));

        const auto& pics = *find_part(file.parts(), "PICS");
        ASSERT_EQ(pics.data.size(), skin_pics_size);
        EXPECT_EQ(file.get_pics_partition_pics_count(), 3u);
        // Descriptors in the order a.png, B.png, C.png with device data addresses.
        const std::uint32_t first_data = device_flash_base + pics_address + 4 + 36;
        // word0 holds the format in its low bits, the width from bit 10 and the height from bit
        // 21, which makes 0x401004 for a.png. Each address is the one before it plus the size
        // before it, hence + 16 and then + 16 + 12 = + 28.
        struct expected_head {
            std::uint32_t word0, size, address;
        } heads[] = {
            {4u | 4u << 10 | 2u << 21, 16, first_data},
            {5u | 2u << 10 | 2u << 21, 12, first_data + 16},
            {9u | 4u << 10 | 2u << 21, 68, first_data + 28},
        };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(read_u32(pics.data, 4 + 12 * i), heads[i].word0) << chip << " picture " << i;
            EXPECT_EQ(read_u32(pics.data, 8 + 12 * i), heads[i].size) << chip << " picture " << i;
            EXPECT_EQ(read_u32(pics.data, 12 + 12 * i), heads[i].address) << chip << " picture " << i;
        }
        // The pixels start at 4 + 36 = 40. Opaque red is 0xF800 in 565, stored high byte first for
        // tz4101 and low byte first for tz4106.
        EXPECT_TRUE(std::equal(first_pixel.begin(), first_pixel.end(), pics.data.begin() + 40)) << chip;
        // The transparent 565a picture is all zero.
        EXPECT_TRUE(std::all_of(pics.data.begin() + 56, pics.data.begin() + 68, [](auto b) { return b == 0; }));
    }
}

// PICS must keep its exact length of 136 bytes although its capacity is two sectors: the wider
// a.png would make it 144, and leaving out C.png would make it 56.
TEST(up_file_skin, RefusedSetsLeaveTheImageAsItWas) {
    test::scratch_dir dir;
    const skin_set skin = write_skin(dir.path());
    const skin_set wider = write_skin(dir / "wider", 6);
    const skin_set odd = write_skin(dir / "odd", 3);
    const fs::path loose = dir / "loose" / "d.png";
    test::write_bytes(loose, test::encode_picture(solid(4, 2, Qt::red)));
    const fs::path broken = dir / "565" / "broken.png";
    test::write_bytes(broken, bytes{'x', 'y'});

    struct case_t {
        const char* what;
        std::vector<fs::path> files;
        std::string notice_part;
    } cases[] = {
        {"one picture of another size", {wider.a, skin.b, skin.c}, partition_length_message},
        {"one picture fewer", {skin.a, skin.b}, partition_length_message},
        {"a picture outside a format folder", {skin.a, skin.b, skin.c, loose}, "565, 565a, 2bit or 4bit"},
        {"a width the format refuses", {odd.a, skin.b, skin.c}, true_colour_width_message},
        {"a file that is no picture", {skin.a, skin.b, skin.c, broken}, "broken.png"},
    };
    const up_file original = open_sample(sample());
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case from influencing the next.
        up_file file = original;
        notices said;
        EXPECT_FALSE(file.make_pics_partition(c.files, said.sink())) << c.what;
        ASSERT_EQ(said.texts.size(), 1u) << c.what;
        EXPECT_NE(said.texts[0].find(c.notice_part), std::string::npos) << c.what << ": " << said.texts[0];
        EXPECT_EQ(file.content(), original.content()) << c.what;
    }
}

TEST(up_file_skin, ARebuildThatWouldNotReadBackAsAnUpFileIsRefused) {
    // The partitions end at 0x4000; the flash after them is left out of a
    // rebuild, which would make a file too short for any reader.
    test::scratch_dir dir;
    const skin_set skin = write_skin(dir.path());
    test::sample_image image;
    image.partitions = {{"CODE", 0x2000, bytes(3000, 0xC0), 1}, {"PICS", pics_address, bytes(skin_pics_size, 0x11), 1}};
    image.flash_size = 0x6000;
    up_file file = open_sample(image);
    const bytes before = file.content();
    notices said;
    // The new data has the length PICS already has, so the edit passes the length check and is
    // stopped only by the check on the rebuilt file.
    EXPECT_FALSE(file.make_pics_partition({skin.a, skin.b, skin.c}, said.sink()));
    ASSERT_EQ(said.texts.size(), 1u);
    EXPECT_NE(said.texts[0].find("would not be a valid up file"), std::string::npos) << said.texts[0];
    EXPECT_EQ(file.content(), before);
}

TEST(up_file_skin, ARebuildLargerThanAnImageMayBeIsRefused) {
    // A capacity of 65535 sectors lays out 256 MiB behind a partition of a few
    // bytes; damaged tables of several such entries asked for gigabytes.
    test::scratch_dir dir;
    const skin_set skin = write_skin(dir.path());
    test::sample_image image = sample();
    image.partitions.push_back({"USER", 0x9000, bytes(16, 0x55), 0xFFFF});
    up_file file = open_sample(image);
    const bytes before = file.content();
    notices said;
    EXPECT_FALSE(file.make_pics_partition({skin.a, skin.b, skin.c}, said.sink()));
    ASSERT_EQ(said.texts.size(), 1u);
    EXPECT_NE(said.texts[0].find("more than the 268435456 bytes an image may hold"), std::string::npos)
        << said.texts[0];
    EXPECT_EQ(file.content(), before);
}

// Unlike PICS, WELC may change its length. The padded sizes are compared, so a logo is accepted as
// long as list and JPEG together stay within the two sectors.
TEST(up_file_boot, PicturesThatFitTheCapacityAreAcceptedOthersRefused) {
    test::scratch_dir dir;
    const bytes bigger = baseline_jpeg(48, 48, 3);  // larger than the old logo, within two sectors
    const bytes too_big = baseline_jpeg(96, 96, 4);
    // The list in front of the JPEGs takes 1024 bytes, which leaves 8192 - 1024 = 7168 for the
    // picture.
    ASSERT_LT(bigger.size() + 1024, 8192u);
    ASSERT_GT(too_big.size() + 1024, 8192u);
    test::write_bytes(dir / "bigger.jpg", bigger);
    test::write_bytes(dir / "too_big.jpg", too_big);

    const up_file original = open_sample(sample());
    up_file file = original;
    notices said;
    ASSERT_TRUE(file.make_welc_partition({dir / "bigger.jpg"}, said.sink())) << said.texts.at(0);
    EXPECT_EQ(said.texts, (std::vector<std::string>{boot_done_message}));
    EXPECT_EQ(file.get_welc_pics(), (std::vector<bytes>{bigger}));
    const auto& welc = find_part(file.parts(), "WELC")->data;
    // The one entry is the JPEG's size in four bytes and then its name; the length of 9 below
    // includes the zero byte that ends the name.
    EXPECT_EQ(read_u32(welc, 0), bigger.size());
    EXPECT_EQ(std::string(welc.begin() + 4, welc.begin() + 13), std::string("modified", 9));
    EXPECT_TRUE(std::all_of(welc.begin() + 13, welc.begin() + 1024, [](auto b) { return b == 0; }));

    for (const auto& [what, files, notice] :
         {std::tuple{"too big", std::vector<fs::path>{dir / "too_big.jpg"}, std::string(partition_length_message)},
          std::tuple{"missing", std::vector<fs::path>{dir / "none.jpg"}, std::string("none.jpg")}}) {
        up_file refused = original;
        notices told;
        EXPECT_FALSE(refused.make_welc_partition(files, told.sink())) << what;
        ASSERT_EQ(told.texts.size(), 1u);
        EXPECT_NE(told.texts[0].find(notice), std::string::npos) << what << ": " << told.texts[0];
        EXPECT_EQ(refused.content(), original.content()) << what;
    }
}

// The first name has four characters but twelve bytes in UTF-8, so stepping by characters would
// look for the second entry eight bytes too early.
TEST(welc_partition, NamesAreSteppedOverByTheirByteLength) {
    const bytes first = baseline_jpeg(8, 8, 1);
    const bytes second = baseline_jpeg(8, 8, 2);
    const welc_partition welc(test::welc_data({{"开机画面", first}, {"logo", second}}));
    ASSERT_EQ(welc.entries().size(), 2u);
    EXPECT_EQ(welc.entries()[0].name, "开机画面");
    EXPECT_EQ(welc.pictures(), (std::vector<bytes>{first, second}));
}

TEST(welc_partition, DamagedListsStopWhereTheDataEnds) {
    bytes data = test::welc_data({{"a", bytes(100, 1)}, {"b", bytes(50, 2)}});
    data.resize(1024 + 120);  // the second picture is cut
    // The first picture ends at 1124, which leaves 20 of the second one's 50 bytes. A picture that
    // is cut is left out, not returned short.
    EXPECT_EQ(welc_partition(data).pictures(), (std::vector<bytes>{bytes(100, 1)}));
    // The size is plausible here, but the name runs to the end of the data without a zero byte, so
    // no entry can be taken.
    bytes unterminated(1024, 'n');
    write_le(unterminated, 0, 10, 4);
    EXPECT_TRUE(welc_partition(unterminated).entries().empty());
    EXPECT_TRUE(welc_partition(bytes{1, 0}).entries().empty());
}

// An entry named "modified" takes 4 + 9 = 13 bytes, so 78 of them need 1014 of the list's 1024
// bytes and 79 would need 1027.
TEST(welc_partition, TheListHoldsAtMost78Pictures) {
    EXPECT_TRUE(welc_partition::build(std::vector<bytes>(78, bytes{1})));
    EXPECT_FALSE(welc_partition::build(std::vector<bytes>(79, bytes{1})));
}

TEST(up_file_rebuild, GapsBecomeZeroEmptyPartitionsTakeNoBytesAndTheHeaderDescribesTheFlash) {
    test::scratch_dir dir;
    test::write_bytes(dir / "logo.jpg", baseline_jpeg(16, 16, 9));
    test::sample_image image = sample();
    // NONE lies inside CODE's sector, which reaches from 0x2000 to 0x3000. Having no data, it
    // takes no part in the layout and counts as no overlap, yet it must stay listed in the table.
    image.partitions.insert(image.partitions.begin() + 1, {"NONE", 0x2C00, bytes{}, 0});
    image.flash_size = 0x20000;  // bytes after the last partition are dropped
    const bytes original = test::build_up_file(image);
    up_file file = *up_file::from_content(original);
    ASSERT_TRUE(file.make_welc_partition({dir / "logo.jpg"}, [](const std::string&) {}));

    const bytes& content = file.content();
    const byte_view flash = up_flash_image(content);
    ASSERT_EQ(flash.size(), 0x9000u) << "ends with the PSMP capacity";
    // Every partition keeps its address; the bytes between capacities are zero.
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 0x1000, original.begin() + 256));
    // CODE's 3000 bytes end at 0x2BB8; from there to PICS the rebuild writes padding.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x2000 + 3000, flash.begin() + pics_address, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(flash.begin() + pics_address, flash.begin() + pics_address + skin_pics_size,
                           original.begin() + 256 + pics_address));
    EXPECT_TRUE(std::all_of(flash.begin() + pics_address + skin_pics_size, flash.begin() + welc_address,
                            [](auto b) { return b == 0; }));
    // The table: count and the 12 bytes after it as read, entries in map order, reserved 0.
    const auto table = read_partition_table(flash, 4096);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count, 5u);
    EXPECT_TRUE(std::equal(table->unparsed.begin(), table->unparsed.end(), original.begin() + 256 + 0x1000 + 4));
    EXPECT_EQ(table->entries[1].tag_text(), "NONE");
    EXPECT_EQ(table->entries[1].length, 0u);
    for (const auto& entry : table->entries) EXPECT_EQ(entry.reserved, 0u);
    // The table's head of 16 bytes and five entries of 16 bytes end at offset 96.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x1000 + 16 + 5 * 16, flash.begin() + 0x2000, [](auto b) { return b == 0; }));
    // Header: texts as read, image length and CRC of the new flash.
    const auto expected_header = make_up_header(flash);
    ASSERT_TRUE(expected_header);
    // Bytes 16 to 21 hold the image length and the CRC, the only header fields a rebuild renews.
    EXPECT_TRUE(std::equal(content.begin() + 16, content.begin() + 22, expected_header->begin() + 16));
    EXPECT_TRUE(std::equal(content.begin() + 22, content.begin() + 254, original.begin() + 22));
    // The map describes the rebuilt image.
    EXPECT_EQ(up_file::from_content(content)->parts(), file.parts());
}

TEST(up_file_rebuild, ATableNamingAPartitionTwiceIsRebuiltWithTheCountOfItsEntries) {
    test::scratch_dir dir;
    test::write_bytes(dir / "logo.jpg", baseline_jpeg(16, 16, 9));
    test::sample_image image = sample();
    // This entry replaces the PSMP at 0x7000 in the map, so five entries become four and the
    // sectors at the old address turn into zero fill.
    image.partitions.push_back({"PSMP", 0x9000, bytes(8192, 0xFF), 2});
    up_file file = open_sample(image);
    ASSERT_TRUE(file.make_welc_partition({dir / "logo.jpg"}, [](const std::string&) {}));
    const auto table = read_partition_table(up_flash_image(file.content()), 4096);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count, image.partitions.size() - 1);
    EXPECT_EQ(up_file::from_content(file.content())->parts(), file.parts());
}

TEST(up_file_rebuild, OverlappingPartitionsAreNotRebuilt) {
    test::scratch_dir dir;
    test::write_bytes(dir / "logo.jpg", baseline_jpeg(16, 16, 9));
    test::sample_image image = sample();
    // CODE is now padded to 0x4000, past the start of PICS at 0x3000. The edit concerns WELC, but
    // the layout check covers the whole image and names the partition that is run into.
    image.partitions[0].capacity = 2;  // CODE's capacity reaches into PICS
    up_file file = open_sample(image);
    const bytes before = file.content();
    notices said;
    EXPECT_FALSE(file.make_welc_partition({dir / "logo.jpg"}, said.sink()));
    ASSERT_EQ(said.texts.size(), 1u);
    EXPECT_NE(said.texts[0].find("PICS"), std::string::npos) << said.texts[0];
    EXPECT_EQ(file.content(), before);
}

TEST(up_file_save, WritesTheContentWholeOrNotAtAll) {
    test::scratch_dir dir;
    const up_file file = open_sample(sample());
    ASSERT_TRUE(file.save(dir / "out.up"));
    EXPECT_EQ(up_file::open(dir / "out.up")->content(), file.content());
    std::string why;
    // The parent folder is not created for the caller; its absence is a failure with a reason.
    EXPECT_FALSE(file.save(dir / "missing" / "out.up", &why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace corvane
