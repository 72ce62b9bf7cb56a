// The shipped library as the program loads it: by full path from the engine
// folder, through its C exports only.
#include <gtest/gtest.h>

#include "brindle.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

namespace corvane {
namespace {

std::filesystem::path brindle_path()
{
    return platform::program_dir() / "burn_service" / "corvane" / platform::library_file_name("brindle");
}

TEST(BrindleLibrary, ExportsEveryCall)
{
    platform::shared_library library(brindle_path());
    ASSERT_TRUE(library.loaded()) << library.error();
    // A missing symbol does not stop the loop, so one run lists them all.
    for (const char* name : {"psm_module_init", "psm_module_deinit", "psm_format", "psm_object_open",
                             "psm_object_read", "psm_object_write", "psm_object_close", "psm_object_delete",
                             "psm_set_variable", "psm_get_variable", "pc_psm_init", "pc_psm_uninit"})
        EXPECT_NE(library.symbol(name), nullptr) << name;
    // Internals stay hidden.
    EXPECT_EQ(library.symbol("psm_scan"), nullptr);
    EXPECT_EQ(library.symbol("psm_fault_arm"), nullptr);
}

TEST(BrindleLibrary, BridgeRoundTripThroughTheLoadedLibrary)
{
    platform::shared_library library(brindle_path());
    ASSERT_TRUE(library.loaded()) << library.error();
    using bridge_call = int32_t (*)(uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t);
    // A symbol lookup carries no type, so bridge_call must match the C signature exactly; both
    // pointers are checked before either is called.
    auto init = library.function<bridge_call>("pc_psm_init");
    auto uninit = library.function<bridge_call>("pc_psm_uninit");
    ASSERT_TRUE(init && uninit);

    std::vector<uint8_t> area(8192, 0xFF), wrap(8192, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init(0, area.data(), 8192, wrap.data(), 8192), 0);
    // Zeroing the buffer again drops anything init may have left, so uninit sees just the entry
    // built here. The entry is filled in after init, so the record in the area can come from
    // uninit alone.
    wrap.assign(8192, 0);
    wrap[0] = 1;
    wrap[4] = 'a';
    wrap[5] = 'b';
    wrap[260] = 1;
    wrap[264] = 1;
    ASSERT_EQ(uninit(0, area.data(), 8192, wrap.data(), 8192), 0);
    // Taking the captured text also ends the capture; neither bridge call may print.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::vector<uint8_t> record = {0x55, 0xAA, 0xFF, 0x34, 0xDD, 0xF7, 0xD6, 0x01,
                                         0x00, 0x01, 0x00, 0x02, 0x61, 0x62, 0x01};
    // These are the same 15 bytes that a direct set of ab to 1 writes, so the bridge must not
    // change the format.
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 15), record);
}

} // namespace
} // namespace corvane
