#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/hardware_uuid.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

namespace fs = std::filesystem;
using namespace corvane::platform;

TEST(Paths, DataDirFollowsCorvaneHomeAndCreatesIt) {
    fs::path home = fs::temp_directory_path() / "corvane-platform-test" / "nested";
    fs::remove_all(home.parent_path());
    ::setenv("CORVANE_HOME", home.c_str(), 1);
    EXPECT_EQ(data_dir(program_dir()), home);
    EXPECT_TRUE(fs::is_directory(home));
    ::unsetenv("CORVANE_HOME");
    fs::remove_all(home.parent_path());
}

TEST(Paths, UserTempDirIsPrivateAndRefusesWhatItDidNotMake) {
    // The process id keeps parallel runs out of each other's folder.
    const fs::path scratch = fs::temp_directory_path() / ("corvane-user-temp-test-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const char* old = std::getenv("TMPDIR");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    const fs::path expected = scratch / ("corvane-" + std::to_string(::getuid()));

    const auto made = user_temp_dir();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(expected, fs::perms::all);  // opened up: closed again
    EXPECT_EQ(user_temp_dir(), expected);
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

    // A link or a file under the name is not taken (another user could have planted it).
    fs::remove_all(expected);
    // The link leads to a real folder of the same user, so a check that followed links would
    // accept it.
    fs::create_directories(scratch / "elsewhere");
    fs::create_directory_symlink(scratch / "elsewhere", expected);
    EXPECT_FALSE(user_temp_dir());
    // Removes the link and not its target, freeing the name for the plain file.
    fs::remove(expected);
    { std::ofstream(expected) << "x"; }
    EXPECT_FALSE(user_temp_dir());

    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    fs::remove_all(scratch);
}

TEST(Paths, CacheDirIsTheUsersOwnAndIgnoresARelativeXdgValue) {
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    struct row {
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    // An absolute XDG value wins; a relative or empty one falls through to HOME.
    for (const row& r : {row{"/x/cache", "/h", "/x/cache"}, row{"relative/cache", "/h", "/h/.cache"},
                         row{"", "/h", "/h/.cache"}}) {
        ::setenv("XDG_CACHE_HOME", r.xdg, 1);
        ::setenv("HOME", r.home, 1);
        EXPECT_EQ(user_cache_dir(), r.expected) << r.xdg;
    }
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Paths, ProgramDirHoldsTheRunningExecutable) {
    // Holds only while the test binary is named platform_tests.
    EXPECT_TRUE(fs::exists(program_dir() / "platform_tests"));
}

TEST(SharedLibrary, MissingLibraryReportsAnError) {
    shared_library lib(fs::temp_directory_path() / library_file_name("no_such_library"));
    EXPECT_FALSE(lib.loaded());
    EXPECT_FALSE(lib.error().empty());
    // A lookup without a handle gives null and never reaches dlsym.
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
    // Also holds where neither source is readable, as both calls then return an empty string.
    EXPECT_EQ(hardware_uuid(), hardware_uuid());
}
