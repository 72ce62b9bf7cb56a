// Which installation a program folder belongs to, and where its read-only files
// are: the build tree's bin/ (a folder installation) and the Debian package's
// /usr/bin + /usr/lib/corvane (the system installation), laid out in a
// temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/layout.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("corvane-layout-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    void make_folders(const std::vector<std::string>& folders) {
        for (const auto& folder : folders) fs::create_directories(root / folder);
    }
    fs::path root;
};

TEST_F(Layout, FindsTheFilesOfEitherInstallation) {
    struct row {
        const char* what;
        std::vector<std::string> folders;
        const char* program;
        bool system;
        const char* files;
    };
    const std::vector<row> rows = {
        {"build tree", {"build/bin/burn_service/corvane/ram_run_bin"}, "build/bin", false, "build/bin"},
        {"installed package", {"usr/bin", "usr/lib/corvane/burn_service/corvane"}, "usr/bin", true,
         "usr/lib/corvane"},
        {"folder installation in a folder named bin, beside a package tree",
         {"usr/bin/burn_service/corvane", "usr/lib/corvane/burn_service/corvane"}, "usr/bin", false, "usr/bin"},
        {"helper program in the installed package's files folder",
         {"usr/bin", "usr/lib/corvane/burn_service/corvane"}, "usr/lib/corvane", true, "usr/lib/corvane"},
        {"lib/corvane without its engine folder", {"usr/bin", "usr/lib/corvane"}, "usr/bin", false, "usr/bin"},
        {"lib/corvane beside a folder not named bin", {"usr/sbin", "usr/lib/corvane/burn_service/corvane"},
         "usr/sbin", false, "usr/sbin"},
        {"nothing at all", {"opt/x"}, "opt/x", false, "opt/x"},
    };
    for (const row& r : rows) {
        fs::remove_all(root);
        make_folders(r.folders);
        const layout::installation found = layout::installation_of(root / r.program);
        EXPECT_EQ(found.system, r.system) << r.what;
        EXPECT_EQ(found.files, root / r.files) << r.what;
    }
}

TEST(LayoutOfThisProgram, IsTheBuildTreesFolderInstallation) {
    const layout::installation here = layout::current_installation();
    EXPECT_FALSE(here.system);
    EXPECT_EQ(here.files, layout::program_dir());
    EXPECT_EQ(layout::engine_dir(), layout::program_dir() / "burn_service" / "corvane");
    EXPECT_TRUE(fs::is_directory(layout::engine_dir()));
}

}  // namespace
