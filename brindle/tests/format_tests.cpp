// The bytes of the log format: checksum, record layout, and the scan.
#include <gtest/gtest.h>

#include <cstring>

#include "psm_crc.h"
#include "psm_log.h"
#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

// The seed is 0 and the raw result is compared, so inverting either one fails here. The shipped
// routine and the reference are held to the same literal, so they cannot merely agree on a wrong
// value.
TEST(PsmChecksum, FollowsTheReflectedTableWithoutInversion)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(psm_crc_update(0, abc, 3), 0xCA6598D0u);
    EXPECT_EQ(reference_crc(text("abc")), 0xCA6598D0u);
}

TEST(PsmRecord, ExampleRecordIsWrittenByteForByte)
{
    bytes image = erased(2 * sector);
    {
        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        ASSERT_EQ(set(store.get(), "ab", {0x01}), PSM_OK);
        EXPECT_EQ(store->end, 15u);
    }
    // Magic 55 AA, state FF for active, four checksum bytes, value length 1, id 1 and name length
    // 2 make a 12-byte header; name and value follow, so 12 + 2 + 1 = 15. Length and id are stored
    // low byte first.
    const bytes expected = {0x55, 0xAA, 0xFF, 0x34, 0xDD, 0xF7, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x02, 0x61, 0x62, 0x01};
    EXPECT_EQ(bytes(image.begin(), image.begin() + 15), expected);
    EXPECT_EQ(make_record("ab", {0x01}, 1), expected);
    EXPECT_TRUE(std::all_of(image.begin() + 15, image.end(), [](uint8_t b) { return b == 0xFF; }));
}

// A store over an image without running the start-up recovery, so the scan
// can be looked at alone.
struct raw_store {
    psm_module store{};
    explicit raw_store(bytes& image)
    {
        store.block_size = store.sector_size = sector;
        store.sector_count = static_cast<uint32_t>(image.size() / sector);
        store.logical_size = store.block_size * store.sector_count;
        // The last 12 bytes belong to the swap descriptor, so the walk stops before them. Equal
        // block and sector sizes make logical offsets image offsets too.
        store.walk_limit = store.logical_size - 12;
        store.image = image.data();
    }
};

struct scan_case {
    const char* what;
    std::vector<std::pair<size_t, bytes>> records;
    int32_t status;
    uint32_t end;
    uint32_t used;
    uint16_t highest;
};

// Puts checksum and length, bytes 3 to 8, back to erased while id and name stay, as if the write
// stopped before those fields were programmed.
bytes unfinished(const std::string& name, uint16_t id)
{
    bytes r = make_record(name, {}, id);
    for (int i = 3; i < 9; ++i)
        r[i] = 0xFF;
    return r;
}

// The checksum is left as it was, so the case with 4095 also pins that the scan accepts a record
// without checking its checksum.
bytes with_length(bytes r, uint16_t length)
{
    r[7] = static_cast<uint8_t>(length);
    r[8] = static_cast<uint8_t>(length >> 8);
    return r;
}

TEST(PsmScan, ReportsEndUsedAndHighestId)
{
    const bytes a = make_record("ab", {1}, 1);      // 15 bytes
    const bytes b = make_record("cd", {1, 2}, 2);   // 16 bytes
    const bytes old_b = make_record("cd", {9}, 2, 0xFE);
    const bytes high_obsolete = make_record("zz", {}, 700, 0xFE);
    // On a failure end stays at the start of the refused record, 15 here. The used count takes
    // active records alone, while the highest id also takes in obsolete ones and even the refused
    // 520. Length 4096, half of 8192, is refused; 4095 gives 12 + 2 + 4095 = 4109.
    const std::vector<scan_case> cases = {
        {"erased area", {}, PSM_OK, 0, 0, 0},
        {"two records", {{0, a}, {15, b}}, PSM_OK, 31, 31, 2},
        {"obsolete records count for ids only", {{0, old_b}, {15, a}}, PSM_OK, 30, 15, 2},
        {"unfinished record", {{0, a}, {15, unfinished("cd", 2)}}, PSM_EFAIL, 15, 15, 1},
        {"length of half the area", {{0, a}, {15, with_length(b, 4096)}}, PSM_EFAIL, 15, 15, 1},
        {"length just below half", {{0, with_length(a, 4095)}}, PSM_OK, 12 + 2 + 4095, 12 + 2 + 4095, 1},
        {"foreign magic", {{0, a}, {15, bytes{0x12, 0x34}}}, PSM_EFAIL, 15, 15, 1},
        {"duplicate active id", {{0, a}, {15, make_record("ab", {2}, 1)}}, PSM_EFAIL, 15, 15, 1},
        {"obsolete id above the tracked range", {{0, high_obsolete}}, PSM_OK, 14, 0, 700},
        {"active id above the tracked range", {{0, a}, {15, make_record("zz", {}, 520)}}, PSM_EFAIL, 15, 15, 520},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = erased(2 * sector);
        for (const auto& [at, r] : c.records)
            put(image, at, r);
        raw_store raw(image);
        EXPECT_EQ(psm_scan(&raw.store), c.status);
        EXPECT_EQ(raw.store.end, c.end);
        EXPECT_EQ(raw.store.used, c.used);
        EXPECT_EQ(raw.store.highest_id, c.highest);
    }
}

// The scan can write: it clears the magic of the refused copy, which needs no erase because bits
// only go from 1 to 0.
TEST(PsmScan, KillsTheLaterOfTwoActiveCopies)
{
    bytes image = erased(2 * sector);
    put(image, 0, make_record("ab", {1}, 1));
    put(image, 15, make_record("ab", {2}, 1));
    raw_store raw(image);
    EXPECT_EQ(psm_scan(&raw.store), PSM_EFAIL);
    EXPECT_EQ(raw.store.end, 15u);
    EXPECT_EQ(image[15], 0x00);
    EXPECT_EQ(image[16], 0x00);
    EXPECT_EQ(image[17], 0xFF); // only the magic is touched
}

TEST(PsmScan, WalkLimitWithoutEndMarkerSucceeds)
{
    // Records fill the log right up to the swap descriptor.
    bytes image = erased(2 * sector);
    const uint32_t T = 2 * sector;
    uint32_t o = 0;
    for (uint16_t id = 1; o < T - 12; ++id) {
        uint32_t room = T - 12 - o;
        // Three records fill 8180 bytes: two of 12 + 2 + 4000 = 4014, then the 152 left take a
        // value of 138. If the sizes change, the last room must still be at least 14, or room - 14
        // wraps around.
        uint32_t value = room >= 4000 + 14 ? 4000 : room - 14;
        bytes r = make_record("v" + std::to_string(id % 10), bytes(value, 0x11), id, 0xFE);
        put(image, o, r);
        o += static_cast<uint32_t>(r.size());
    }
    raw_store raw(image);
    EXPECT_EQ(psm_scan(&raw.store), PSM_OK);
    EXPECT_EQ(raw.store.end, T - 12);
}

TEST(PsmGeometry, PartitionTailBeyondWholeSectorsIsNeverTouched)
{
    bytes image = erased(10000);
    // 10000 bytes hold two whole sectors, 8192 bytes. 0x5A differs from erased flash, so a stray
    // erase would show as well as a write.
    std::fill(image.begin() + 8192, image.end(), 0x5A);
    {
        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        EXPECT_EQ(store->logical_size, 8192u);
        EXPECT_EQ(set(store.get(), "ab", {1}), PSM_OK);
        EXPECT_EQ(psm_format(store.get()), PSM_OK);
    }
    EXPECT_TRUE(std::all_of(image.begin() + 8192, image.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST(PsmGeometry, BlocksSmallerThanSectorsSkipEachSectorTail)
{
    // S = 256, B = 128: logical offset 128 lives at image address 256.
    bytes image(4 * 256, 0xFF);
    for (size_t i = 0; i < image.size(); i += 256)
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(i + 128),
                  image.begin() + static_cast<std::ptrdiff_t>(i + 256), 0x77);
    flash_desc desc = image_desc(image, 0, 128, 256);
    psm_module* store = nullptr;
    ASSERT_EQ(psm_module_init(&desc, &store, nullptr), PSM_OK);
    EXPECT_EQ(store->logical_size, 512u);
    // Header 12 and name 4 put the value at logical 16 to 135, so its last 8 bytes land from image
    // address 256 on.
    ASSERT_EQ(set(store, "name", bytes(120, 0x42)), PSM_OK); // 136 bytes: crosses a block
    EXPECT_EQ(get(store, "name"), bytes(120, 0x42));
    psm_module_deinit(&store);
    EXPECT_EQ(image[128], 0x77); // an unused sector tail keeps its bytes
    EXPECT_EQ(image[256], 0x42); // logical byte 128
}

} // namespace
} // namespace corvane::brindle_test
