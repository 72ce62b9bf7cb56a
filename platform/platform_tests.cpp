#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/hardware_uuid.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

namespace fs = std::filesystem;
using namespace corvane::platform;

TEST(Paths, DataDirFollowsCorvaneHomeAndCreatesIt) {
    fs::path home = fs::temp_directory_path() / "corvane-platform-test" / "nested";
    fs::remove_all(home.parent_path());
    ::setenv("CORVANE_HOME", home.c_str(), 1);
    EXPECT_EQ(data_dir(), home);
    EXPECT_TRUE(fs::is_directory(home));
    ::unsetenv("CORVANE_HOME");
    fs::remove_all(home.parent_path());
}

TEST(Paths, ProgramDirHoldsTheRunningExecutable) {
    EXPECT_TRUE(fs::exists(program_dir() / "platform_tests"));
}

TEST(SharedLibrary, MissingLibraryReportsAnError) {
    shared_library lib(fs::temp_directory_path() / library_file_name("no_such_library"));
    EXPECT_FALSE(lib.loaded());
    EXPECT_FALSE(lib.error().empty());
    EXPECT_EQ(lib.symbol("anything"), nullptr);
}

TEST(SharedLibrary, NameCarriesThePlatformSuffix) {
    EXPECT_EQ(library_file_name("quorn"), "libquorn.so");
}

TEST(HardwareUuid, FormatsPlainHexAndIsStable) {
    EXPECT_EQ(format_uuid("0123456789abcdef0123456789abcdef\n"),
              "01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(format_uuid(" 4c4c4544-0051-3010-8052-b2c04f4b4d32 "),
              "4C4C4544-0051-3010-8052-B2C04F4B4D32");
    EXPECT_EQ(hardware_uuid(), hardware_uuid());
}
