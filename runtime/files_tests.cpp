// Replacing files (unique temporary beside the target, never through a link,
// only regular targets) and reading inputs (regular files only), and the one
// burn service per data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "runtime/files.h"
#include "runtime/service_lock.h"
#include "runtime/utility.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own, so a test can list the folder and account for every
// name in it.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("corvane-files-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The file is opened once and read through that stream, so a replacement by rename during the
    // read cannot mix two versions. A file that cannot be opened gives an empty string.
    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Names in the folder other than `expected`: leftovers of the writer.
    std::vector<std::string> leftovers(const std::vector<std::string>& expected) const {
        std::vector<std::string> out;
        // The iterator also returns names that start with a dot, so a forgotten ".NAME.<12
        // hex>.tmp" would be found.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
        }
        return out;
    }
    fs::path dir;
};

}  // namespace

TEST_F(Files, ReplacingNeverWritesThroughALink) {
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "keep";
    // A link planted where a writer with a fixed temporary name would write.
    fs::create_symlink(outside, dir / "restore.up.tmp");
    std::string why;
    ASSERT_TRUE(write_file_atomically(dir / "restore.up", "new", &why)) << why;
    EXPECT_EQ(text_of(dir / "restore.up"), "new");
    // symlink_status does not follow links, so this shows that the target itself is a regular
    // file, not a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "restore.up")));
    EXPECT_EQ(text_of(outside), "keep");
    // The planted link is expected to survive: the writer's temporary name carries twelve varying
    // hex digits and never matches it.
    EXPECT_TRUE(leftovers({"outside.txt", "restore.up.tmp", "restore.up"}).empty());
}

TEST_F(Files, OnlyRegularFilesAreReplaced) {
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "keep";
    // The link leads to a regular file, so a check that followed links would accept it. The writer
    // looks at the entry itself and sees a link.
    fs::create_symlink(outside, dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::file_type stays;
    } cases[] = {{"link", fs::file_type::symlink},
                 {"folder", fs::file_type::directory},
                 {"fifo", fs::file_type::fifo}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(write_file_atomically(dir / c.name, "new", &why));
        EXPECT_NE(why.find("only regular files are replaced"), std::string::npos) << why;
        EXPECT_EQ(fs::symlink_status(dir / c.name).type(), c.stays);
    }
    EXPECT_EQ(text_of(outside), "keep");
    EXPECT_TRUE(leftovers({"outside.txt", "link", "folder", "fifo"}).empty());
    std::string why;
    // With no parent folder the writer stops when opening it, before any temporary file exists,
    // and still gives a reason.
    EXPECT_FALSE(write_file_atomically(dir / "no-such-folder" / "file", "x", &why));
    EXPECT_FALSE(why.empty());
}

TEST_F(Files, AReplacedFileKeepsItsPermissions) {
    const fs::path file = dir / "private.json";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(write_file_atomically(file, "new"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // A new file is created with 0666 less the umask, for example 0644 under umask 022. Reading
    // 0600 shows that the old mode was copied to the temporary file before the rename.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(text_of(file), "new");
}

// Several writers replacing one file while readers read it: a reader always
// sees one whole version, never an empty or mixed file.
TEST_F(Files, ConcurrentWritersNeverLeaveATruncatedFile) {
    const fs::path file = dir / "dev_config.json";
    // Each version is 65536 copies of one letter, so a whole read has exactly this length and one
    // distinct character. Any other length or a second letter betrays a partial or mixed file.
    constexpr std::size_t size = 64 * 1024;
    ASSERT_TRUE(write_file_atomically(file, std::string(size, 'a')));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, reads{0};
    std::vector<std::thread> writers;
    for (char fill : {'b', 'c', 'd', 'e'}) {
        // fill is copied because the loop variable changes while the threads run; the rest is
        // captured by reference and outlives them thanks to the joins below.
        writers.emplace_back([&, fill] {
            for (int i = 0; i < 100; ++i) EXPECT_TRUE(write_file_atomically(file, std::string(size, fill)));
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = text_of(file);
            ++reads;
            // The length is compared first, so an empty read counts as bad before its first
            // character is looked at.
            if (seen.size() != size || seen.find_first_not_of(seen[0]) != std::string::npos) ++bad_reads;
        }
    });
    // The order matters: the reader loops until done is set, so it runs for as long as the writers
    // do, and joining it before setting done would never return.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    // Without at least one read, zero bad reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_TRUE(leftovers({"dev_config.json"}).empty());
}

// A FIFO is never opened for reading: the read would block until some writer came.
TEST_F(Files, OnlyRegularFilesAreRead) {
    const fs::path fifo = dir / "image.up";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both ways of reading run on another thread, so a blocked open shows as a timeout instead of
    // hanging the test run.
    auto reading = std::async(std::launch::async, [&] {
        std::string why;
        const bool read = read_regular_file(fifo, &why).has_value();
        const bool through_helper = get_file_data(fifo).has_value();
        return std::make_pair(read || through_helper, why);
    });
    // A future from std::async waits for its thread when destroyed, so a stuck reader has to be
    // released or the test could not end. Two rounds match the two reads in the lambda.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Free the blocked reader before failing (a writer end that closes at once).
        for (int i = 0; i < 2; ++i) ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        ADD_FAILURE() << "reading a FIFO blocked";
    }
    const auto [read, why] = reading.get();
    EXPECT_FALSE(read);
    EXPECT_NE(why.find("FIFO"), std::string::npos) << why;

    std::string folder_why;
    EXPECT_FALSE(read_regular_file(dir, &folder_why));
    EXPECT_NE(folder_why.find("folder"), std::string::npos);

    std::ofstream(dir / "big") << std::string(100, 'x');
    // The limit is inclusive: 100 bytes are refused at 99 and accepted at 100. A null reason
    // pointer is allowed.
    EXPECT_FALSE(read_regular_file(dir / "big", nullptr, 99));
    EXPECT_EQ(read_regular_file(dir / "big", nullptr, 100)->size(), 100u);
    // Reading follows links, unlike replacing, as long as the link ends at a regular file.
    fs::create_symlink(dir / "big", dir / "link");
    EXPECT_EQ(read_regular_file(dir / "link")->size(), 100u);
}

TEST_F(Files, OneBurnServicePerDataDirectory) {
    std::string why;
    auto first = service_lock::take(dir, &why);
    ASSERT_TRUE(first) << why;
    // A second holder, in this process or in another, is refused and told who holds it.
    EXPECT_FALSE(service_lock::take(dir, &why));
    EXPECT_NE(why.find("another burn service (process " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find(dir.string()), std::string::npos);
    const pid_t child = ::fork();
    // The child exits with 1 if it obtained the lock and 0 if it was refused, so status 0 is the
    // wanted result. _exit skips destructors and the fixture's cleanup, which would otherwise
    // remove the folder the parent is still using.
    if (child == 0) ::_exit(service_lock::take(dir, nullptr) ? 1 : 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Released with its holder, however it ended.
    first.reset();
    // The lock is free again once its holder is destroyed, even though the folder has been used
    // before.
    EXPECT_TRUE(service_lock::take(dir, &why)) << why;
}

// The backslash is escaped as well, as \x5C, so text that already contains "\x0A" cannot be
// confused with an escaped newline.
TEST(TextForDisplay, EscapesWhatCouldBreakALine) {
    // Escaping and validity are separate questions: control characters are valid UTF-8 yet
    // escaped. The invalid cases are bytes that never occur, C0 AF as an overlong form of "/"
    // (0x2F), ED A0 80 for the surrogate U+D800, and E8 BF without its third byte.
    struct Case {
        std::string in, out;
        bool utf8;
    } cases[] = {
        {"plain", "plain", true},
        {"a\nb\r\x1b[2J", "a\\x0Ab\\x0D\\x1B[2J", true},
        {"back\\slash", "back\\x5Cslash", true},
        {"\x7f", "\\x7F", true},
        {"\xc2\x85 next line", "\\xC2\\x85 next line", true},  // U+0085, a C1 control
        {"连接 é", "连接 é", true},
        {"bad\xff\xfe", "bad\\xFF\\xFE", false},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF", false},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80", false},
        {"cut \xe8\xbf", "cut \\xE8\\xBF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_for_display(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.utf8) << c.in;
    }
}
