// corvane-cli's modifier commands on images written by corvane-sim make-image, run as programs.
#include <gtest/gtest.h>

#include "support/sim_process.h"

#include <cstdio>

#include "image/upex.h"
#include "runtime/utility.h"
#include "test_support.h"
#include "util_up/img_converter.h"
#include "util_up/jpg_checks.h"
#include "util_up/picture_partitions.h"
#include "util_up/up_file.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;


// Wraps a path for the command lines below, so that spaces and most special characters reach the
// program unchanged. The path must not contain a single quote, which would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

using corvane::testing::run_program;

// Creates the input files in a scratch folder for each test: a sample image per chip name, and a
// skin folder that fits those images.
class modifier_cli : public ::testing::Test {
protected:
    test::scratch_dir dir;

    fs::path make_image(const std::string& chip) {
        const fs::path out = dir / (chip + ".up");
        // An expectation rather than an assertion, because gtest's ASSERT macros cannot be used in
        // a function that returns a value. After a failure the path is still returned and the test
        // goes on.
        EXPECT_EQ(run_program("corvane-sim", "make-image " + quoted(out) + " --chip " + chip + " --flash-kb 256").status, 0);
        return out;
    }

    // Skin pictures of the sizes and formats of the sample images, named in their order.
    fs::path write_sample_skin() {
        // The folder name selects the pixel format and the letters a to d fix the order. The data
        // sizes are 16 * 16 * 2 = 512, 8 * 8 * 3 = 192, 64 + 32 / 2 = 80 and 16 + 16 / 4 = 20
        // bytes. With the count and four descriptors that makes 4 + 48 + 804 = 856 bytes, the same
        // total as the single 20 x 21 picture used further down.
        const fs::path root = dir / "skin";
        test::write_bytes(root / "565" / "a.png", test::encode_picture(test::noisy_picture(16, 16, 1)));
        test::write_bytes(root / "565a" / "b.png", test::encode_picture(test::noisy_picture(8, 8, 2)));
        test::write_bytes(root / "4bit" / "c.png", test::encode_picture(test::noisy_picture(8, 4, 3)));
        test::write_bytes(root / "2bit" / "d.png", test::encode_picture(test::noisy_picture(8, 2, 4)));
        return root;
    }
};

TEST_F(modifier_cli, SampleImagesReadBackInTheModifierLayout) {
    for (const std::string chip : {"tz4101", "tz4106"}) {
        const auto image = up_file::open(make_image(chip));
        ASSERT_TRUE(image) << image.error();
        const auto& pics = *find_part(image->parts(), pics_name);
        ASSERT_EQ(image->get_pics_partition_pics_count(), 4u);
        // Descriptors point at the pixel data right behind them, each padded to 4 bytes.
        std::uint32_t expected_address = device_flash_base + pics.address + 4 + 4 * 12;
        // Descriptor i begins at 4 + 12 * i, behind the picture count: first the packed word, then
        // the size, then the device address. For i = 2 these are at 28, 32 and 36.
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint32_t word0 = read_u32(pics.data, 4 + 12 * i);
            const std::uint32_t size = read_u32(pics.data, 8 + 12 * i);
            EXPECT_EQ(read_u32(pics.data, 12 + 12 * i), expected_address) << chip << " picture " << i;
            // Undoes the packing: 11 bits of width from bit 10 and 11 bits of height from bit 21.
            // The low five bits hold the format code that picks the size formula.
            const std::uint32_t pixels = ((word0 >> 10) & 0x7FF) * ((word0 >> 21) & 0x7FF);
            const std::uint32_t expected_size = (word0 & 0x1F) == LV_IMG_CF_TRUE_COLOR         ? 2 * pixels
                                                : (word0 & 0x1F) == LV_IMG_CF_TRUE_COLOR_ALPHA ? 3 * pixels
                                                : (word0 & 0x1F) == LV_IMG_CF_INDEXED_4BIT     ? 64 + pixels / 2
                                                                                               : 16 + pixels / 4;
            EXPECT_EQ(size, expected_size) << chip << " picture " << i;
            // Rounds up to a multiple of four, for example 18 to 21 / 4 * 4 = 20, while 20 stays
            // 20. The descriptor's own size stays unrounded.
            expected_address += (size + 3) / 4 * 4;
        }
        // After the last picture the running address must be exactly the end of the partition, so
        // no bytes are left over behind the pixel data.
        EXPECT_EQ(expected_address - device_flash_base - pics.address, pics.data.size());
        const auto boot = image->get_welc_pics();
        ASSERT_EQ(boot.size(), 1u);
        EXPECT_TRUE(jpg_supported(boot[0]));
    }
}

// Compares whole pieces of the printed text, line ends and column spacing included, so a change to
// the output format has to be made here as well.
TEST_F(modifier_cli, InfoShowsThePartitionMapWithComments) {
    const auto shown = run_program("corvane-cli", "image info " + quoted(make_image("tz4106")));
    ASSERT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("Chip name: tz4106\nDevice type: watch\nSoftware version: 1.0.0\n"), std::string::npos);
    EXPECT_NE(shown.out.find("QZWD       0000_0000  0000_1000  0000_1000\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("TABL       0000_1000  0000_1000  0000_1000\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" jpg开机图像(可右键点击修改)"), std::string::npos);
    EXPECT_NE(shown.out.find("皮肤资源(可右键点击修改)"), std::string::npos);
    EXPECT_LT(shown.out.find("QZWD"), shown.out.find("CODE"));
    // A file that cannot be opened has to end the program with status 1.
    EXPECT_EQ(run_program("corvane-cli", "image info " + quoted(dir / "missing.up")).status, 1);
}

TEST_F(modifier_cli, SkinAndBootWriteNewImagesAndNeverTheInput) {
    for (const std::string chip : {"tz4101", "tz4106"}) {
        const fs::path input = make_image(chip);
        // Taken before the first command and compared after the last one, so it covers the
        // successful runs as well as the refused ones.
        const bytes before = *get_file_data(input);
        const fs::path skin = write_sample_skin();
        const fs::path skinned = dir / (chip + "_skin.up");
        const auto made = run_program("corvane-cli", "image skin " + quoted(input) + " " + quoted(skin) + " -o " + quoted(skinned));
        ASSERT_EQ(made.status, 0) << chip;
        EXPECT_EQ(made.out, std::string(skin_done_message) + "\n");
        const auto result = up_file::open(skinned);
        ASSERT_TRUE(result);
        // The pixel byte order depends on the chip: tz4101 gets the high byte first, tz4106 the
        // low byte first. A picture written in the other order would have its colours scrambled.
        img_converter first("a.png", *get_file_data(skin / "565" / "a.png"), "_565", chip != "tz4101");
        const auto& pics = find_part(result->parts(), pics_name)->data;
        const bytes first_pixels = *first.make_bin();
        // The first picture's pixels start behind the count and four descriptors, at 4 + 4 * 12 =
        // 52.
        EXPECT_TRUE(std::equal(first_pixels.begin(), first_pixels.end(), pics.begin() + 52)) << chip;

        const fs::path logo = dir / "logo.jpg";
        test::write_bytes(logo, test::encode_jpeg(test::noisy_picture(24, 24), test::jpeg_layout{}));
        const fs::path booted = dir / (chip + "_boot.up");
        // The boot picture goes into the image the skin command produced, which shows that the
        // output of one command is valid input for the next.
        EXPECT_EQ(run_program("corvane-cli", "image boot " + quoted(skinned) + " " + quoted(logo) + " -o " + quoted(booted)).status, 0);
        // The default layout is a supported JPEG, so the logo must come back byte for byte instead
        // of re-encoded.
        EXPECT_EQ(up_file::open(booted)->get_welc_pics(), std::vector<bytes>{*get_file_data(logo)});

        // Refusals: the output is the input, a set of another size.
        EXPECT_EQ(run_program("corvane-cli", "image boot " + quoted(input) + " " + quoted(logo) + " -o " + quoted(input)).status, 1);
        // Replaces the 16 x 16 picture by one of 18 x 16, which takes 576 bytes instead of 512.
        // The width suits the format, so the refusal is about the set no longer matching the
        // partition. No output file may be left behind.
        test::write_bytes(skin / "565" / "a.png", test::encode_picture(test::noisy_picture(18, 16)));
        const fs::path refused = dir / "refused.up";
        EXPECT_EQ(run_program("corvane-cli", "image skin " + quoted(input) + " " + quoted(skin) + " -o " + quoted(refused)).status, 1);
        EXPECT_FALSE(fs::exists(refused));
        EXPECT_EQ(get_file_data(input), before) << chip;
        // The first picture now has the wrong size, so the next chip starts again from an empty
        // skin folder.
        fs::remove_all(skin);
    }
}

// The colour format folder may lie above the folder given: "." run inside a 565 folder.
TEST_F(modifier_cli, SkinFolderGivenRelativeToAFormatFolder) {
    // The argument "." does not contain the folder name 565, so the format can only be found by
    // resolving it against the working directory first.
    const fs::path input = make_image("tz4106");
    const fs::path formats = dir / "skins" / "565";
    // One 20 x 21 picture fills the sample PICS partition exactly (4 + 12 + 840 bytes).
    test::write_bytes(formats / "only.png", test::encode_picture(test::noisy_picture(20, 21, 5)));
    const fs::path out = dir / "relative.up";
    std::string printed;
    // Needs a shell line of its own because the program must start inside the formats folder. With
    // && it does not run at all if cd fails, and 2>&1 puts error messages into `printed` for the
    // assertion below.
    const int status = corvane::testing::run_command(
        "cd " + quoted(formats) + " && " + quoted(corvane::testing::program_path("corvane-cli")) +
            " image skin " + quoted(input) + " . -o " + quoted(out) + " 2>&1",
        &printed);
    ASSERT_EQ(status, 0) << printed;
    const auto result = up_file::open(out);
    ASSERT_TRUE(result);
    img_converter only("only.png", *get_file_data(formats / "only.png"), "_565", true);
    const bytes pixels = *only.make_bin();
    const auto& pics = find_part(result->parts(), pics_name)->data;
    EXPECT_EQ(read_u32(pics, 0), 1u);
    // With a single descriptor the pixels begin at 4 + 12 = 16, not at 52 as in the four-picture
    // set.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), pics.begin() + 16));
}

TEST_F(modifier_cli, PackagesRoundTrip) {
    const fs::path work = dir / "work";
    // A few arbitrary bytes are enough, as packing does not look at what the members contain.
    test::write_bytes(work / "restore.up", bytes{1, 2, 3});
    test::write_bytes(work / "dial" / "fixed_a.dial", bytes{4, 5});
    fs::create_directories(work / "empty");
    ASSERT_EQ(run_program("corvane-cli", "package pack " + quoted(work) + " " + quoted(dir / "out.upex")).status, 0);
    const auto members = read_tar_members(*get_file_data(dir / "out.upex"));
    ASSERT_TRUE(members);
    // Two members and no third: the folder named empty is not recorded. Names are relative to the
    // packed folder, with a forward slash, and restore.up comes ahead of the dial folder's file.
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].name, "restore.up");
    EXPECT_EQ((*members)[1].name, "dial/fixed_a.dial");

    ASSERT_EQ(run_program("corvane-cli", "package extract " + quoted(dir / "out.upex") + " " + quoted(dir / "again")).status, 0);
    EXPECT_EQ(get_file_data(dir / "again" / "dial" / "fixed_a.dial"), (bytes{4, 5}));

    // The output would lie inside the folder being packed and could become a member of itself. The
    // command must refuse this and leave no partial file.
    EXPECT_EQ(run_program("corvane-cli", "package pack " + quoted(work) + " " + quoted(work / "self.upex")).status, 1);
    EXPECT_FALSE(fs::exists(work / "self.upex"));
    EXPECT_EQ(run_program("corvane-cli", "package extract " + quoted(dir / "missing.upex") + " " + quoted(dir / "x")).status, 1);
}

}  // namespace
}  // namespace corvane
