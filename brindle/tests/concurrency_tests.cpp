// Several threads on one store, and bridge slots used from different threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

// Every value the writer stores is self-describing: its length and all of
// its bytes derive from one counter, so a torn read shows as a mismatch.
bytes value_for(uint32_t counter)
{
    // Lengths run from 8 to 207. Counter 300 gives 108 bytes filled with 44, the first four being
    // 44, 1, 0, 0, from which a reader can rebuild the complete value.
    bytes v(8 + counter % 200, static_cast<uint8_t>(counter));
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<uint8_t>(counter >> (8 * i));
    return v;
}

TEST(PsmConcurrency, ReadersNeverSeeATornValue)
{
    bytes image = erased(4 * sector);
    store_handle store(image);
    // Stored before the readers start, so a failed lookup in a reader is a real error and not a
    // value that is yet to come.
    ASSERT_EQ(set(store.get(), "shared", value_for(0)), PSM_OK);
    ASSERT_EQ(set(store.get(), "other", {1}), PSM_OK);

    // The records written add up to far more than the 16 KB area, so the log has to be compacted
    // repeatedly while readers are active.
    constexpr uint32_t writes = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // One call, so the value cannot change between learning its
                // length and reading it.
                bytes buf(512);
                int32_t length = psm_get_variable(store.get(), "shared", buf.data(), static_cast<uint32_t>(buf.size()));
                // The 512-byte buffer exceeds the longest value, so a negative result cannot come
                // from a buffer that is too small.
                if (length < 0) {
                    ++bad_reads;
                    continue;
                }
                buf.resize(static_cast<size_t>(length));
                const auto value = &buf;
                uint32_t counter = (*value)[0] | ((*value)[1] << 8) | ((*value)[2] << 16) |
                                   (static_cast<uint32_t>((*value)[3]) << 24);
                if (*value != value_for(counter))
                    ++bad_reads;
                ++reads;
            }
        });
    }
    std::thread writer([&] {
        for (uint32_t i = 1; i <= writes; ++i)
            if (set(store.get(), "shared", value_for(i)) != PSM_OK)
                ++bad_reads;
        // Set after the last write; the readers loop until they see it. Failed writes count in
        // bad_reads too.
        done = true;
    });
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad_reads, 0);
    // Without this check the test could pass with no value ever read.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(get(store.get(), "shared"), value_for(writes));
    EXPECT_EQ(get(store.get(), "other"), bytes{1});
}

TEST(PsmConcurrency, BridgeSlotsWorkFromTwoThreadsAtOnce)
{
    auto worker = [](uint32_t index, std::atomic<int>& failures) {
        for (int round = 0; round < 50; ++round) {
            bytes area = erased(2 * sector);
            bytes wrap(area.size());
            if (pc_psm_init(index, area.data(), 8192, wrap.data(), 8192) != 0) {
                ++failures;
                continue;
            }
            std::string name = "slot" + std::to_string(index);
            wrap = bytes(8192, 0);
            // A wrap buffer built by hand: count 1, name at offset 4, length 1 at 260 and the
            // value byte at 264.
            wrap[0] = 1;
            std::copy(name.begin(), name.end(), wrap.begin() + 4);
            wrap[260] = 1;
            wrap[264] = static_cast<uint8_t>(round);
            bytes out(8192);
            // The order matters: uninit stores the wrap into the area, then init lists it back
            // into a fresh buffer.
            if (pc_psm_uninit(index, area.data(), 8192, wrap.data(), 8192) != 0 ||
                pc_psm_init(index, area.data(), 8192, out.data(), 8192) != 0 || out != wrap)
                ++failures;
        }
    };
    std::atomic<int> failures{0};
    // Standard output is shared by the process, so one capture spans both threads, from before
    // they start until both are joined.
    testing::internal::CaptureStdout();
    std::thread a(worker, 10, std::ref(failures));
    std::thread b(worker, 11, std::ref(failures));
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace corvane::brindle_test
