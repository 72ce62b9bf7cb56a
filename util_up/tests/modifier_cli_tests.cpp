// corvane-cli's modifier commands on images written by corvane-sim make-image, run as programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "image/upex.h"
#include "runtime/utility.h"
#include "support/sim_process.h"
#include "support/tar_tools.h"
#include "test_support.h"
#include "util_up/img_converter.h"
#include "util_up/jpg_checks.h"
#include "util_up/picture_partitions.h"
#include "util_up/up_file.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Single quotes make the shell take spaces and dollar signs in a path literally; the path itself
// must hold no single quote.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

using corvane::testing::run_program;

// Splits at line feeds without a last empty line: "a\nb" and "a\nb\n" both give two lines, while
// blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further line feed, find returns npos, the largest value, so min picks the end
        // of the text and the loop stops after this line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The status stays -1 until a command has run, so an unused result cannot pass for success.
struct cli_result {
    int status = -1;
    std::string out;
    std::string err;
};

// corvane-cli with `arguments` (quoted for the shell), standard error kept.
cli_result run_cli(const fs::path& scratch, const std::string& arguments) {
    cli_result result;
    // Each call writes the same stderr.txt in the scratch folder, so the text is read back before
    // returning and a later call cannot change an earlier result.
    const fs::path err = scratch / "stderr.txt";
    result.status =
        corvane::testing::run_command(quoted(corvane::testing::program_path("corvane-cli")) + " " +
                                          arguments + " 2>" + quoted(err),
                                      &result.out);
    // An unreadable error file counts as empty output, so a test expecting a reason fails at its
    // own check instead of on a missing value.
    const auto said = get_file_data(err).value_or(bytes{});
    result.err.assign(said.begin(), said.end());
    return result;
}

// The data of partition `tag` of an up file.
bytes partition_data(const fs::path& image, const char* tag) {
    // An image that cannot be opened and one without the partition both give empty data, so
    // callers should check the command's status first.
    const auto opened = up_file::open(image);
    if (!opened) return {};
    const partition_part* part = find_part(opened->parts(), tag);
    return part ? part->data : bytes{};
}

// Every test gets a fresh fixture and with it a scratch folder of its own. Images are named after
// their chip inside it, so making the same chip twice in one test writes the same path again.
class modifier_cli : public ::testing::Test {
protected:
    test::scratch_dir dir;

    fs::path make_image(const std::string& chip) {
        const fs::path out = dir / (chip + ".up");
        // EXPECT is used because the fatal ASSERT macros need a function returning void. On
        // failure the path is still returned and the test goes on to its own checks.
        EXPECT_EQ(run_program("corvane-sim",
                              "make-image " + quoted(out) + " --chip " + chip + " --flash-kb 256")
                      .status,
                  0);
        return out;
    }

    // Skin pictures of the sizes and formats of the sample images, named in their order.
    fs::path write_sample_skin() {
        // The names a to d fix the picture order across the folders, as the partition is sorted by
        // file name. The pixel data takes 512 + 192 + 80 + 20 = 804 bytes, which with 4 + 4 * 12
        // bytes of count and descriptors makes a partition of 856 bytes. A set of another total
        // length cannot replace the sample one.
        const fs::path root = dir / "skin";
        test::write_bytes(root / "565" / "a.png",
                          test::encode_picture(test::noisy_picture(16, 16, 1)));
        test::write_bytes(root / "565a" / "b.png",
                          test::encode_picture(test::noisy_picture(8, 8, 2)));
        test::write_bytes(root / "4bit" / "c.png",
                          test::encode_picture(test::noisy_picture(8, 4, 3)));
        test::write_bytes(root / "2bit" / "d.png",
                          test::encode_picture(test::noisy_picture(8, 2, 4)));
        return root;
    }
};

// Walks the descriptors by hand instead of through pics_partition, so the layout written by
// corvane-sim is checked independently of the reader.
TEST_F(modifier_cli, SampleImagesReadBackInTheModifierLayout) {
    // One chip for each byte order: tz4101 stores 16-bit colours high byte first, tz4106 low byte
    // first.
    for (const std::string chip : {"tz4101", "tz4106"}) {
        const auto image = up_file::open(make_image(chip));
        ASSERT_TRUE(image) << image.error();
        const auto& pics = *find_part(image->parts(), pics_name);
        ASSERT_EQ(image->get_pics_partition_pics_count(), 4u);
        // Descriptors point at the pixel data right behind them, each padded to 4 bytes.
        std::uint32_t expected_address = device_flash_base + pics.address + 4 + 4 * 12;
        for (std::size_t i = 0; i < 4; ++i) {
            // Descriptor i starts at 4 + 12 * i and holds three u32: format and sides, data size,
            // device address. For i = 1 they lie at 16, 20 and 24.
            const std::uint32_t word0 = read_u32(pics.data, 4 + 12 * i);
            const std::uint32_t size = read_u32(pics.data, 8 + 12 * i);
            EXPECT_EQ(read_u32(pics.data, 12 + 12 * i), expected_address)
                << chip << " picture " << i;
            // The two sides are 11-bit fields, at bits 10 to 20 and 21 to 31; the colour format is
            // in the low 5 bits.
            const std::uint32_t pixels = ((word0 >> 10) & 0x7FF) * ((word0 >> 21) & 0x7FF);
            // The indexed formats put a palette of 4-byte colours before the pixels: 16 colours
            // take 64 bytes and 4 colours take 16. An 8 x 4 picture in 4bit is therefore 64 + 32 /
            // 2 = 80 bytes long.
            const std::uint32_t expected_size =
                (word0 & 0x1F) == LV_IMG_CF_TRUE_COLOR         ? 2 * pixels
                : (word0 & 0x1F) == LV_IMG_CF_TRUE_COLOR_ALPHA ? 3 * pixels
                : (word0 & 0x1F) == LV_IMG_CF_INDEXED_4BIT     ? 64 + pixels / 2
                                                               : 16 + pixels / 4;
            EXPECT_EQ(size, expected_size) << chip << " picture " << i;
            // Rounds up to a multiple of 4, so 21 bytes would take 24 while 20 stay 20. The
            // descriptor's size field itself is compared unrounded above.
            expected_address += (size + 3) / 4 * 4;
        }
        // The address where a fifth picture would start has to be the partition's end, so no bytes
        // are left over behind the last picture.
        EXPECT_EQ(expected_address - device_flash_base - pics.address, pics.data.size());
        const auto boot = image->get_welc_pics();
        ASSERT_EQ(boot.size(), 1u);
        EXPECT_TRUE(jpg_supported(boot[0]));
    }
}

// The expected rows pin the exact column spacing and the grouped hexadecimal digits, so a change
// to the table's format has to be made here too.
TEST_F(modifier_cli, InfoShowsThePartitionMapWithComments) {
    const auto shown = run_program("corvane-cli", "image info " + quoted(make_image("tz4106")));
    ASSERT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("Chip name: tz4106\nDevice type: watch\nSoftware version: 1.0.0\n"),
              std::string::npos);
    // The boot area covers 0x1000 bytes from address 0 and the partition table follows directly at
    // 0x1000. Both are pseudo partitions, whose capacity is given in bytes.
    EXPECT_NE(shown.out.find("QZWD       0000_0000  0000_1000  0000_1000\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("TABL       0000_1000  0000_1000  0000_1000\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(" jpg开机图像(可右键点击修改)"), std::string::npos);
    EXPECT_NE(shown.out.find("皮肤资源(可右键点击修改)"), std::string::npos);
    EXPECT_LT(shown.out.find("QZWD"), shown.out.find("CODE"));
    // Status 1 stands for a command that was understood but could not be carried out; wrong use of
    // the arguments gives 2, as the dial cases at the end show.
    EXPECT_EQ(run_program("corvane-cli", "image info " + quoted(dir / "missing.up")).status, 1);
}

// Chains the two replacements, skin first and then boot on the skinned image, and follows them
// with refused runs. The input's bytes are taken before the first command and compared after the
// last.
TEST_F(modifier_cli, SkinAndBootWriteNewImagesAndNeverTheInput) {
    for (const std::string chip : {"tz4101", "tz4106"}) {
        const fs::path input = make_image(chip);
        const bytes before = *get_file_data(input);
        const fs::path skin = write_sample_skin();
        const fs::path skinned = dir / (chip + "_skin.up");
        const auto made = run_program("corvane-cli", "image skin " + quoted(input) + " " +
                                                         quoted(skin) + " -o " + quoted(skinned));
        ASSERT_EQ(made.status, 0) << chip;
        // The whole output is compared: the modifier's own text, then its English line, and
        // nothing else.
        EXPECT_EQ(made.out,
                  std::string(skin_done_message) + "\nThe skin pictures were replaced.\n");
        const auto result = up_file::open(skinned);
        ASSERT_TRUE(result);
        // Converts the same file directly as the expected value. The last argument is the byte
        // order, true for low byte first, and has to follow the chip or the pixels would differ.
        img_converter first("a.png", *get_file_data(skin / "565" / "a.png"), "_565",
                            chip != "tz4101");
        const auto& pics = find_part(result->parts(), pics_name)->data;
        const bytes first_pixels = *first.make_bin();
        // The pixels of a.png start at 4 + 4 * 12 = 52, since it sorts first among the four
        // pictures.
        EXPECT_TRUE(std::equal(first_pixels.begin(), first_pixels.end(), pics.begin() + 52))
            << chip;

        const fs::path logo = dir / "logo.jpg";
        test::write_bytes(logo,
                          test::encode_jpeg(test::noisy_picture(24, 24), test::jpeg_layout{}));
        const fs::path booted = dir / (chip + "_boot.up");
        EXPECT_EQ(run_program("corvane-cli", "image boot " + quoted(skinned) + " " + quoted(logo) +
                                                 " -o " + quoted(booted))
                      .status,
                  0);
        // The logo is expected back byte for byte, because jpg_proc returns a JPEG that the device
        // can decode without encoding it again.
        EXPECT_EQ(up_file::open(booted)->get_welc_pics(), std::vector<bytes>{*get_file_data(logo)});

        // Refusals: the output is the input, a set of another size.
        EXPECT_EQ(run_program("corvane-cli", "image boot " + quoted(input) + " " + quoted(logo) +
                                                 " -o " + quoted(input))
                      .status,
                  1);
        // At 18 x 16 the picture takes 576 bytes instead of 512, so the new partition would be 64
        // bytes longer than the old one.
        test::write_bytes(skin / "565" / "a.png",
                          test::encode_picture(test::noisy_picture(18, 16)));
        const fs::path refused = dir / "refused.up";
        EXPECT_EQ(run_program("corvane-cli", "image skin " + quoted(input) + " " + quoted(skin) +
                                                 " -o " + quoted(refused))
                      .status,
                  1);
        EXPECT_FALSE(fs::exists(refused));
        // Covers the refused run that named the input as its own output as well as the runs that
        // wrote elsewhere.
        EXPECT_EQ(get_file_data(input), before) << chip;
        fs::remove_all(skin);
    }
}

// The colour format folder may lie above the folder given: "." run inside a 565 folder.
TEST_F(modifier_cli, SkinFolderGivenRelativeToAFormatFolder) {
    const fs::path input = make_image("tz4106");
    const fs::path formats = dir / "skins" / "565";
    // One 20 x 21 picture fills the sample PICS partition exactly (4 + 12 + 840 bytes).
    test::write_bytes(formats / "only.png", test::encode_picture(test::noisy_picture(20, 21, 5)));
    const fs::path out = dir / "relative.up";
    std::string printed;
    // The shell enters the 565 folder first, so the path given is a bare "." and the format's name
    // appears only once the command has resolved it to a full path.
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
    // The picture count drops from 4 to 1 while the partition keeps its length: the length has to
    // match, not the number of pictures.
    EXPECT_EQ(read_u32(pics, 0), 1u);
    // With a single descriptor the pixels begin at 4 + 12 = 16.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), pics.begin() + 16));
}

// Packs a folder, reads the member list directly, then extracts into a new folder and compares a
// file, so that an error in packing is told apart from one in extracting.
TEST_F(modifier_cli, PackagesRoundTrip) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::copy_file(make_image("tz4106"), work / "restore.up");
    test::write_bytes(work / "dial" / "fixed_a.dial", bytes{4, 5});
    // An empty folder leaves no trace in the package, which is why two members are expected below.
    // The folder dial shows only as part of a member's name.
    fs::create_directories(work / "empty");
    ASSERT_EQ(
        run_program("corvane-cli", "package pack " + quoted(work) + " " + quoted(dir / "out.upex"))
            .status,
        0);
    const auto members = read_tar_members(*get_file_data(dir / "out.upex"));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].name, "restore.up");
    EXPECT_EQ((*members)[1].name, "dial/fixed_a.dial");

    ASSERT_EQ(run_program("corvane-cli", "package extract " + quoted(dir / "out.upex") + " " +
                                             quoted(dir / "again"))
                  .status,
              0);
    // The parentheses around bytes{4, 5} are needed: without them the macro would take the comma
    // as separating its own arguments.
    EXPECT_EQ(get_file_data(dir / "again" / "dial" / "fixed_a.dial"), (bytes{4, 5}));

    // A package inside the folder being packed would become part of its own input, so the command
    // refuses and must leave no file behind.
    EXPECT_EQ(run_program("corvane-cli",
                          "package pack " + quoted(work) + " " + quoted(work / "self.upex"))
                  .status,
              1);
    EXPECT_FALSE(fs::exists(work / "self.upex"));
    EXPECT_EQ(run_program("corvane-cli", "package extract " + quoted(dir / "missing.upex") + " " +
                                             quoted(dir / "x"))
                  .status,
              1);
}

// GNU tar compares a package with the folder it was packed from: every
// member has its file's mode and time (the owner is not kept: 0).
TEST_F(modifier_cli, PackedMembersKeepTheirModesAndTimesAsTarComparesThem) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::copy_file(make_image("tz4106"), work / "restore.up");
    test::write_bytes(work / "dial" / "fixed_a.dial", bytes{4, 5});
    test::write_bytes(work / "run.sh", bytes{'#', '!'});
    fs::permissions(work / "dial" / "fixed_a.dial", fs::perms::owner_read | fs::perms::owner_write);
    // These bits make mode 0741, three different digits, so a default mode or swapped groups of
    // bits would show in the comparison.
    fs::permissions(work / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    // A time of the past, with a fraction of a second.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) + std::chrono::nanoseconds(123456789);
    // The times are set after all contents are written, since a later write would move them to the
    // present.
    for (const auto* name : {"restore.up", "dial/fixed_a.dial", "run.sh"}) fs::last_write_time(work / name, past);

    const fs::path package = dir / "out.upex";
    ASSERT_EQ(run_cli(dir.path(), "package pack " + quoted(work) + " " + quoted(package)).status, 0);
    std::string said;
    const int status =
        corvane::testing::run_command("tar --compare -f " + quoted(package) + " -C " + quoted(work) + " 2>&1", &said);
    // Only the owner may differ (when the test does not run as root).
    std::string differences;
    // tar prints a line for each difference. Lines about the owner are dropped because members
    // carry owner 0; whatever remains is collected so that a failure prints it.
    for (const auto& line : lines_of(said))
        if (line.find("Uid differs") == std::string::npos && line.find("Gid differs") == std::string::npos)
            differences += line + "\n";
    EXPECT_EQ(differences, "");
    // tar's exit status also reports owner differences, so it can be 0 only where the files belong
    // to root as the members claim.
    if (::getuid() == 0) {
        EXPECT_EQ(status, 0) << said;
    }
}

// Packages as GNU tar, bsdtar and Python pack a folder ("./restore.up",
// ".//dial/fixed_a.dial", the member "./") read as the project's own: the
// image commands find the image, extraction writes every file and warns of nothing.
TEST_F(modifier_cli, PackagesOfTheUsualTarToolsReadLikeOurOwn) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::copy_file(make_image("tz4106"), work / "restore.up");
    test::write_bytes(work / "dial" / "fixed_a.dial", bytes{4, 5});
    for (const auto& tool : corvane::testing::common_tar_tools()) {
        // Adds the tool's name to any failure message from this round of the loop.
        SCOPED_TRACE(tool.name);
        const fs::path package = dir / (std::string(tool.name) + ".upex");
        ASSERT_EQ(corvane::testing::pack_with(tool, work, package), 0);
        // Both commands take a package in place of an image file, so they have to recognise the
        // member ./restore.up as the image at the top.
        for (const std::string command : {"image info ", "psm list "}) {
            const auto shown = run_cli(dir.path(), command + quoted(package));
            EXPECT_EQ(shown.status, 0) << command << shown.err;
            // An exit status of 0 is not enough here: a warning about the leading "./" or the
            // folder members would show as text on standard error.
            EXPECT_EQ(shown.err, "") << command;
        }
        const fs::path out = dir / (std::string(tool.name) + "_out");
        const auto extracted = run_cli(dir.path(), "package extract " + quoted(package) + " " + quoted(out));
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(get_file_data(out / "restore.up"), get_file_data(work / "restore.up"));
        EXPECT_EQ(get_file_data(out / "dial" / "fixed_a.dial"), (bytes{4, 5}));
    }
}

// The skin pictures written out go back in unchanged: the same order, formats
// and bytes, on both byte orders.
TEST_F(modifier_cli, ExtractedSkinPicturesRebuildTheSamePicsPartition) {
    // Runs both byte orders, because an error in only one direction of the conversion would swap
    // the colour bytes on one of the chips.
    for (const std::string chip : {"tz4101", "tz4106"}) {
        SCOPED_TRACE(chip);
        const fs::path input = make_image(chip);
        const fs::path folder = dir / ("skin_" + chip);
        const auto extracted =
            run_cli(dir.path(), "image extract-skin " + quoted(input) + " " + quoted(folder));
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        const std::string f = folder.string();
        // The numbers carry the order through the round trip. Files are sorted by name across
        // folders, so 4bit/002.png stays ahead of 2bit/003.png although the folder names would
        // sort the other way.
        EXPECT_EQ(extracted.out, f + "/565/000.png\n" + f + "/565a/001.png\n" + f +
                                     "/4bit/002.png\n" + f + "/2bit/003.png\n");
        const fs::path out = dir / ("again_" + chip + ".up");
        const auto skinned = run_cli(dir.path(), "image skin " + quoted(input) + " " +
                                                     quoted(folder) + " -o " + quoted(out));
        ASSERT_EQ(skinned.status, 0) << skinned.err;
        // Whole partitions are compared, so the descriptors with their sizes and addresses must
        // come out the same as well as palettes and pixels.
        EXPECT_EQ(partition_data(out, pics_name), partition_data(input, pics_name));
    }
}

// The first three cases pair a good image with an unusable target, the last three a bad image with
// a target that does not exist yet.
TEST_F(modifier_cli, ExtractSkinRefusesWhatItCannotWriteOrRead) {
    const fs::path input = make_image("tz4106");
    test::write_bytes(dir / "full" / "keep.txt", bytes{1});
    test::write_bytes(dir / "plain.txt", bytes{1});
    fs::create_directories(dir / "real");
    // The link leads to an empty folder, which would be acceptable as a target itself, so the
    // refusal can only be due to the link.
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_directories(dir / "folder.up");
    struct refusal {
        std::string image;
        std::string folder;
        std::string reason;
    } cases[] = {
        {input.string(), (dir / "full").string(), "not empty"},
        {input.string(), (dir / "plain.txt").string(), "not a folder"},
        {input.string(), (dir / "link").string(), "is a link"},
        {(dir / "missing.up").string(), (dir / "new1").string(), "missing.up: no such file"},
        {(dir / "folder.up").string(), (dir / "new2").string(), "folder.up: is a folder"},
        {(dir / "plain.txt").string(), (dir / "new3").string(),
         "not an up file (shorter than an up file can be)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " " + c.folder);
        const auto result = run_cli(dir.path(), "image extract-skin " + quoted(fs::path(c.image)) +
                                                    " " + quoted(fs::path(c.folder)));
        EXPECT_EQ(result.status, 1);
        // Names of written pictures go to standard output, so it must stay empty when nothing is
        // written.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
    // A bad image has to be noticed before the target folder is created.
    EXPECT_FALSE(fs::exists(dir / "new1") || fs::exists(dir / "new2") || fs::exists(dir / "new3"));
    // Shows that nothing was written through the link either.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// Refused skins and boot pictures say why in English too, and write nothing.
TEST_F(modifier_cli, RefusalsCarryAnEnglishLine) {
    const fs::path input = make_image("tz4106");
    const fs::path other_size = write_sample_skin();
    // Replaces the 16 x 16 picture of the sample set by a wider one, which changes the partition's
    // length.
    test::write_bytes(other_size / "565" / "a.png",
                      test::encode_picture(test::noisy_picture(18, 16)));
    const fs::path odd = dir / "odd";
    // A width of 3 is odd, which the 565 format does not allow, so this set fails in conversion
    // before the lengths are compared.
    test::write_bytes(odd / "565" / "a.png", test::encode_picture(test::noisy_picture(3, 2)));
    // In the first two cases the reason spans a line break: the English line must directly follow
    // the modifier's own text and carry the program's name. The other four are plain English
    // messages about missing files and folders given in place of files.
    struct refusal {
        std::string arguments;
        std::string reason;
    } cases[] = {
        {"image skin " + quoted(input) + " " + quoted(other_size),
         std::string(partition_length_message) + "\ncorvane-cli: The new partition would not be "
                                                 "as long as the old one"},
        {"image skin " + quoted(input) + " " + quoted(odd),
         std::string(true_colour_width_message) +
             "\ncorvane-cli: Pictures in 565 and 565a must be an even number"},
        {"image skin " + quoted(input) + " " + quoted(dir / "nothing"), "nothing: no such folder"},
        {"image boot " + quoted(input) + " " + quoted(dir / "nothing.jpg"),
         "nothing.jpg: no such file"},
        {"image boot " + quoted(input) + " " + quoted(odd), "odd: is a folder"},
        {"image boot " + quoted(dir / "odd") + " " + quoted(odd / "565" / "a.png"),
         "odd: is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // All cases share one output path, which must still be absent after each of them; a file
        // left by one case would fail the check at once.
        const auto result = run_cli(dir.path(), c.arguments + " -o " + quoted(dir / "out.up"));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir / "out.up"));
    }
}

// The package needs a restore.up at the top of the folder that is a regular file and a readable
// image. Each case breaks one of these conditions.
TEST_F(modifier_cli, PackRefusesAFolderWithoutAnImageAtItsTop) {
    const fs::path image = make_image("tz4106");
    // Each case brings a function that fills its work folder. The link case captures the image
    // path by reference, which is valid as the cases run inside this test.
    struct refusal {
        std::string name;
        std::function<void(const fs::path&)> lay_out;
        std::string reason;
    } cases[] = {
        {"no image",
         [](const fs::path& w) { test::write_bytes(w / "dial" / "restore.up", bytes(30000, 1)); },
         "holds no restore.up at its top"},
        {"not an up file",
         [](const fs::path& w) { test::write_bytes(w / "restore.up", bytes(30000, 1)); },
         "restore.up: not an up file (bad header)"},
        {"a link", [&](const fs::path& w) { fs::create_symlink(image, w / "restore.up"); },
         "restore.up: is a link"},
        {"a folder", [](const fs::path& w) { fs::create_directories(w / "restore.up"); },
         "restore.up: is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index, giving the folders work_0
        // to work_3, so no case sees the files of another.
        const fs::path work = dir / ("work_" + std::to_string(&c - cases));
        fs::create_directories(work);
        c.lay_out(work);
        const auto result =
            run_cli(dir.path(), "package pack " + quoted(work) + " " + quoted(dir / "p.upex"));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir / "p.upex"));
    }
}

// Dials go through the real quillet library beside the program, into a
// package written anew or into a folder of package files; a dial the library
// refuses leaves both as they were.
TEST_F(modifier_cli, DialsArePreparedThroughTheDialLibrary) {
    const fs::path work = dir / "work";
    fs::create_directories(work / "dial");
    fs::copy_file(make_image("tz4106"), work / "restore.up");
    // An older prepared dial, placed in both the package and the folder, to show later that a new
    // set replaces the old one instead of being added to it.
    test::write_bytes(work / "dial" / "fixed_old.dial", bytes{1, 2});
    ASSERT_EQ(
        run_cli(dir.path(), "package pack " + quoted(work) + " " + quoted(dir / "in.upex")).status,
        0);
    // The id given here turns up in the prepared file's name: the dial "one" becomes
    // fixed_one.dial.
    for (const std::string id : {"one", "two"})
        ASSERT_EQ(run_program("corvane-sim", "make-dial " + quoted(dir / (id + ".dial")) +
                                                 " --id " + id + " --background 16x16")
                      .status,
                  0);
    test::write_bytes(dir / "broken.dial", bytes(40, 0));
    const std::string dials = quoted(dir / "one.dial") + " " + quoted(dir / "two.dial");

    const auto packed = run_cli(dir.path(), "package dials " + quoted(dir / "in.upex") + " " +
                                                dials + " -o " + quoted(dir / "out.upex"));
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "2 dial files prepared; " + (dir / "out.upex").string() + " written\n");
    const auto members = read_tar_members(*get_file_data(dir / "out.upex"));
    ASSERT_TRUE(members);
    std::vector<std::string> names;
    for (const auto& m : *members) names.push_back(m.name);
    // Sorted because the order of the members is not what this test checks.
    std::sort(names.begin(), names.end());
    // fixed_old.dial is absent although the input package held it, and the image is carried over
    // next to the new dials.
    EXPECT_EQ(names, (std::vector<std::string>{"dial/fixed_one.dial", "dial/fixed_two.dial",
                                               "dial/thumbnial.db", "restore.up"}));
    for (const auto& m : *members) {
        if (m.name == "dial/thumbnial.db") {
            EXPECT_EQ(m.data[2], 2) << "two entries in the thumbnail database";
        }
    }

    // Given a folder instead of a package, the command takes no -o and changes the folder itself.
    // This prepares one dial, and the refusals below must leave it there.
    const auto in_place =
        run_cli(dir.path(), "package dials " + quoted(work) + " " + quoted(dir / "one.dial"));
    ASSERT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_TRUE(fs::exists(work / "dial" / "fixed_one.dial"));
    EXPECT_FALSE(fs::exists(work / "dial" / "fixed_old.dial"));

    // Taken before the refused commands, one of which names this package as its own output.
    const bytes package_before = *get_file_data(dir / "in.upex");
    // Status 1 means the work was refused, for a bad dial, a missing file or an output that is the
    // input. Status 2 means the arguments do not fit together: a package without -o, or a folder
    // with it.
    struct refusal {
        std::string arguments;
        int status;
        std::string reason;
    } cases[] = {
        {quoted(work) + " " + quoted(dir / "broken.dial"), 1,
         "broken.dial: the dial library refused it (status 6)"},
        {quoted(dir / "in.upex") + " " + quoted(dir / "broken.dial") + " -o " +
             quoted(dir / "no.upex"),
         1, "the dial library refused it"},
        {quoted(dir / "in.upex") + " " + quoted(dir / "missing.dial") + " -o " +
             quoted(dir / "no.upex"),
         1, "missing.dial: no such file"},
        {quoted(dir / "in.upex") + " " + dials + " -o " + quoted(dir / "in.upex"), 1,
         "must not replace the input"},
        {quoted(dir / "in.upex") + " " + dials, 2, "name the new one with -o"},
        {quoted(work) + " " + dials + " -o " + quoted(dir / "no.upex"), 2,
         "a folder is changed in place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = run_cli(dir.path(), "package dials " + c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
    // Checked once after the loop, as no refused case may have created the shared output path.
    EXPECT_FALSE(fs::exists(dir / "no.upex"));
    EXPECT_EQ(get_file_data(dir / "in.upex"), package_before);
    // The folder was also given a dial the library refuses; the dial prepared earlier must have
    // survived that attempt.
    EXPECT_TRUE(fs::exists(work / "dial" / "fixed_one.dial"));
}

}  // namespace
}  // namespace corvane
