/*
 * Checks fingerprints of flash images against fixed texts, once for bytes in memory and once for
 * files on disk. The file tests write their input into a temporary directory that the fixture
 * creates before the test and removes after it. Both groups share expected values, so the two ways
 * must agree on the same flash bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "image/fingerprint.h"
#include "image/up_file.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class fingerprint_file : public ::testing::Test {
protected:
    // The test name keeps tests of this fixture in separate directories, so one TearDown cannot
    // delete another test's files.
    fs::path dir = fs::temp_directory_path() /
                   ("corvane_fingerprint_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const bytes& content) const {
        const auto path = dir / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return path;
    }
};

bytes with_header(const bytes& flash) {
    bytes content(up_header_size, 'H');
    content.insert(content.end(), flash.begin(), flash.end());
    return content;
}

TEST(flash_image_fingerprint, PadsToSixteenBytesWithFF) {
    struct case_t {
        bytes flash;
        const char* expected;
    };
    const case_t cases[] = {
        {{'a', 'b', 'c'}, "0DAF4340-06D80A18"},
        {{}, "8F00B204-E9800998"},  // MD5 of nothing
        // "abc" + 13 x 0xFF already is a multiple of 16: no further padding.
        {{'a', 'b', 'c', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "0DAF4340-06D80A18"},
    };
    for (const auto& c : cases) EXPECT_EQ(flash_image_fingerprint(c.flash), c.expected);
}

TEST_F(fingerprint_file, SkipsTheHeaderAndStreamsLargeImages) {
    EXPECT_EQ(acquire_up_file_md5(write("abc.up", with_header({'a', 'b', 'c'}))), "0DAF4340-06D80A18");
    // With 256 bytes nothing follows the header, and 100 bytes do not even fill it; both count as
    // empty flash.
    EXPECT_EQ(acquire_up_file_md5(write("header_only.up", bytes(256, 0x11))), "8F00B204-E9800998");
    EXPECT_EQ(acquire_up_file_md5(write("short.up", bytes(100, 0x11))), "8F00B204-E9800998");

    // Longer than one read: header skipping and padding across read boundaries.
    bytes flash((1u << 20) + 5);
    // The size leaves 5 bytes over a multiple of 16, so 11 bytes of 0xFF are due.
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(acquire_up_file_md5(write("large.up", with_header(flash))), "C6D7A584-FB707C08");
}

TEST_F(fingerprint_file, MissingOrUnreadableFileGivesEmptyText) {
    EXPECT_EQ(acquire_up_file_md5(dir / "missing.up"), "");
    EXPECT_EQ(acquire_up_file_md5(dir), "");  // a directory is no image file
}

}  // namespace
}  // namespace corvane
