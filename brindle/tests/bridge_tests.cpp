// pc_psm_init / pc_psm_uninit: the wrap buffer bridge.
#include <gtest/gtest.h>

#include <random>

#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The defaulted comparison lets whole lists be checked with EXPECT_EQ, so the order of variables
// counts as well as their names and values.
struct variable {
    std::string name;
    bytes value;
    bool operator==(const variable&) const = default;
};

// Builds a wrap buffer: a little-endian 32-bit count, then per variable a zero-padded 256-byte
// name field, a 32-bit length and the value. One variable "ab" with value {1} has its name at 4,
// length at 260 and value at 264, 265 bytes in all. The caller must pass a size that holds
// everything and names of at most 256 bytes.
bytes wrap_of(const std::vector<variable>& vars, size_t size)
{
    bytes w(size, 0);
    size_t p = 0;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w[p++] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(static_cast<uint32_t>(vars.size()));
    for (const auto& v : vars) {
        std::copy(v.name.begin(), v.name.end(), w.begin() + static_cast<std::ptrdiff_t>(p));
        p += 256;
        put32(static_cast<uint32_t>(v.value.size()));
        std::copy(v.value.begin(), v.value.end(), w.begin() + static_cast<std::ptrdiff_t>(p));
        p += v.value.size();
    }
    return w;
}

// Reads a wrap buffer back; the count and every record must fit.
std::vector<variable> vars_of(const bytes& w)
{
    std::vector<variable> out;
    uint32_t n = w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    size_t p = 4;
    // A record needs 260 bytes for name and length before its value is looked at. A cut-off record
    // ends the loop, so a damaged buffer shows up as a shorter list instead of a read past the
    // end.
    for (uint32_t i = 0; i < n && p + 260 <= w.size(); ++i) {
        std::string name(reinterpret_cast<const char*>(&w[p]), strnlen(reinterpret_cast<const char*>(&w[p]), 256));
        p += 256;
        uint32_t l = w[p] | (w[p + 1] << 8) | (w[p + 2] << 16) | (static_cast<uint32_t>(w[p + 3]) << 24);
        p += 4;
        if (p + l > w.size())
            break;
        out.push_back({name, bytes(w.begin() + static_cast<std::ptrdiff_t>(p), w.begin() + static_cast<std::ptrdiff_t>(p + l))});
        p += l;
    }
    return out;
}

int32_t init(uint32_t index, bytes& area, bytes& wrap)
{
    return pc_psm_init(index, area.data(), static_cast<uint32_t>(area.size()), wrap.data(),
                       static_cast<uint32_t>(wrap.size()));
}

int32_t uninit(uint32_t index, bytes& area, bytes& wrap)
{
    return pc_psm_uninit(index, area.data(), static_cast<uint32_t>(area.size()), wrap.data(),
                         static_cast<uint32_t>(wrap.size()));
}

TEST(PcPsmInit, WrapsTheVariablesOfAnArea)
{
    bytes area = erased(2 * sector);
    // The 0xEE fill makes bytes that the call writes distinguishable from bytes it leaves alone.
    bytes wrap(area.size(), 0xEE);
    CaptureStdout();
    EXPECT_EQ(init(0, area, wrap), 0);
    GetCapturedStdout();
    EXPECT_EQ(bytes(wrap.begin(), wrap.begin() + 4), bytes(4, 0));

    put(area, 0, make_record("ab", {1}, 1));
    CaptureStdout();
    EXPECT_EQ(init(0, area, wrap), 0);
    EXPECT_EQ(GetCapturedStdout(), "ab:\x01:1\r\n");
    bytes expected = {1, 0, 0, 0, 'a', 'b'};
    // Padding to 260 bytes completes the count and the name field; the length and the single value
    // byte then bring the expected prefix to 265.
    expected.resize(4 + 256, 0);
    expected.insert(expected.end(), {1, 0, 0, 0, 1});
    EXPECT_EQ(bytes(wrap.begin(), wrap.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(wrap.back(), 0xEE); // when everything fits, the caller's tail is left as it was
}

TEST(PcPsmInit, ListingRules)
{
    const std::string name64(64, 'n'), name65(65, 'm');
    struct listing_case {
        const char* what;
        std::vector<bytes> records;
        std::vector<variable> listed;
    };
    // The names of 64 and 65 bytes sit on either side of the listing limit. The overlong one stops
    // the listing altogether, so "b" is missing although its own name is short, whereas an
    // obsolete record is passed over and the walk goes on.
    const std::vector<listing_case> cases = {
        {"a 64-byte name is listed", {make_record(name64, {1}, 1)}, {{name64, {1}}}},
        {"a 65-byte name ends the listing",
         {make_record("a", {1}, 1), make_record(name65, {2}, 2), make_record("b", {3}, 3)},
         {{"a", {1}}}},
        {"a damaged checksum keeps its stored bytes", {make_record("bad", {4, 5}, 1, 0xFF, false)}, {{"bad", {4, 5}}}},
        {"obsolete records are skipped", {make_record("a", {1}, 1, 0xFE), make_record("a", {2}, 1)}, {{"a", {2}}}},
        {"an empty value", {make_record("e", {}, 1)}, {{"e", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes area = erased(2 * sector);
        size_t at = 0;
        // Records are laid back to back from offset 0, because the log has no gaps between one
        // record and the next.
        for (const auto& r : c.records) {
            put(area, at, r);
            at += r.size();
        }
        bytes wrap(area.size());
        CaptureStdout();
        EXPECT_EQ(init(1, area, wrap), 0);
        GetCapturedStdout();
        EXPECT_EQ(vars_of(wrap), c.listed);
    }
}

TEST(PcPsmInit, SmallWrapBufferKeepsTheCountAndZeroesTheRest)
{
    bytes area = erased(2 * sector);
    put(area, 0, make_record("a", {1}, 1));
    // The first record takes 12 header bytes, 1 name byte and 1 value byte, so the second starts
    // at 14.
    put(area, 14, make_record("b", {2}, 2));
    bytes wrap(4 + 260 + 1 + 100, 0xEE); // room for the first variable only
    CaptureStdout();
    EXPECT_EQ(init(2, area, wrap), 0);
    GetCapturedStdout();
    // The count still tells how many variables the area holds, not how many were copied. The
    // second needs 261 bytes and finds 100, so that tail is zeroed from offset 265 and no part of
    // it keeps the 0xEE fill.
    EXPECT_EQ(wrap[0], 2);
    EXPECT_EQ(vars_of(wrap), (std::vector<variable>{{"a", {1}}}));
    EXPECT_TRUE(std::all_of(wrap.begin() + 265, wrap.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PcPsm, RefusesBadCallsWithAMessage)
{
    bytes area = erased(2 * sector), wrap(area.size()), small = erased(sector);
    struct refusal {
        const char* what;
        std::function<int32_t()> call;
        std::string message;
    };
    // Slots 30 and 31 pass the index check and fail later with a different message, which places
    // the limit between 31 and 32. The case for slot 31 depends on nothing in this process having
    // initialised that slot before.
    const std::vector<refusal> cases = {
        {"init index 32", [&] { return init(32, area, wrap); }, "ERROR: invaild index(32)\n"},
        {"uninit index 32", [&] { return uninit(32, area, wrap); }, "ERROR: invaild index(32)\n"},
        {"init without area", [&] { return pc_psm_init(0, nullptr, 8192, wrap.data(), 8192); },
         "illegal psm or wrap buff\n"},
        {"uninit without wrap", [&] { return pc_psm_uninit(0, area.data(), 8192, nullptr, 8192); },
         "illegal psm or wrap buff\n"},
        {"uninit on a slot never initialised", [&] { return uninit(31, area, wrap); },
         "prepare_flash_desc: init failed\r\n"},
        {"init of a one-sector area", [&] { return init(30, small, wrap); }, "prepare_flash_desc: init failed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
    }
}

TEST(PcPsmUninit, UsesTheRecordedLengthAndRefusesAShorterArea)
{
    bytes area = erased(3 * sector), wrap(area.size());
    CaptureStdout();
    // Slot 5 now remembers a length of three sectors, so the two-sector area below is refused even
    // though an area of that size is acceptable in itself.
    ASSERT_EQ(init(5, area, wrap), 0);
    bytes shorter = erased(2 * sector);
    EXPECT_EQ(uninit(5, shorter, wrap), -1);
    EXPECT_EQ(GetCapturedStdout(), "prepare_flash_desc: init failed\r\n");
}

TEST(PcPsmUninit, WritesTheWrapOrderAndSkipsWhatDoesNotFit)
{
    bytes area = erased(2 * sector);
    bytes wrap(area.size());
    CaptureStdout();
    ASSERT_EQ(init(6, area, wrap), 0);
    // 3000 + 1200 would pass 4080 stored bytes; the later small one still fits.
    const std::vector<variable> vars = {
        {"big", bytes(3000 - 15, 1)},
        {"too_big", bytes(1200 - 19, 2)},
        {std::string(256, 'x'), {9}}, // no NUL in the name field
        {"", {9}},
        {"small", bytes(50, 3)},
    };
    wrap = wrap_of(vars, area.size());
    EXPECT_EQ(uninit(6, area, wrap), 0);
    ASSERT_EQ(init(6, area, wrap), 0);
    GetCapturedStdout();
    EXPECT_EQ(vars_of(wrap), (std::vector<variable>{vars[0], vars[4]}));
    auto log = walk_log(area, 2 * sector);
    ASSERT_EQ(log.size(), 2u);
    // Consecutive ids show that the skipped variables used up no id.
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[1].id, 2);
}

TEST(PcPsmUninit, EmptyWrapLeavesAnErasedArea)
{
    bytes area = erased(2 * sector);
    put(area, 0, make_record("a", {1}, 1));
    bytes wrap(area.size());
    CaptureStdout();
    ASSERT_EQ(init(7, area, wrap), 0);
    // A count of zero replaces the previous content rather than adding nothing to it: the record
    // "a" that was in the area has to be gone afterwards.
    wrap = wrap_of({}, area.size());
    EXPECT_EQ(uninit(7, area, wrap), 0);
    GetCapturedStdout();
    EXPECT_EQ(area, erased(2 * sector));
}

TEST(PcPsmUninit, NeverReadsPastTheWrapLength)
{
    bytes area = erased(2 * sector);
    bytes wrap(area.size());
    CaptureStdout();
    ASSERT_EQ(init(8, area, wrap), 0);
    // Two records claimed; the second's value runs past the (exactly sized) buffer.
    bytes full = wrap_of({{"a", {1}}, {"b", bytes(40, 2)}}, 8192);
    // The cut keeps the count, the whole first variable, the second one's name and length, and 10
    // of its 40 value bytes.
    bytes cut(full.begin(), full.begin() + 4 + 261 + 260 + 10);
    EXPECT_EQ(uninit(8, area, cut), 0);
    bytes huge_count = wrap_of({{"a", {1}}}, 4 + 261);
    // The count becomes 0x007F7F7F, or 8355711, while the buffer ends after one variable, so the
    // buffer length has to stop the loop.
    huge_count[0] = huge_count[1] = huge_count[2] = 0x7F;
    EXPECT_EQ(uninit(8, area, huge_count), 0);
    bytes out(area.size());
    ASSERT_EQ(init(8, area, out), 0);
    GetCapturedStdout();
    // This listing reflects the second uninit call, which rewrote the area; the cut buffer is
    // checked by its return value.
    EXPECT_EQ(vars_of(out), (std::vector<variable>{{"a", {1}}}));
}

TEST(PcPsm, RandomVariableSetsRoundTripInOrder)
{
    // The fixed seed makes a failing round repeatable, and the trace names that round.
    std::mt19937 random(20261216);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        bytes area = erased(sector * (2 + random() % 3));
        bytes wrap(area.size());
        CaptureStdout();
        ASSERT_EQ(init(9, area, wrap), 0);
        std::vector<variable> vars;
        size_t stored = 0, wrapped = 4;
        for (int i = 0; i < 40; ++i) {
            // The running number keeps the names distinct, so no variable supersedes an earlier
            // one in the same set.
            variable v{"v" + std::to_string(i) + std::string(random() % 60, 'k'), bytes(random() % 90)};
            for (auto& b : v.value)
                b = static_cast<uint8_t>(random());
            size_t record = 12 + v.name.size() + v.value.size();
            // Both limits must hold for the set to come back complete. The records stay at or
            // below 4064 bytes, 16 under the 4080 that a two-sector area takes, and the wrap form,
            // with 260 bytes of overhead per variable, must fit a buffer as long as the area.
            if (stored + record + 16 > 4096 - 16 || wrapped + 260 + v.value.size() > area.size())
                break;
            stored += record;
            wrapped += 260 + v.value.size();
            vars.push_back(v);
        }
        wrap = wrap_of(vars, area.size());
        ASSERT_EQ(uninit(9, area, wrap), 0);
        bytes out(area.size());
        ASSERT_EQ(init(9, area, out), 0);
        GetCapturedStdout();
        EXPECT_EQ(vars_of(out), vars);
        // Whole buffers can be compared because both start zeroed and the listing leaves the
        // unused tail alone.
        EXPECT_EQ(out, wrap);
    }
}

} // namespace
} // namespace corvane::brindle_test
