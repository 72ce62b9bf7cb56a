#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "image/up_file.h"
#include "image/upex.h"

namespace corvane {
namespace {

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// `content` behind a libarchive write filter, written as a tar or as raw data.
bytes filtered(const std::vector<tar_member>& members, int (*add_filter)(archive*), bool as_tar) {
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (as_tar)
        archive_write_set_format_pax_restricted(writer.get());
    else
        archive_write_set_format_raw(writer.get());
    if (add_filter) add_filter(writer.get());
    // A fixed 1 MiB buffer: what the members come to after filtering, with tar padding, must fit
    // in it.
    bytes out(1 << 20);
    std::size_t used = 0;
    // EXPECT instead of ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns bytes.
    EXPECT_EQ(archive_write_open_memory(writer.get(), out.data(), out.size(), &used), ARCHIVE_OK);
    for (const auto& m : members) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the tar header, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(m.data.size()));
        archive_write_header(writer.get(), entry);
        archive_write_data(writer.get(), m.data.data(), m.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the filter and writes the end of the archive; before it, used does not cover
    // the whole output.
    archive_write_close(writer.get());
    out.resize(used);
    return out;
}

TEST(is_upex_file, AnyTarPlainOrCompressedIsAPackage) {
    const std::vector<tar_member> with_restore{{"restore.up", text_bytes("image")}, {"a.bin", {1, 2}}};
    const std::vector<tar_member> without_restore{{"notes.txt", text_bytes("no image here")}};
    struct case_t {
        const char* what;
        int (*filter)(archive*);
    };
    const case_t cases[] = {
        {"plain", nullptr},
        {"gzip", archive_write_add_filter_gzip},
        {"bzip2", archive_write_add_filter_bzip2},
        {"xz", archive_write_add_filter_xz},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_upex_file(filtered(with_restore, c.filter, true))) << c.what;
        EXPECT_TRUE(is_upex_file(filtered(without_restore, c.filter, true))) << c.what;
    }
    EXPECT_TRUE(is_upex_file(filtered({}, nullptr, true))) << "empty archive";
}

TEST(is_upex_file, OtherContentIsNot) {
    bytes up(up_file_min_size, 0);
    std::copy_n("CONFIG", 6, up.begin());
    std::copy_n("QZWD", 4, up.begin() + up_header_size);
    struct case_t {
        const char* what;
        bytes content;
    };
    // The gzip case unpacks well but holds no tar, so a known compression alone must not count as
    // a package.
    const case_t cases[] = {
        {"empty", {}},
        {"text", text_bytes("just some text, not an archive")},
        {"up file", up},
        {"gzip of plain text", filtered({{"x", text_bytes(std::string(2000, 'x'))}},
                                        archive_write_add_filter_gzip, false)},
    };
    for (const auto& c : cases) EXPECT_FALSE(is_upex_file(c.content)) << c.what;
}

TEST(tar_members, WrittenMembersReadBackInOrder) {
    // The first member is larger than the 64 KiB chunk walk_tar reads at a time, so its data has
    // to be put together from more than one read. The empty one is written without a data call.
    const std::vector<tar_member> members{
        {"restore.up", bytes(70000, 0x5A)},
        {"res/a_long_folder_name_that_needs_more_than_the_old_hundred_characters_of_a_ustar_name_field/x.bin",
         {1, 2, 3}},
        {"empty.bin", {}},
        // Beyond ASCII, written in the "C" locale every program starts in
        // (the archive library converts names through the locale).
        {"\xE8\xA1\xA8\xE7\x9B\x98/\xE5\x9B\xBE.bin", {4}},
    };
    const auto archive_bytes = write_pax_tar(members);
    ASSERT_TRUE(archive_bytes);
    const auto read = read_tar_members(*archive_bytes);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ((*read)[i].name, members[i].name);
        EXPECT_EQ((*read)[i].data, members[i].data);
    }
    EXPECT_FALSE(read_tar_members(text_bytes("not a tar")));
}

TEST(tar_members, ModesAndTimesAreWrittenAndReadBack) {
    const std::vector<tar_member> members{
        {"run.sh", {1}, 0755, 1700000000},
        {"secret.bin", {2}, 0600, 86400},
    };
    const auto read = read_tar_members(write_pax_tar(members).value());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ((*read)[i].mode, members[i].mode) << members[i].name;
        EXPECT_EQ((*read)[i].mtime, members[i].mtime) << members[i].name;
    }
}

// Every reader sees a member under one name, however the packing program spelled it.
TEST(tar_members, NamesAreReadInOneNormalForm) {
    const std::pair<const char*, const char*> names[] = {
        {"restore.up", "restore.up"},
        {"./restore.up", "restore.up"},
        {"././restore.up", "restore.up"},
        {".//dial//fixed_a.dial", "dial/fixed_a.dial"},
        {"dial/./fixed_a.dial", "dial/fixed_a.dial"},
        {"dial/", "dial"},
        {"./", ""},
        {".", ""},
        {"", ""},
        {"/abs//x", "/abs/x"},
        {"./../x", "../x"},
        {"dial/../../y", "dial/../../y"},
        {".hidden/./a", ".hidden/a"},
    };
    for (const auto& [stored, normal] : names) EXPECT_EQ(normal_member_name(stored), normal) << stored;
    // As the walk hands them over.
    const auto archive_bytes = filtered({{"./restore.up", text_bytes("i")}, {".//dial//a.bin", {1}}}, nullptr, true);
    const auto read = read_tar_members(archive_bytes);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].name, "restore.up");
    EXPECT_EQ((*read)[1].name, "dial/a.bin");
}

TEST(tar_members, TruncatedArchiveIsRefused) {
    // The header is whole, so the archive opens; the missing data is met while the member is read,
    // and no shortened member may come back.
    auto archive_bytes = write_pax_tar({{"restore.up", bytes(5000, 1)}}).value();
    archive_bytes.resize(2048);  // header and part of the data
    EXPECT_FALSE(read_tar_members(archive_bytes));
}

}  // namespace
}  // namespace corvane
