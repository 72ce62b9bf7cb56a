// The dial import through the real quillet library beside the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quillet_testkit/dial_writer.h"
#include "runtime/utility.h"
#include "test_support.h"
#include "util_up/dial_import.h"
#include "util_up/file_helpers.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Returns bare file names in a set, so the comparison does not depend on the order in which the
// directory is read. Subfolders are not entered, but a leftover folder would still show up under
// its own name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The sources are given in the order c, a, b, and a fourth one of 40 zero bytes is refused without
// stopping the other three.
TEST(dial_import, ThreeDialsReplaceWhatTheFolderHeldAndARefusedOneIsNamed) {
    test::scratch_dir scratch;
    const fs::path folder = scratch / "work" / "dial";
    test::write_bytes(folder / "fixed_old.dial", bytes(10, 1));
    test::write_bytes(folder / "sub" / "left.bin", bytes(10, 2));
    std::vector<fs::path> sources;
    for (const std::string id : {"c", "a", "b"}) {
        sources.push_back(scratch / ("src_" + id + ".dial"));
        test::write_bytes(sources.back(), dial::write_dial(dial::video_dial(id, bytes(64, 7), bytes(32, 9))));
    }
    sources.push_back(scratch / "broken.dial");
    test::write_bytes(sources.back(), bytes(40, 0));

    const auto done = import_dials(folder, sources);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->prepared, 3u);
    ASSERT_EQ(done->refused.size(), 1u);
    EXPECT_EQ(done->refused[0].first, sources.back());
    // Equality of the whole set also proves the clearing: neither fixed_old.dial nor the nested
    // sub folder may remain. Three accepted dials give two files apiece, plus one thumbnial.db, so
    // seven names.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"fixed_a.dial", "fixed_a.h264", "fixed_b.dial", "fixed_b.h264",
                                                       "fixed_c.dial", "fixed_c.h264", "thumbnial.db"}));
}

TEST(dial_import, AMissingLibrarySaysSoAndLeavesTheFolderAlone) {
    test::scratch_dir scratch;
    const fs::path folder = scratch / "dial";
    test::write_bytes(folder / "fixed_old.dial", bytes(10, 1));
    // The third argument names the library to load, here a path inside the fresh scratch folder
    // where nothing was written. The load must fail before the folder is emptied, which the last
    // check proves by reading the old file back.
    const auto done = import_dials(folder, {scratch / "x.dial"}, scratch / "libquillet.so");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("the dial library cannot be loaded"), std::string::npos) << done.error();
    EXPECT_NE(done.error().find((scratch / "libquillet.so").string()), std::string::npos) << done.error();
    EXPECT_EQ(get_file_data(folder / "fixed_old.dial"), bytes(10, 1));
}

}  // namespace
}  // namespace corvane
