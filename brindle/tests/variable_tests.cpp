// Whole-variable calls.
#include <gtest/gtest.h>

#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

TEST(PsmVariable, SetAndGetRoundTrip)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    const uint8_t value[] = {1, 2, 3, 4};
    uint8_t buf[4] = {};
    ASSERT_EQ(psm_set_variable(store.get(), "bt_addr", value, 4), PSM_OK);
    // A buffer one byte short gets an error, not a truncated length; with enough room the call
    // returns the value's length, here 4, rather than PSM_OK.
    EXPECT_EQ(psm_get_variable(store.get(), "bt_addr", buf, 3), PSM_ENOSPC);
    EXPECT_EQ(psm_get_variable(store.get(), "bt_addr", buf, 4), 4);
    EXPECT_EQ(bytes(buf, buf + 4), bytes(value, value + 4));

    // The pointer stays non-null although no byte is stored. Reading gives 0, which sets an empty
    // variable apart from a missing one (PSM_EFAIL).
    ASSERT_EQ(psm_set_variable(store.get(), "empty", value, 0), PSM_OK);
    EXPECT_EQ(psm_get_variable(store.get(), "empty", buf, 4), 0);

    ASSERT_EQ(psm_set_variable(store.get(), "bt_addr", value + 2, 2), PSM_OK);
    EXPECT_EQ(get(store.get(), "bt_addr"), (bytes{3, 4}));
    // Replacing a value appends a new record and clears the active bit of the old one, whose data
    // stays in place: the first record still holds all four bytes.
    auto log = walk_log(image, 2 * sector);
    EXPECT_FALSE(log[0].active());
    EXPECT_EQ(log[0].value, bytes(value, value + 4));
}

TEST(PsmVariable, RefusesBadArguments)
{
    bytes image = erased(2 * sector);
    store_handle store(image);
    const uint8_t v = 1;
    uint8_t buf[1];
    struct call {
        const char* what;
        int32_t status;
        int32_t expected;
    };
    // The calls run in order while the array is built; the loop only compares. `v` is a single
    // byte, so the calls claiming 4096 and 65535 bytes must be refused before the value is read.
    const call calls[] = {
        {"set without store", psm_set_variable(nullptr, "a", &v, 1), PSM_EINVAL},
        {"set without name", psm_set_variable(store.get(), nullptr, &v, 1), PSM_EINVAL},
        {"set without value, length 0", psm_set_variable(store.get(), "a", nullptr, 0), PSM_EINVAL},
        {"set half the area", psm_set_variable(store.get(), "a", &v, 4096), PSM_EINVAL},
        {"set 65535 bytes", psm_set_variable(store.get(), "a", &v, 65535), PSM_EINVAL},
        {"get without buffer", psm_get_variable(store.get(), "a", nullptr, 1), PSM_EINVAL},
        {"get with buffer length 0", psm_get_variable(store.get(), "a", buf, 0), PSM_EINVAL},
        {"get a missing name", psm_get_variable(store.get(), "a", buf, 1), PSM_EFAIL},
        {"get an empty name", psm_get_variable(store.get(), "", buf, 1), PSM_EINVAL},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.status, c.expected) << c.what;
    // Neither attaching to an erased area nor a refused call may program a single byte.
    EXPECT_EQ(image, erased(2 * sector));
}

TEST(PsmVariable, ChecksumMismatchStillCopiesTheBytes)
{
    bytes image = erased(2 * sector);
    // Placed before attaching, so start-up recovery sees the record too and has to leave it in
    // place.
    put(image, 0, make_record("cal", {7, 8}, 1, 0xFF, false));
    store_handle store(image);
    uint8_t buf[2] = {};
    // Calls the library directly because the get() helper drops the bytes on an error; `buf`
    // starts zeroed, so 7 and 8 can only come from this call.
    EXPECT_EQ(psm_get_variable(store.get(), "cal", buf, 2), PSM_ECHECKSUM);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);
}

} // namespace
} // namespace corvane::brindle_test
