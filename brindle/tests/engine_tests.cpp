// The storage engine: attaching, objects, space rules, compaction.
#include <gtest/gtest.h>

#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

TEST(PsmModuleInit, RefusesBadDescriptors)
{
    struct init_case {
        const char* what;
        size_t size;
        uint32_t block;
        uint32_t sector_size;
        bool read_only;
        bool null_image;
        int32_t status;
    };
    // The two one-sector cases differ in the read-only flag alone: a writable store needs more
    // than one sector, a read-only one does not. The block size and sector size cases break one
    // geometry rule at a time.
    const init_case cases[] = {
        {"one sector", sector, sector, sector, false, false, PSM_EPERM},
        {"one sector read-only", sector, sector, sector, true, false, PSM_OK},
        {"block size 32", 2 * sector, 32, sector, false, false, PSM_EINVAL},
        {"size 0", 0, sector, sector, false, false, PSM_EINVAL},
        {"sector size 0", 2 * sector, sector, 0, false, false, PSM_EINVAL},
        {"block larger than sector", 4 * sector, 2 * sector, sector, false, false, PSM_EINVAL},
        {"sector not a power of two", 3 * 3000, 64, 3000, false, false, PSM_EINVAL},
        {"no image", 2 * sector, sector, sector, false, true, PSM_EFAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = erased(c.size);
        flash_desc desc = image_desc(image, 0, c.block, c.sector_size);
        if (c.null_image)
            desc.image = nullptr;
        psm_config config{c.read_only ? 1u : 0u, 0};
        psm_module* store = reinterpret_cast<psm_module*>(&desc); // must be cleared
        // A null configuration stands for a writable store, so the configuration is passed for the
        // read-only case alone.
        EXPECT_EQ(psm_module_init(&desc, &store, c.read_only ? &config : nullptr), c.status);
        if (c.status == PSM_OK)
            psm_module_deinit(&store);
        else
            EXPECT_EQ(store, nullptr);
    }
    EXPECT_EQ(psm_module_init(nullptr, nullptr, nullptr), PSM_EINVAL);
    EXPECT_EQ(psm_module_deinit(nullptr), PSM_EFAIL);
}

TEST(PsmModuleInit, SameDescriptorGivesTheSameStore)
{
    bytes image = erased(2 * sector);
    store_handle first(image, 3);
    // This is a separate descriptor with equal contents, so the existing store must be found by
    // what the descriptor says and not by its address. The index is part of that identity: slot 4
    // on the same image gets its own store.
    flash_desc desc = image_desc(image, 3);
    psm_module* second = nullptr;
    EXPECT_EQ(psm_module_init(&desc, &second, nullptr), PSM_OK);
    EXPECT_EQ(second, first.get());
    store_handle other_slot(image, 4);
    EXPECT_NE(other_slot.get(), first.get());
}

TEST(PsmObject, OverwriteKeepsOneIdAndCountsOnlyTheNewCopy)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    ASSERT_EQ(set(store.get(), "ab", {1}), PSM_OK);
    ASSERT_EQ(set(store.get(), "ab", {2, 3}), PSM_OK);
    auto log = walk_log(image, 2 * sector);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[1].id, 1);
    // The first copy stays in the log with its active bit cleared, 0xFF becoming 0xFE. It took 12
    // + 2 + 1 = 15 bytes and the new copy takes 16, so a used count of 16 shows that the old one
    // was subtracted.
    EXPECT_EQ(log[0].flags, 0xFE);
    EXPECT_EQ(log[1].flags, 0xFF);
    EXPECT_EQ(store->used, 16u);
    EXPECT_EQ(get(store.get(), "ab"), (bytes{2, 3}));
}

TEST(PsmObject, DeletedNameTakesItsOldIdAgain)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    ASSERT_EQ(set(store.get(), "a", {1}), PSM_OK);
    ASSERT_EQ(set(store.get(), "b", {1}), PSM_OK);
    EXPECT_EQ(psm_object_delete(store.get(), "a"), PSM_OK);
    EXPECT_EQ(psm_object_delete(store.get(), "a"), PSM_OK); // not present: still success
    // Each record is 14 bytes. Deleting "a" twice must lower the count once, from 28 to 14.
    EXPECT_EQ(store->used, 14u);
    int32_t status = 0;
    EXPECT_FALSE(get(store.get(), "a", &status));
    EXPECT_EQ(status, PSM_EFAIL);
    ASSERT_EQ(set(store.get(), "a", {2}), PSM_OK);
    // The obsolete record of "a" is still in the log and supplies id 1; a new name would have been
    // given the next id, 3.
    EXPECT_EQ(walk_log(image, 2 * sector).back().id, 1);
}

TEST(PsmObject, StreamedWritesAndReadsInPieces)
{
    bytes image = erased(4 * sector);
    store_handle store(image);
    bytes value(1000);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(i * 7);
    psm_object* object = nullptr;
    ASSERT_EQ(psm_object_open(store.get(), "stream", PSM_MODE_WRITE, 1200, nullptr, &object), PSM_OK);
    // The pieces are 300, 300, 300 and 100 bytes. The 1200 given at open is an upper limit, and
    // the committed length is the 1000 bytes actually written, as the open for reading reports.
    for (size_t at = 0; at < value.size(); at += 300)
        ASSERT_EQ(psm_object_write(object, value.data() + at, static_cast<uint32_t>(std::min<size_t>(300, value.size() - at))),
                  PSM_OK);
    ASSERT_EQ(psm_object_close(&object), PSM_OK);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(psm_object_open(store.get(), "stream", PSM_MODE_READ, 0, nullptr, &object), 1000);
    bytes read;
    uint8_t piece[333];
    int32_t n;
    // The reads return 333, 333, 333 and 1 bytes, then 0 at the end of the value.
    while ((n = psm_object_read(object, piece, sizeof piece)) > 0)
        read.insert(read.end(), piece, piece + n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(psm_object_close(&object), PSM_OK);
    EXPECT_EQ(read, value);
}

TEST(PsmObject, ArgumentAndModeErrors)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    psm_object* object = nullptr;
    // One byte more than PSM_NAME_MAX allows.
    const std::string long_name(256, 'n');
    EXPECT_EQ(psm_object_open(nullptr, "a", PSM_MODE_READ, 0, nullptr, &object), PSM_EINVAL);
    EXPECT_EQ(psm_object_open(store.get(), "", PSM_MODE_WRITE, 1, nullptr, &object), PSM_EINVAL);
    EXPECT_EQ(psm_object_open(store.get(), long_name.c_str(), PSM_MODE_WRITE, 1, nullptr, &object), PSM_EINVAL);
    EXPECT_EQ(psm_object_open(store.get(), "a", 3, 1, nullptr, &object), PSM_EINVAL);
    // The reserved length must stay below half the area, and 4096 is exactly half of 8192.
    EXPECT_EQ(psm_object_open(store.get(), "a", PSM_MODE_WRITE, 4096, nullptr, &object), PSM_EINVAL);
    EXPECT_EQ(psm_object_open(store.get(), "a", PSM_MODE_READ, 0, nullptr, &object), PSM_EFAIL);
    // The failed opens above left the handle null, and closing a null handle is an error.
    EXPECT_EQ(psm_object_close(&object), PSM_EINVAL);

    ASSERT_EQ(psm_object_open(store.get(), "a", PSM_MODE_WRITE, 4, nullptr, &object), PSM_OK);
    const uint8_t five[5] = {};
    uint8_t buf[4];
    // A write beyond the reserved length is refused whole and does not use up the reservation, so
    // the four bytes further down still fit.
    EXPECT_EQ(psm_object_write(object, five, 5), PSM_ENOSPC);
    // Reading from an object opened for writing yields 0 bytes rather than an error, while writing
    // to one opened for reading gives PSM_EPERM.
    EXPECT_EQ(psm_object_read(object, buf, sizeof buf), 0);
    EXPECT_EQ(psm_object_write(object, five, 0), PSM_EINVAL);
    EXPECT_EQ(psm_object_write(object, five, 4), PSM_OK);
    EXPECT_EQ(psm_object_close(&object), PSM_OK);
    EXPECT_EQ(walk_log(image, 2 * sector).back().value, bytes(4, 0)); // the refused 5 bytes left no trace

    ASSERT_EQ(psm_object_open(store.get(), "a", PSM_MODE_READ, 0, nullptr, &object), 4);
    EXPECT_EQ(psm_object_write(object, five, 1), PSM_EPERM);
    EXPECT_EQ(psm_object_close(&object), PSM_OK);
}

TEST(PsmObject, OptionBitsClearFlagBits)
{
    struct option_case {
        uint32_t option;
        uint32_t written_back;
        uint8_t flags;
    };
    // Option 1 clears bit 0x04 of the flags, 0xFF becoming 0xFB. Option 2 clears 0x02 as well,
    // giving 0xF9, and the caller's option word comes back as 3 to show that both apply.
    for (const auto& c : {option_case{0, 0, 0xFF}, option_case{1, 1, 0xFB}, option_case{2, 3, 0xF9}}) {
        SCOPED_TRACE(c.option);
        bytes image = erased(2 * sector);
        store_handle store(image);
        uint32_t option = c.option;
        psm_object* object = nullptr;
        ASSERT_EQ(psm_object_open(store.get(), "o", PSM_MODE_WRITE, 1, &option, &object), PSM_OK);
        const uint8_t one = 1;
        ASSERT_EQ(psm_object_write(object, &one, 1), PSM_OK);
        ASSERT_EQ(psm_object_close(&object), PSM_OK);
        EXPECT_EQ(option, c.written_back);
        // The record starts at offset 0, so its flags byte is at offset 2 of the image.
        EXPECT_EQ(image[2], c.flags);
        EXPECT_EQ(get(store.get(), "o"), bytes{1}); // the flags are covered by the checksum
    }
}

TEST(PsmObject, ChecksumMismatchIsReportedAtTheLastByteEveryTime)
{
    bytes image = erased(2 * sector);
    put(image, 0, make_record("bad", {1, 2, 3}, 1, 0xFF, false));
    store_handle store(image);
    psm_object* object = nullptr;
    // Opening succeeds and reports the stored length, since the checksum is not judged until the
    // value has been read through.
    ASSERT_EQ(psm_object_open(store.get(), "bad", PSM_MODE_READ, 0, nullptr, &object), 3);
    uint8_t buf[3];
    EXPECT_EQ(psm_object_read(object, buf, 2), 2);
    // One byte is left, and it is delivered to the buffer although the call reports the mismatch.
    // Asking again repeats the error instead of returning 0, so a caller cannot take the damaged
    // value for a normal end.
    EXPECT_EQ(psm_object_read(object, buf, 3), PSM_ECHECKSUM);
    EXPECT_EQ(psm_object_read(object, buf, 3), PSM_ECHECKSUM);
    EXPECT_EQ(buf[0], 3);
    psm_object_close(&object);
}

TEST(PsmSpace, RecordsAreRefusedBeforeAnythingIsWritten)
{
    struct space_case {
        const char* what;
        uint32_t active_bytes; // one record of this size
        uint32_t value_length; // of the new record named "nw"
        int32_t status;
    };
    // The limit is 4080 bytes of records, 16 less than a sector. The value lengths subtract 14,
    // the 12-byte header plus the name "nw". The longest value, 4067 bytes, is still below the
    // argument limit of 4096, so each refusal comes from the space rule.
    const space_case cases[] = {
        {"4000 active bytes refuse 100 more", 4000, 100 - 14, PSM_ENOSPC},
        {"up to 4080 in all fits", 4000, 80 - 14, PSM_OK},
        {"4081 in all does not", 4000, 81 - 14, PSM_ENOSPC},
        {"empty store takes 4080", 0, 4080 - 14, PSM_OK},
        {"empty store refuses 4081", 0, 4081 - 14, PSM_ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = erased(2 * sector);
        // Placed before attaching, so the scan counts it as active; 15 is the header plus the name
        // "big".
        if (c.active_bytes)
            put(image, 0, make_record("big", bytes(c.active_bytes - 15, 0x33), 1));
        store_handle store(image);
        ASSERT_EQ(store.status(), PSM_OK);
        // Compared after a refusal, to prove that space is checked before a header or an obsolete
        // mark is written.
        bytes before = image;
        EXPECT_EQ(set(store.get(), "nw", bytes(c.value_length, 0x44)), c.status);
        if (c.status != PSM_OK)
            EXPECT_EQ(image, before);
        else
            EXPECT_EQ(get(store.get(), "nw"), bytes(c.value_length, 0x44));
    }
}

TEST(PsmCompaction, RenumbersActiveRecordsAndErasesTheSwapRegion)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    ASSERT_EQ(set(store.get(), "gone", {1}), PSM_OK);  // id 1, deleted below
    ASSERT_EQ(set(store.get(), "keep", {2}), PSM_OK);  // id 2
    ASSERT_EQ(set(store.get(), "churn", {3}), PSM_OK); // id 3
    ASSERT_EQ(psm_object_delete(store.get(), "gone"), PSM_OK);
    // Overwrites until the log is too long for the next copy.
    uint32_t compaction_at = 0;
    // Zero serves as "not compacted yet". That is unambiguous because the first 217-byte overwrite
    // lands in a nearly empty log and cannot trigger a compaction.
    for (uint8_t i = 0; i < 200 && compaction_at == 0; ++i) {
        uint32_t end_before = store->end;
        ASSERT_EQ(set(store.get(), "churn", bytes(200, i)), PSM_OK);
        // The append point moves backwards when the log is compacted, so this is how the test
        // notices it.
        if (store->end < end_before)
            compaction_at = i;
    }
    ASSERT_NE(compaction_at, 0u);
    auto log = walk_log(image, 2 * sector);
    // The old value of "churn" was still active when the compaction ran, so it was copied and
    // renumbered, and became obsolete once the new value was committed. "gone" was inactive and
    // was dropped, which lets "keep" move up to id 1.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].offset, 0u);
    EXPECT_EQ(log[0].name, "keep");
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[1].name, "churn");
    EXPECT_EQ(log[1].id, 2);
    EXPECT_FALSE(log[1].active()); // the copy of the superseded value
    EXPECT_EQ(log[2].name, "churn");
    EXPECT_EQ(log[2].id, 2);
    EXPECT_TRUE(log[2].active());
    EXPECT_TRUE(log[0].crc_ok && log[2].crc_ok); // marking obsolete changes a checksummed byte
    std::string why;
    EXPECT_TRUE(clean_objects(image, 2 * sector, &why)) << why;
    EXPECT_EQ(get(store.get(), "churn"), bytes(200, static_cast<uint8_t>(compaction_at)));
}

TEST(PsmCompaction, SucceedsWhenTheActiveBytesNearlyFillTheSwapRegion)
{
    // 4080 active bytes in 16 KB: rounding puts the swap start at 12288,
    // leaving exactly 4080 bytes after the 4-byte gap, one short of a copy.
    bytes image = erased(4 * sector);
    store_handle store(image);
    // This record takes 4060 bytes and each "churn" record 20, together 4080. An overwrite must be
    // accepted although the old and new copies would briefly bring the total to 4100.
    ASSERT_EQ(set(store.get(), "big", bytes(4080 - 20 - 15, 1)), PSM_OK);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(set(store.get(), "churn", bytes(3, static_cast<uint8_t>(i))), PSM_OK) << i;
    EXPECT_EQ(store->used, 4080u);
    EXPECT_EQ(get(store.get(), "churn"), bytes(3, static_cast<uint8_t>(399)));
    std::string why;
    EXPECT_TRUE(clean_objects(image, 4 * sector, &why)) << why;
}

TEST(PsmIds, RunOutAt512AndAreFreedByCompaction)
{
    bytes image = erased(16 * sector);
    store_handle store(image);
    // Empty values keep the records at 14 to 16 bytes, about 8 KB of the 64 KB area, so ids run
    // out long before space does.
    for (int i = 1; i <= 512; ++i)
        ASSERT_EQ(set(store.get(), "n" + std::to_string(i), {}), PSM_OK) << i;
    EXPECT_EQ(store->highest_id, 512);
    EXPECT_EQ(set(store.get(), "one_more", {}), PSM_ENOSPC); // 512 active: no id left
    // Deleting lowers the number of active records to 500 but leaves the highest id at 512, so a
    // new name can get an id only after the survivors are renumbered.
    for (int i = 1; i <= 12; ++i)
        ASSERT_EQ(psm_object_delete(store.get(), ("n" + std::to_string(i)).c_str()), PSM_OK);
    ASSERT_EQ(set(store.get(), "one_more", {7}), PSM_OK); // compacts, renumbers
    auto log = walk_log(image, 16 * sector);
    // The 500 survivors and the new record make 501 entries, with the obsolete ones gone.
    ASSERT_EQ(log.size(), 501u);
    EXPECT_EQ(log.front().name, "n13");
    EXPECT_EQ(log.front().id, 1);
    EXPECT_EQ(log.back().name, "one_more");
    EXPECT_EQ(log.back().id, 501);
    EXPECT_EQ(get(store.get(), "n512"), bytes{});
}

TEST(PsmReadOnly, ScansOnlyAndRefusesChanges)
{
    bytes image = erased(2 * sector);
    put(image, 0, make_record("ab", {1}, 1));
    // The first record is 15 bytes long, so the duplicate follows it directly. Both are active
    // with the same id, and since a read-only store may not mark either of them, attaching fails
    // and the image stays as it was.
    put(image, 15, make_record("ab", {2}, 1)); // a duplicate the scan must not repair
    const bytes before = image;
    psm_config config{1, 0};
    flash_desc desc = image_desc(image);
    psm_module* store = nullptr;
    EXPECT_EQ(psm_module_init(&desc, &store, &config), PSM_EFAIL);
    EXPECT_EQ(image, before);

    image = erased(2 * sector);
    put(image, 0, make_record("ab", {1}, 1));
    store_handle ro(image, 0, &config);
    ASSERT_EQ(ro.status(), PSM_OK);
    EXPECT_EQ(get(ro.get(), "ab"), bytes{1});
    EXPECT_EQ(set(ro.get(), "ab", {2}), PSM_EPERM);
    EXPECT_EQ(psm_object_delete(ro.get(), "ab"), PSM_EPERM);
    EXPECT_EQ(psm_format(ro.get()), PSM_EPERM);
    // Read again after the refused calls to show that none of them changed the value.
    EXPECT_EQ(get(ro.get(), "ab"), bytes{1});
}

TEST(PsmFormat, ErasesEverything)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    ASSERT_EQ(set(store.get(), "ab", {1}), PSM_OK);
    EXPECT_EQ(psm_format(store.get()), PSM_OK);
    EXPECT_EQ(image, erased(2 * sector));
    // The append point must return to 0 together with the erased image, or the next record would
    // be written past the start of the log.
    EXPECT_EQ(store->end, 0u);
    EXPECT_EQ(psm_format(nullptr), PSM_EINVAL);
}

} // namespace
} // namespace corvane::brindle_test
