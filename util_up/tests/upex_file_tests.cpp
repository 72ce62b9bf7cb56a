/*
 * Tests unpacking and repacking of upex packages, which are tar archives, along with the folder,
 * hex and alignment helpers and the thumbnail lookup in dial files. raw_tar builds archives in
 * memory so that a member can have any name or type; the package tests write them to a scratch
 * folder and open them from there. A successful extract sets the working directory that generate
 * later packs, so the order of these two calls matters.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>

#include "image/upex.h"
#include "quillet_testkit/dial_writer.h"
#include "runtime/utility.h"
#include "test_support.h"
#include "util_up/file_helpers.h"
#include "util_up/upex_file.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

struct raw_member {
    std::string name;
    bytes data;
    unsigned type = AE_IFREG;
    std::string link;  // for links
};

// A tar archive written entry by entry, so names and types can be anything.
bytes raw_tar(const std::vector<raw_member>& members) {
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    // The memory writer cannot enlarge this buffer, so all members with their headers and padding
    // must fit in 1 MiB.
    bytes out(1 << 20);
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(writer.get(), out.data(), out.size(), &used), ARCHIVE_OK);
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), m.type);
        archive_entry_set_perm(entry.get(), 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), m.link.c_str());
        // A tar header states the size ahead of the data, so it must be set before the header is
        // written.
        if (m.type == AE_IFREG) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.data.size()));
        EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << m.name;
        if (!m.data.empty()) archive_write_data(writer.get(), m.data.data(), m.data.size());
    }
    // Closing writes the end of the archive and brings used to its final value, so it must come
    // before the resize.
    archive_write_close(writer.get());
    out.resize(used);
    return out;
}

std::vector<std::string> member_names(const fs::path& package) {
    const auto members = read_tar_members(*get_file_data(package));
    EXPECT_TRUE(members);
    std::vector<std::string> names;
    for (const auto& m : *members) names.push_back(m.name);
    return names;
}

TEST(upex_file, ExtractsMembersAndNeverWritesOutsideTheFolder) {
    test::scratch_dir scratch;
    // Two levels below scratch, so that a member climbing one level would land in scratch/work,
    // where the test can look for it.
    const fs::path work = scratch / "work" / "inner";
    fs::create_directories(scratch / "elsewhere");
    fs::create_directories(work);
    // This link exists before the extraction; writing linked/z through it would put a file into
    // elsewhere.
    fs::create_directory_symlink(scratch / "elsewhere", work / "linked");
    test::write_bytes(scratch / "package.upex",
                      raw_tar({{"restore.up", text("image")},
                               {"dial/fixed_a.dial", text("dial")},
                               {"./dial/./b.bin", text("b")},
                               {"../x", text("escape up")},
                               {"dial/../../y", text("escape through a folder")},
                               {"/tmp/corvane_abs_member", text("absolute")},
                               {"linked/z", text("through an existing link")},
                               {"out_link", {}, AE_IFLNK, "../../elsewhere"},
                               {"folder", {}, AE_IFDIR}}));
    upex_file package(scratch / "package.upex");
    // Members that would leave the folder are passed over without failing the extraction as a
    // whole.
    ASSERT_TRUE(package.extract(work));
    EXPECT_EQ(package.working_directory(), work);
    EXPECT_EQ(get_file_data(work / "restore.up"), text("image"));
    EXPECT_EQ(get_file_data(work / "dial" / "fixed_a.dial"), text("dial"));
    EXPECT_EQ(get_file_data(work / "dial" / "b.bin"), text("b"));
    EXPECT_FALSE(fs::exists(scratch / "work" / "x"));
    EXPECT_FALSE(fs::exists(scratch / "work" / "y"));
    EXPECT_FALSE(fs::exists("/tmp/corvane_abs_member"));
    // The absolute name is not moved below the working folder either.
    EXPECT_FALSE(fs::exists(work / "tmp"));
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
    // symlink_status looks at the link itself, so a link would be noticed even if its target did
    // not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "out_link")));
    EXPECT_TRUE(fs::is_directory(work / "folder"));
}

TEST(upex_file, ListingNamesEveryMemberWithItsKind) {
    const auto entries = list_tar_entries(raw_tar({{"a", text("1")},
                                                   {"d", {}, AE_IFDIR},
                                                   {"l", {}, AE_IFLNK, "a"},
                                                   {"f", {}, AE_IFIFO}}));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    // Links are listed although extraction does not create them, and a FIFO, having no kind of its
    // own, counts as other.
    const tar_entry_kind kinds[] = {tar_entry_kind::regular, tar_entry_kind::directory, tar_entry_kind::symlink,
                                    tar_entry_kind::other};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*entries)[i].kind, kinds[i]) << (*entries)[i].name;
    EXPECT_FALSE(list_tar_entries(text("no archive")));
}

TEST(upex_file, UnreadablePackagesFailExtraction) {
    test::scratch_dir scratch;
    test::write_bytes(scratch / "not.upex", text("not a tar archive at all"));
    std::string why;
    upex_file broken(scratch / "not.upex");
    EXPECT_FALSE(broken.extract(scratch / "work", &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(broken.working_directory());
    // Without a successful extract there is no working directory, hence nothing to pack.
    EXPECT_FALSE(broken.generate(scratch / "new.upex"));
    EXPECT_FALSE(upex_file(scratch / "missing.upex").extract(scratch / "work"));
}

TEST(upex_file, PackingTakesTheRegularFilesInWalkOrder) {
    test::scratch_dir scratch;
    const fs::path work = scratch / "work";
    test::write_bytes(work / "restore.up", text("image"));
    test::write_bytes(work / "dial" / "fixed_a.dial", text("dial"));
    fs::create_directories(work / "empty");
    fs::create_symlink(work / "restore.up", work / "link.up");
    test::write_bytes(scratch / "package.upex", raw_tar({{"restore.up", text("old")}}));

    upex_file package(scratch / "package.upex");
    ASSERT_TRUE(package.extract(work));  // overwrites restore.up with "old"
    test::write_bytes(work / "restore.up", text("edited"));
    // The package is made from the folder, not from the old archive's members: fixed_a.dial was in
    // work beforehand and is packed too, while the empty folder and the link are left out.
    ASSERT_TRUE(package.generate(scratch / "new.upex"));
    EXPECT_EQ(member_names(scratch / "new.upex"), (std::vector<std::string>{"restore.up", "dial/fixed_a.dial"}));
    const auto members = *read_tar_members(*get_file_data(scratch / "new.upex"));
    EXPECT_EQ(members[0].data, text("edited"));
}

TEST(file_walk, FolderFilesComeBeforeThoseOfItsSubFolders) {
    test::scratch_dir scratch;
    test::write_bytes(scratch / "a" / "b" / "deep.up", text("1"));
    test::write_bytes(scratch / "a" / "mid.txt", text("2"));
    test::write_bytes(scratch / "restore.up", text("3"));
    test::write_bytes(scratch / "z" / "other.up", text("4"));
    const auto files = get_file_list(scratch.path());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], scratch / "restore.up");
    // Positions are compared because the test fixes only that a folder's files precede deeper
    // ones, not how the siblings a and z are ordered.
    const auto position = [&](const fs::path& p) { return std::find(files.begin(), files.end(), p) - files.begin(); };
    EXPECT_LT(position(scratch / "a" / "mid.txt"), position(scratch / "a" / "b" / "deep.up"));
    // Three files end in .up; the one in the top folder is found because the walk reaches it
    // first.
    EXPECT_EQ(find_first_file_with_suffix(scratch.path(), ".up"), scratch / "restore.up");
    EXPECT_EQ(find_first_file_with_suffix(scratch.path(), ".dial"), std::nullopt);
}

TEST(file_walk, ClearingKeepsTheFolderAndLeavesLinkTargetsAlone) {
    test::scratch_dir scratch;
    const fs::path work = scratch / "work";
    test::write_bytes(work / "file", text("1"));
    test::write_bytes(work / "sub" / "deeper" / "file", text("2"));
    test::write_bytes(scratch / "kept" / "file", text("3"));
    // Clearing must remove the link itself; following it would empty kept.
    fs::create_directory_symlink(scratch / "kept", work / "link");
    clear_directory(work);
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_TRUE(fs::exists(scratch / "kept" / "file"));
}

TEST(file_walk, TemporaryDirectoriesStartEmpty) {
    const std::string name = "corvane_util_up_temp_test";
    const auto first = create_temp_directory(name);
    ASSERT_TRUE(first);
    test::write_bytes(*first / "sub" / "file", text("x"));
    // The same name leads to the same path, and what the first use left there is removed.
    const auto second = create_temp_directory(name);
    ASSERT_EQ(second, first);
    EXPECT_TRUE(fs::is_empty(*second));
    // No scratch_dir owns this folder, so the test has to remove it.
    fs::remove_all(*second);
}

// The number is padded to eight digits and the underscore follows the fourth digit from the left,
// so nine digits leave five in the second group.
TEST(file_helpers, FormatHex) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0000_0000"}, {4096, "0000_1000"}, {0x12345, "0001_2345"}, {0xFFFFFFFF, "FFFF_FFFF"},
        {0x123456789, "1234_56789"}};
    for (const auto& [number, expected] : cases) EXPECT_EQ(format_hex(number), expected) << number;
}

// A size within a non-zero cap is filled up to the cap and one above it stays as it is. A cap of 0
// rounds up to a multiple of 4096, so 5000 bytes stay 5000 with cap 4096 but become 8192 with cap
// 0.
TEST(file_helpers, Alignment) {
    struct case_t {
        std::size_t size, cap, expected;
    } cases[] = {
        {5000, 4096, 5000}, {5000, 0, 8192}, {4096, 0, 4096}, {0, 0, 0},
        {1, 0, 4096},       {100, 8192, 8192}, {8192, 8192, 8192},
    };
    for (const auto& c : cases) {
        const bytes aligned = align_cap_bin(bytes(c.size, 0xAB), c.cap);
        EXPECT_EQ(aligned.size(), c.expected) << c.size << " cap " << c.cap;
        EXPECT_TRUE(std::all_of(aligned.begin(), aligned.begin() + static_cast<std::ptrdiff_t>(c.size),
                                [](auto b) { return b == 0xAB; }));
        EXPECT_TRUE(std::all_of(aligned.begin() + static_cast<std::ptrdiff_t>(c.size), aligned.end(),
                                [](auto b) { return b == 0; }));
    }
    EXPECT_EQ(align_4KB_bin(bytes(4097)).size(), 8192u);
}

TEST(dial_file, ThumbnailComesFromTheRecordAtOffset48) {
    test::scratch_dir scratch;
    const bytes thumbnail = text("thumbnail jpeg bytes");
    const auto dial = dial::write_dial(dial::video_dial("face", bytes(64, 7), thumbnail));
    test::write_bytes(scratch / "fixed_face.dial", dial);
    EXPECT_EQ(dial_file(scratch / "fixed_face.dial").get_thumbnail_jpg(), thumbnail);

    bytes pointing_out = dial;
    // The four bytes at 48 say where the thumbnail's record lies. Pointing them at the last four
    // bytes of the file must give no thumbnail, not a read past the end.
    write_le(pointing_out, 48, static_cast<std::uint32_t>(pointing_out.size() - 4), 4);
    test::write_bytes(scratch / "out.dial", pointing_out);
    EXPECT_FALSE(dial_file(scratch / "out.dial").get_thumbnail_jpg());
    // 40 bytes end before offset 48, so there is no position to read at all.
    test::write_bytes(scratch / "short.dial", bytes(40));
    EXPECT_FALSE(dial_file(scratch / "short.dial").get_thumbnail_jpg());
    EXPECT_FALSE(dial_file(scratch / "missing.dial").get_thumbnail_jpg());
}

}  // namespace
}  // namespace corvane
