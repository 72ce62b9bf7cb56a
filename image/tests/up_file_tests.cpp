#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/flash_layout.h"
#include "image/up_file.h"
#include "image/upex.h"

namespace corvane {
namespace {

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Content that passes the up file test at `size` bytes: "CONFIG" and "QZWD" only.
bytes minimal_up_file(std::size_t size) {
    // The rest stays zero. The size must reach at least four bytes past the header, or the second
    // copy would write outside the buffer.
    bytes content(size, 0);
    std::memcpy(content.data(), "CONFIG", 6);
    std::memcpy(content.data() + up_header_size, "QZWD", 4);
    return content;
}

TEST(is_up_file, DecidesOnSizeAndBothMagicsOnly) {
    struct case_t {
        const char* what;
        bytes content;
        bool expected;
    };
    auto wrong_header_magic = minimal_up_file(up_file_min_size);
    wrong_header_magic[0] = 'c';
    auto wrong_boot_magic = minimal_up_file(up_file_min_size);
    wrong_boot_magic[up_header_size + 3] = 'X';
    auto wrong_lengths_and_crc = minimal_up_file(up_file_min_size);
    std::memset(wrong_lengths_and_crc.data() + 6, 0xEE, 16);  // header length, image length, CRC
    wrong_lengths_and_crc[254] = 0;                          // no end mark

    const case_t cases[] = {
        {"20,991 bytes", minimal_up_file(up_file_min_size - 1), false},
        {"20,992 bytes", minimal_up_file(up_file_min_size), true},
        {"larger image", minimal_up_file(up_file_min_size * 3), true},
        {"empty content", {}, false},
        {"header magic", wrong_header_magic, false},
        {"bootloader magic", wrong_boot_magic, false},
        {"bad lengths, CRC and end mark", wrong_lengths_and_crc, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_up_file(c.content), c.expected) << c.what;
}

// Truncated: less flash image than the header names. A longer file, a zero
// length and content too short for the field are not; a truncated file is
// still an up file.
TEST(find_up_truncation, ComparesTheHeaderLengthWithTheImageHeld) {
    const std::size_t flash = up_file_min_size - up_header_size;
    const auto with_length = [](std::uint32_t length) {
        bytes content = minimal_up_file(up_file_min_size);
        for (int i = 0; i < 4; ++i)
            content[up_image_length_offset + i] = static_cast<std::uint8_t>(length >> (8 * i));
        return content;
    };
    struct case_t {
        const char* what;
        bytes content;
        bool truncated;
    } cases[] = {
        {"exact length", with_length(static_cast<std::uint32_t>(flash)), false},
        {"file longer than the header says", with_length(static_cast<std::uint32_t>(flash - 1)),
         false},
        {"zero image length", with_length(0), false},
        {"one byte missing", with_length(static_cast<std::uint32_t>(flash + 1)), true},
        {"length far beyond the file", with_length(0xFFFFFFFFu), true},
        {"content shorter than the field", bytes(19, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = find_up_truncation(c.content);
        EXPECT_EQ(found.has_value(), c.truncated);
        if (found) {
            EXPECT_EQ(found->header_length, read_u32(c.content, up_image_length_offset));
            EXPECT_EQ(found->flash_length, flash);
            EXPECT_TRUE(is_up_file(c.content));
        }
    }
}

TEST(get_up_chip_name_lower, DropsEveryZeroByteAndLowerCases) {
    struct case_t {
        bytes field;
        std::string expected;
    };
    // The explicit length of 10 keeps the embedded zero bytes that a plain literal would end at.
    // The second literal is split because \0 followed by 41 would be read as the single octal
    // escape \041.
    const case_t cases[] = {
        {text_bytes(std::string("TZ4106\0\0\0\0", 10)), "tz4106"},
        {text_bytes(std::string("tz\0" "41\0" "01\0\0\0", 10)), "tz4101"},
        {text_bytes(std::string("\0\0\0\0\0\0\0\0\0\0", 10)), ""},
        {text_bytes("TZ4106ABCD"), "tz4106abcd"},
        {bytes{0xC3, 0x84, 'X', 0, 0, 0, 0, 0, 0, 0}, "\xC3\x84x"},  // non-ASCII bytes kept
    };
    for (const auto& c : cases) {
        auto content = minimal_up_file(up_file_min_size);
        std::copy(c.field.begin(), c.field.end(), content.begin() + up_chip_name_offset);
        content[up_chip_name_offset + 10] = 'Z';  // the device type behind the field is not read
        EXPECT_EQ(get_up_chip_name_lower(content), c.expected);
    }
}

TEST(get_up_chip_name_lower, ShortContentAndPackages) {
    // The text ends 26 bytes in, four bytes into the ten-byte name field, so reading must stop at
    // the end of the content instead of the end of the field.
    EXPECT_EQ(get_up_chip_name_lower(text_bytes("CONFIG0000000000000000TZ41")), "tz41");
    EXPECT_EQ(get_up_chip_name_lower({}), "");
    // The member is no up file, yet a chip name comes back: a package is answered by its kind,
    // without reading its members.
    const auto package = write_pax_tar({{"restore.up", text_bytes("anything")}});
    ASSERT_TRUE(package);
    EXPECT_EQ(get_up_chip_name_lower(*package), "tz4106");
}

TEST(up_header_text, ReadsDeviceTypeAndVersionFields) {
    auto content = minimal_up_file(up_file_min_size);
    // Eight bytes are copied, so the zero inside the text is included; reading drops it and joins
    // both halves to watchs2.
    std::memcpy(content.data() + up_device_type_offset, "Watch\0S2", 8);
    std::memcpy(content.data() + up_software_version_offset, "V1.2.3", 6);
    EXPECT_EQ(up_header_text(content, up_device_type_offset, up_device_type_size), "watchs2");
    EXPECT_EQ(up_header_text(content, up_software_version_offset, up_software_version_size), "v1.2.3");
}

TEST(make_up_header, WritesTheKnownHeaderBytes) {
    const auto flash = text_bytes("123456789");
    const auto header = make_up_header(flash);
    ASSERT_TRUE(header);
    bytes expected(up_header_size, 0);
    std::memcpy(expected.data(), "CONFIG", 6);
    expected[6] = 0x00;  // header length 256
    expected[7] = 0x01;
    expected[16] = 9;      // image length
    expected[20] = 0xB1;   // CRC-16/CCITT-FALSE of "123456789" = 0x29B1, little-endian
    expected[21] = 0x29;
    expected[254] = 0x55;
    expected[255] = 0xAA;
    EXPECT_EQ(*header, expected);
}

TEST(make_up_header, EmptyImageAndMissingLibrary) {
    const auto header = make_up_header(bytes{});
    ASSERT_TRUE(header);
    EXPECT_EQ(read_u32(*header, up_image_length_offset), 0u);
    // With no bytes to process, the CRC keeps its initial value 0xFFFF.
    EXPECT_EQ(read_u16(*header, up_image_crc_offset), 0xFFFFu);

    EXPECT_FALSE(make_up_header(text_bytes("abc"), "/nonexistent/libquorn.so"));
}

TEST(make_up_header, HeaderPlusImageIsAnUpFile) {
    // Sized so that header and image together make exactly up_file_min_size: 256 + 20,736 = 20,992
    // bytes.
    bytes flash(up_file_min_size - up_header_size, 0xFF);
    std::memcpy(flash.data(), "QZWD", 4);
    auto content = make_up_header(flash).value();
    content.insert(content.end(), flash.begin(), flash.end());
    EXPECT_TRUE(is_up_file(content));
}

// A flash image with its table at `table_at` listing `count` entries, entry i
// tagged `tags[i]` (or "ENxx").
bytes flash_with_table(std::uint32_t table_at, std::uint32_t count, std::size_t flash_size) {
    bytes flash(flash_size, 0xFF);
    std::memcpy(flash.data(), "QZWD", 4);
    // Bytes 32 to 34 hold the table address, little-endian; the table itself starts with a
    // four-byte count, and its entries begin 16 bytes in.
    write_le(flash, 32, table_at, 3);
    write_le(flash, table_at, count, 4);
    // Entry i ends at table_at + 32 + 16 * i, so an entry that would cross the end of the image is
    // not written, though the count still includes it.
    for (std::uint32_t i = 0; i < count && table_at + 32 + 16 * i <= flash_size; ++i) {
        partition_entry entry;
        const std::string tag = "E" + std::to_string(100 + i).substr(0, 3);
        std::memcpy(entry.tag.data(), tag.data(), 4);
        entry.address = 0x10000 + i * 0x1000;
        entry.length = 100 + i;
        entry.capacity = static_cast<std::uint16_t>(i + 1);
        const auto encoded = encode_partition_entry(entry);
        std::copy(encoded.begin(), encoded.end(), flash.begin() + table_at + 16 + 16 * i);
    }
    return flash;
}

TEST(read_partition_table, ListsEntriesInsideTheWindowOnly) {
    const auto flash = flash_with_table(0x1000, 20, 0x3000);
    // A window of 256 bytes less the 16 before the entries leaves 240, room for 15 entries of 16
    // bytes. The count is still reported as stored.
    const auto narrow = read_partition_table(flash, 256);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->address, 0x1000u);
    EXPECT_EQ(narrow->count, 20u);
    ASSERT_EQ(narrow->entries.size(), 15u);  // the sixteenth entry lies past 256 bytes
    EXPECT_EQ(narrow->entries[14].tag_text(), "E114");
    EXPECT_EQ(narrow->entries[14].address, 0x10000u + 14 * 0x1000);
    EXPECT_EQ(narrow->entries[14].length, 114u);
    EXPECT_EQ(narrow->entries[14].capacity, 15u);

    const auto whole = read_partition_table(flash, partition_table_size);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->entries.size(), 20u);
}

TEST(read_partition_table, TableCutByTheImageEnd) {
    struct case_t {
        std::uint32_t table_at;
        std::size_t flash_size;
        bool readable;
        std::size_t entries;
    };
    const case_t cases[] = {
        {0x1000, 0x1000 + 16 + 16 * 3 + 8, true, 3},  // fourth entry cut in half
        {0x1000, 0x1000 + 4, true, 0},                 // count only
        {0x1000, 0x1000 + 3, false, 0},                // not even the count
        {0x1000, 0x1000, false, 0},                    // table address at the image end
        {0xFFFFFF, 0x2000, false, 0},                  // far beyond the image
    };
    for (const auto& c : cases) {
        // Built at 0x100, where the table fits for each case here, because writing it at the
        // wanted address could run past the image. Its 16 + 5 * 16 = 96 bytes are the upper bound
        // of the copy below.
        auto flash = flash_with_table(0x100, 5, c.flash_size);  // writes a table, moved below
        bytes moved(c.flash_size, 0xFF);
        std::memcpy(moved.data(), "QZWD", 4);
        write_le(moved, 32, c.table_at, 3);
        // Guards the unsigned subtraction, which would wrap for a table address beyond the image.
        // For the first case 72 of the 96 bytes are copied: the head, three entries and half of
        // the fourth.
        if (c.table_at < c.flash_size)
            std::copy_n(flash.begin() + 0x100, std::min<std::size_t>(c.flash_size - c.table_at, 96),
                        moved.begin() + c.table_at);
        const auto table = read_partition_table(moved, 256);
        ASSERT_EQ(table.has_value(), c.readable) << c.flash_size;
        if (table) {
            EXPECT_EQ(table->entries.size(), c.entries);
        }
    }
    EXPECT_FALSE(read_partition_table(text_bytes("QZWD"), 256));  // no table address at all
}

}  // namespace
}  // namespace corvane
