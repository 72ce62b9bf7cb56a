// Start-up recovery: every state the swap descriptor can be left in, and
// damaged logs.
#include <gtest/gtest.h>

#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

constexpr uint32_t T = 2 * sector;
constexpr uint32_t swap_start = sector;

bytes descriptor(uint32_t s, uint16_t first, uint16_t second)
{
    bytes d(12);
    for (int i = 0; i < 4; ++i) {
        d[i] = static_cast<uint8_t>(s >> (8 * i));
        d[4 + i] = static_cast<uint8_t>(~s >> (8 * i));
    }
    d[8] = static_cast<uint8_t>(first);
    d[9] = static_cast<uint8_t>(first >> 8);
    d[10] = static_cast<uint8_t>(second);
    d[11] = static_cast<uint8_t>(second >> 8);
    return d;
}

// Lays records one after the other from `at`; returns the end offset.
size_t lay(bytes& image, size_t at, const std::vector<bytes>& records)
{
    for (const auto& r : records) {
        put(image, at, r);
        at += r.size();
    }
    return at;
}

struct recovery_case {
    const char* what;
    std::vector<bytes> log;       // from offset 0
    std::vector<bytes> swap;      // from swap_start + 4
    bytes descriptor_bytes;       // empty: idle
    std::map<std::string, bytes> objects;
    std::vector<std::pair<std::string, uint16_t>> ids; // expected log, in order
};

TEST(PsmRecovery, EveryStartUpStateEndsInACleanStore)
{
    const bytes a = make_record("a", {1}, 1);
    const bytes b = make_record("b", {2}, 2);
    const bytes b_old = make_record("b", {9}, 2, 0xFE);
    const std::vector<recovery_case> cases = {
        {"idle", {a, b}, {}, {}, {{"a", {1}}, {"b", {2}}}, {{"a", 1}, {"b", 2}}},
        {"swap started: the log below s stays, the partial copy goes",
         {b_old, a, b},
         {make_record("a", {1}, 1)},
         descriptor(swap_start, 0xFFFF, 0xFFFF),
         {{"a", {1}}, {"b", {2}}},
         {{"b", 2}, {"a", 1}, {"b", 2}}},
        {"swap complete: the log is rebuilt from the copies",
         {bytes(300, 0x00)}, // an interrupted erase of the log region
         {make_record("a", {1}, 1), make_record("x", {5}, 2, 0xFE), make_record("b", {2}, 3)},
         descriptor(swap_start, 0x55AA, 0xAA55),
         {{"a", {1}}, {"b", {2}}},
         {{"a", 1}, {"b", 2}}},
        {"copy back done: only the swap region is erased",
         {a, b},
         {make_record("a", {1}, 1), make_record("b", {2}, 2)},
         bytes(12, 0x00),
         {{"a", {1}}, {"b", {2}}},
         {{"a", 1}, {"b", 2}}},
        {"unfinished record: it and everything after it are dropped",
         {b_old, a, make_record("c", {3}, 3), b},
         {},
         {},
         {{"a", {1}}},
         {{"a", 1}}},
        {"duplicate active copies: the older value stays",
         {a, b, make_record("a", {7}, 1)},
         {},
         {},
         {{"a", {1}}, {"b", {2}}},
         {{"a", 1}, {"b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = erased(T);
        size_t end = lay(image, 0, c.log);
        if (std::string(c.what).rfind("unfinished", 0) == 0) {
            // Open the third record: crc and length back to their placeholders.
            size_t third = c.log[0].size() + c.log[1].size();
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(third + 3),
                      image.begin() + static_cast<std::ptrdiff_t>(third + 9), 0xFF);
        }
        (void)end;
        lay(image, swap_start + 4, c.swap);
        if (!c.descriptor_bytes.empty())
            put(image, T - 12, c.descriptor_bytes);

        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        std::string why;
        auto objects = clean_objects(image, T, &why);
        ASSERT_TRUE(objects) << why;
        EXPECT_EQ(*objects, c.objects);
        std::vector<std::pair<std::string, uint16_t>> ids;
        for (const auto& r : walk_log(image, T))
            ids.emplace_back(r.name, r.id);
        EXPECT_EQ(ids, c.ids);
        for (const auto& [name, value] : c.objects)
            EXPECT_EQ(get(store.get(), name), value) << name;

        // A second start-up finds nothing to do.
        const bytes settled = image;
        store.detach();
        store_handle again(image);
        EXPECT_EQ(again.status(), PSM_OK);
        EXPECT_EQ(image, settled);
    }
}

TEST(PsmRecovery, TornCommitLengthIsDroppedAndADamagedChecksumKept)
{
    // In a 64 KB area a data length of up to 32767 passes the scan. A cut
    // while a commit writes the length leaves some of its bits still set:
    // the record then claims erased bytes (or, after an interrupted
    // compaction, bytes of its swap copies), and only the length meant
    // matches its checksum. Such a record is dropped at start-up (the value
    // in flight was never committed); a record whose checksum is damaged
    // otherwise stays as it is, and reading it reports the mismatch.
    constexpr uint32_t large = 16 * sector;
    struct tail_case {
        const char* what;
        bytes record;
        bool written_where_it_claims_to_end;
        std::map<std::string, bytes> objects;
    };
    const bytes a_value(20000, 1);
    bytes torn = make_record("b", {2, 3}, 2);
    torn[8] = 0x5A; // data length 0x5A02 instead of 2: the high byte half programmed
    bytes torn_low = make_record("b", bytes(40, 4), 2);
    torn_low[7] |= 0x80; // 40 + 128: the low byte half programmed
    const std::vector<tail_case> cases = {
        {"high byte of the length torn", torn, false, {{"a", a_value}}},
        {"low byte of the length torn", torn_low, false, {{"a", a_value}}},
        {"torn, and bytes written where it claims to end", torn, true, {{"a", a_value}}},
        {"damaged checksum", make_record("b", {2, 3}, 2, 0xFF, false), false, {{"a", a_value}, {"b", {2, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = erased(large);
        const size_t at = lay(image, 0, {make_record("a", a_value, 1), c.record});
        if (c.written_where_it_claims_to_end)
            image[at - c.record.size() + 12 + 1 + 0x5A02] = 0x12;
        store_handle store(image, sector, sector);
        ASSERT_EQ(store.status(), PSM_OK);
        std::map<std::string, bytes> objects;
        for (const auto& r : walk_log(image, large))
            if (r.active())
                objects[r.name] = r.value;
        EXPECT_EQ(objects, c.objects);
        EXPECT_EQ(get(store.get(), "a"), a_value);
        int32_t status = PSM_OK;
        const auto b = get(store.get(), "b", &status);
        if (c.objects.count("b"))
            EXPECT_EQ(status, PSM_ECHECKSUM);
        else
            EXPECT_FALSE(b);
    }
}

TEST(PsmRecovery, DamagedDescriptorStartIsRefusedWithoutTouchingTheImage)
{
    // A "complete" descriptor whose swap start is not on a block boundary.
    bytes image = erased(T);
    put(image, 0, make_record("a", {1}, 1));
    put(image, T - 12, descriptor(100, 0x55AA, 0xAA55));
    const bytes before = image;
    flash_desc desc = image_desc(image);
    psm_module* store = nullptr;
    EXPECT_LT(psm_module_init(&desc, &store, nullptr), 0);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(image, before);
}

TEST(PsmRecovery, LogReachingPastTheSwapStartIsNotCompactedAway)
{
    // Written elsewhere: obsolete records run past the block where a swap
    // region would start, then the log breaks. Compacting would erase live
    // records, so the store refuses to attach and leaves the bytes alone.
    bytes image = erased(T);
    size_t at = lay(image, 0, {make_record("x", bytes(3000, 1), 1, 0xFE), make_record("y", bytes(2000, 2), 2)});
    image[at] = 0x12; // damaged magic after the live record
    const bytes before = image;
    flash_desc desc = image_desc(image);
    psm_module* store = nullptr;
    EXPECT_EQ(psm_module_init(&desc, &store, nullptr), PSM_EFAIL);
    EXPECT_EQ(image, before);
}

TEST(PsmRecovery, LogPastTheSwapStartWithOnlyDeadRecordsThereIsCompacted)
{
    // Written elsewhere: the live record lies at the start, obsolete records
    // run past the block where a swap region starts. Whether a start-up finds
    // an unfinished record there or a later write needs room, the compaction
    // may erase that tail: it holds nothing active.
    struct dead_tail_case {
        const char* what;
        bool unfinished_at_end;
    };
    for (const auto& c : {dead_tail_case{"unfinished record after the swap start", true},
                          dead_tail_case{"clean log, compacted by a write", false}}) {
        SCOPED_TRACE(c.what);
        bytes image = erased(T);
        size_t at = lay(image, 0,
                        {make_record("a", {1}, 1), make_record("x", bytes(3000, 1), 2, 0xFE),
                         make_record("z", bytes(1500, 2), 3, 0xFE)});
        ASSERT_GT(at, swap_start);
        if (c.unfinished_at_end) {
            put(image, at, make_record("w", {3}, 4));
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(at + 3),
                      image.begin() + static_cast<std::ptrdiff_t>(at + 9), 0xFF);
        }
        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        std::map<std::string, bytes> expected = {{"a", {1}}};
        if (!c.unfinished_at_end) {
            ASSERT_EQ(set(store.get(), "b", {2}), PSM_OK);
            expected["b"] = {2};
        }
        std::string why;
        auto objects = clean_objects(image, T, &why);
        ASSERT_TRUE(objects) << why;
        EXPECT_EQ(*objects, expected);
        EXPECT_EQ(get(store.get(), "a"), (bytes{1}));
    }
}

TEST(PsmRecovery, SwapCopyEndingOneByteBeforeTheDescriptorIsCopiedBack)
{
    // 4079 live bytes put the swap start at 4096 and the end of the copy at
    // T - 13: the copy back must not read a record header out of the
    // descriptor's first bytes (that failed every attach from then on).
    bytes image = erased(T);
    const bytes live = make_record("a", bytes(4079 - 13, 0x5A), 1);
    size_t at = lay(image, 0, {live});
    ASSERT_EQ(at, 4079u);
    image[at] = 0x00; // a damaged record after the log: attaching compacts
    {
        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        EXPECT_EQ(get(store.get(), "a"), bytes(4066, 0x5A));
    }
    std::string why;
    auto objects = clean_objects(image, T, &why);
    ASSERT_TRUE(objects) << why;
    EXPECT_EQ(objects->size(), 1u);
    store_handle again(image);
    EXPECT_EQ(again.status(), PSM_OK);
}

} // namespace
} // namespace corvane::brindle_test
