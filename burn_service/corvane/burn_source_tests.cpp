// What a burn takes from its file: the image itself, or a package's
// restore.up and its other members for the file storage, within the size
// caps that keep a small compressed package from filling the memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane/burn_source.h"
#include "scratch_folder.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using corvane::testing::scratch_folder;

// The smallest content that is an up file.
bytes small_up() {
    bytes up(20992, 0);
    std::copy_n("CONFIG", 6, up.begin());
    std::copy_n("QZWD", 4, up.begin() + 256);
    return up;
}

bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// A package GNU tar packs from `folder` with `restore.up` and sparse files of
// the given sizes (holes only, so the package stays a few hundred bytes
// however much it unpacks to).
bytes sparse_package(const fs::path& folder, const std::vector<std::uintmax_t>& sizes) {
    fs::create_directories(folder);
    write_bytes(folder / "restore.up", small_up());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::ofstream(folder / ("zeros" + std::to_string(i) + ".bin"));
        fs::resize_file(folder / ("zeros" + std::to_string(i) + ".bin"), sizes[i]);
    }
    const fs::path package = folder.string() + ".upex";
    const std::string command = "tar -S -czf '" + package.string() + "' -C '" + folder.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file_bytes(package);
}

std::shared_ptr<const burn_source> source_of(bytes content, std::string* why) {
    return burn_source_of(std::make_shared<const bytes>(std::move(content)), why);
}

}  // namespace

TEST(BurnSource, AnUpFileOrAPackageWithItsImage) {
    std::string why;
    const auto plain = source_of(small_up(), &why);
    ASSERT_TRUE(plain) << why;
    EXPECT_FALSE(plain->package);
    EXPECT_EQ(plain->up(), small_up());

    const auto package = source_of(*write_pax_tar({{"./dial/a.dial", {1, 2}}, {"./restore.up", small_up()}}), &why);
    ASSERT_TRUE(package) << why;
    EXPECT_TRUE(package->package);
    EXPECT_EQ(package->up(), small_up());
    ASSERT_EQ(package->storage_files.size(), 1u);
    EXPECT_EQ(package->storage_files[0].name, "dial/a.dial");

    struct refusal {
        const char* what;
        bytes content;
        const char* reason;
    } refusals[] = {
        {"no image", *write_pax_tar({{"dial/a.dial", {1}}}), "holds no member \"restore.up\""},
        {"an image that is none", *write_pax_tar({{"restore.up", {1}}}), "is no up file"},
        {"neither", bytes(100, 'x'), "no up file and no package"},
    };
    for (const auto& r : refusals) {
        std::string reason;
        EXPECT_FALSE(source_of(r.content, &reason)) << r.what;
        EXPECT_NE(reason.find(r.reason), std::string::npos) << r.what << ": " << reason;
    }
}

// A member beyond the member cap, and members together beyond the total cap,
// are refused on their headers: nothing of them is read into memory.
TEST(BurnSource, PackagesBeyondTheSizeCapsAreRefusedBeforeAnythingIsRead) {
    const scratch_folder dir("burn-source-caps");
    struct bomb {
        const char* what;
        std::vector<std::uintmax_t> sizes;
        std::string reason;
    } bombs[] = {
        {"one member beyond the member cap", {tar_member_limit + 1},
         "holds 268435457 bytes, more than the 268435456 bytes a member may hold"},
        {"members within it, beyond the total cap together", std::vector<std::uintmax_t>(5, tar_member_limit - 4096),
         "the members hold more than 1073741824 bytes together"},
    };
    for (std::size_t i = 0; i < std::size(bombs); ++i) {
        SCOPED_TRACE(bombs[i].what);
        const bytes package = sparse_package(dir / ("bomb" + std::to_string(i)), bombs[i].sizes);
        ASSERT_LT(package.size(), 64u * 1024);
        std::string why;
        EXPECT_FALSE(source_of(package, &why));
        EXPECT_NE(why.find(bombs[i].reason), std::string::npos) << why;
    }
    // Just within both caps: read.
    std::string why;
    const auto within = source_of(sparse_package(dir / "within", {4096, 8192}), &why);
    ASSERT_TRUE(within) << why;
    EXPECT_EQ(within->storage_files.size(), 2u);
}

// Devices burning one package at once share one unpacking of it, and nothing
// of it stays once no job holds it.
TEST(BurnSource, JobsBurningOneContentShareOneUnpackedPackage) {
    const auto tar = write_pax_tar({{upex_main_member, small_up()}, {"music/a.mp3", bytes{1, 2, 3}}});
    ASSERT_TRUE(tar);
    auto content = std::make_shared<const bytes>(*tar);
    auto first = burn_source_of(content);
    auto second = burn_source_of(content);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(first->package);
    EXPECT_EQ(first->up(), small_up());
    ASSERT_EQ(first->storage_files.size(), 1u);
    EXPECT_EQ(first->storage_files[0].name, "music/a.mp3");
    // Another read of the file (it changed, or nobody held it) is unpacked anew.
    auto other = burn_source_of(std::make_shared<const bytes>(*tar));
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), first.get());

    const std::weak_ptr<const bytes> held = content;
    first.reset();
    second.reset();
    content.reset();
    EXPECT_TRUE(held.expired());
}
