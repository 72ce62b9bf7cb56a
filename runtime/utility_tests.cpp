#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/console_sink.h"
#include "runtime/shared_file_data.h"
#include "runtime/utility.h"

using namespace corvane;

TEST(Utility, DictReadStopsAtNonMapsMissingKeysAndNulls) {
    json map = {{"a", {{"b", 1}, {"n", nullptr}}}, {"s", "text"}};
    EXPECT_EQ(dict_read(map, {"a", "b"}), 1);
    EXPECT_TRUE(dict_read(map, {"a", "b", "c"}).is_null());
    EXPECT_TRUE(dict_read(map, {"a", "n"}).is_null());
    EXPECT_TRUE(dict_read(map, {"a", "x"}).is_null());
    EXPECT_TRUE(dict_read(map, {"s", "x"}).is_null());
    // An empty key list takes no step, so the whole map is the answer.
    EXPECT_EQ(dict_read(map, {}), map);
    EXPECT_TRUE(dict_read(json::array({1}), {"a"}).is_null());
}

TEST(Utility, GetFileDataReadsWholeFilesAndNullsMissingOnes) {
    auto path = std::filesystem::temp_directory_path() / "corvane-utility-data.bin";
    // The length is given because the data starts with a NUL byte. The temporary stream closes at
    // the end of the statement, so the bytes are in the file before it is read.
    std::ofstream(path, std::ios::binary).write("\0\1\2", 3);
    auto data = get_file_data(path);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, (std::vector<unsigned char>{0, 1, 2}));
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    EXPECT_EQ(get_file_data(path), std::vector<unsigned char>{});
    std::filesystem::remove(path);
    EXPECT_FALSE(get_file_data(path).has_value());
    // A directory passes the existence check but is not a regular file.
    EXPECT_FALSE(get_file_data(std::filesystem::temp_directory_path()).has_value());
}

TEST(Utility, SharedFileDataIsOneReadWhileHeldAndFreshOnceTheFileChanges) {
    const auto path = std::filesystem::temp_directory_path() / "corvane-shared-data.bin";
    std::ofstream(path, std::ios::binary).write("abc", 3);
    auto first = get_shared_file_data(path);
    auto second = get_shared_file_data(path);
    ASSERT_TRUE(first);
    // The same address, not just equal bytes, shows that the second call reused the first read.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*first, (std::vector<unsigned char>{'a', 'b', 'c'}));

    // A rewrite (new size and time) is read again; holders keep what they had.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write("wxyz", 4);
    auto changed = get_shared_file_data(path);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (std::vector<unsigned char>{'w', 'x', 'y', 'z'}));
    EXPECT_EQ(*first, (std::vector<unsigned char>{'a', 'b', 'c'}));

    // Same size, only the time moves on: still noticed.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write("WXYZ", 4);
    // Moved on by hand, since two quick writes of four bytes could otherwise carry the same time
    // stamp.
    const auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(2);
    std::filesystem::last_write_time(path, later);
    EXPECT_EQ(*get_shared_file_data(path), (std::vector<unsigned char>{'W', 'X', 'Y', 'Z'}));

    std::filesystem::remove(path);
    EXPECT_FALSE(get_shared_file_data(path));
}

TEST(Utility, CodeInfoNamesFileFunctionAndLine) {
    // With no argument the location is that of this call, inside the body method that the TEST
    // macro generates.
    std::string info = code_info();
    EXPECT_TRUE(std::regex_match(info, std::regex(R"(utility_tests\.cpp \w+ \d+)"))) << info;
}

TEST(Utility, ConsoleLinesGoToTheSinkWhileOneIsSet) {
    std::vector<std::string> seen;
    set_console_sink([&](std::string_view line) { seen.emplace_back(line); });
    console_line("first");
    console_line("second line");
    // The sink refers to the local vector, so it has to go before the test ends.
    set_console_sink({});
    testing::internal::CaptureStderr();
    console_line("third");
    const std::string on_stderr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second line"}));
    EXPECT_EQ(on_stderr, "third\n");
}

TEST(Utility, ShortenedForDisplayEscapesAndCuts) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string shown;
    } cases[] = {
        {"plain", 10, "plain"},
        {"two\nlines\r", 20, "two\\x0Alines\\x0D"},
        {"0123456789abc", 10, "0123456789 ... (13 bytes in all)"},
        {"\x1b[2J" + std::string(2000, 'x'), 4, "\\x1B[2J ... (2004 bytes in all)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortened_for_display(c.text, c.limit), c.shown) << c.text.substr(0, 20);
}

TEST(Utility, TimeStampShape) {
    EXPECT_TRUE(std::regex_match(get_time_stamp(),
                                 std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\]: )")));
}

TEST(Utility, PercentCoding) {
    EXPECT_EQ(percent_decode("/tmp/a%20b%2Fc%zz%4"), "/tmp/a b/c%zz%4");
    EXPECT_EQ(percent_encode_path("/tmp/a b/é.up"), "/tmp/a%20b/%C3%A9.up");
    // The literal '%' is sent as "%25", which is why "%z" survives the round trip.
    EXPECT_EQ(percent_decode(percent_encode_path("/x y/%z")), "/x y/%z");
}

// Jobs that end together give memory back together, each as the first call
// in a fresh process: every child must come through.
TEST(Utility, GivingBackMemoryFromManyThreadsAtOnceIsSafe) {
    int failed_children = 0;
    for (int child = 0; child < 20; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            constexpr int threads = 8;
            std::barrier together(threads);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i)
                workers.emplace_back([&] {
                    together.arrive_and_wait();
                    corvane::give_back_free_memory();
                });
            for (auto& worker : workers) worker.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_children;
    }
    EXPECT_EQ(failed_children, 0);
}
