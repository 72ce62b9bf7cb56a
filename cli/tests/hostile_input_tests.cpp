// corvane-cli against hostile inputs, run as a program: FIFOs given as images,
// header texts and PSM names that try to forge output lines, file names that
// are not UTF-8, packages that unpack to far more than they weigh, outputs
// that are links or devices. Every case ends with a clear error and loses nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/utility.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::program_path;
using corvane::testing::quoted;
using corvane::testing::run_command;

class hostile_input : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() /
                   ("corvane_hostile_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs corvane-cli, giving up after 20 s (status 124) so that a hang fails
    // the test instead of stopping it.
    testing::program_result cli(const std::string& arguments) const {
        return testing::run_program_apart("corvane-cli", arguments, 20, dir);
    }

    fs::path make_image(const std::string& name, const std::string& options = "") const {
        const fs::path out = dir / name;
        EXPECT_EQ(run_command(quoted(program_path("corvane-sim")) + " make-image " + quoted(out) + " " +
                              options + " >/dev/null 2>&1"),
                  0);
        return out;
    }

    static void write_bytes(const fs::path& path, const bytes& content) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
};

TEST_F(hostile_input, AFifoGivenAsAnImageIsRefusedAtOnce) {
    const fs::path fifo = dir / "image.up";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string command : {"info", "info --json", "image info", "psm list", "fingerprint"}) {
        SCOPED_TRACE(command);
        const auto result = cli(command + " " + quoted(fifo));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(hostile_input, ErrorsStayOffStandardOutput) {
    const fs::path missing = dir / "missing.up";
    for (const std::string command : {"info --json", "psm list --json", "info", "psm list", "image info"}) {
        SCOPED_TRACE(command);
        const auto result = cli(command + " " + quoted(missing));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(missing.string()), std::string::npos) << result.err;
    }
}

// Header texts and PSM names are bytes from the file: a line break or an
// escape sequence in them is printed as text, never as a new line of output.
TEST_F(hostile_input, TextsFromImagesCannotForgeOutputLines) {
    const fs::path image = make_image("forged.up", "--chip tz4106");
    bytes content = get_file_data(image).value();
    const char device_type[] = "w\nchip name: x\x1b";
    std::memcpy(content.data() + up_device_type_offset, device_type, up_device_type_size);
    auto bridge = psm_dll::create(0, content, {});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->set_vars({{bytes{'a', '\n', 'b'}, bytes{1}}}));
    const auto rebuilt = bridge->get_up_file_data();
    ASSERT_TRUE(rebuilt && !rebuilt->empty());
    write_bytes(image, *rebuilt);

    const auto info = cli("info " + quoted(image));
    ASSERT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("device type: w\\x0Achip name: x\\x1B\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("\nchip name: x"), std::string::npos);

    const auto modifier = cli("image info " + quoted(image));
    ASSERT_EQ(modifier.status, 0);
    EXPECT_NE(modifier.out.find("Device type: w\\x0Achip name: x\\x1B\n"), std::string::npos) << modifier.out;

    const auto listed = cli("psm list " + quoted(image));
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "a\\x0Ab 01\n");
    const auto as_json = cli("psm list --json " + quoted(image));
    ASSERT_EQ(as_json.status, 0);
    EXPECT_EQ(nlohmann::json::parse(as_json.out)[0]["name"], "a\nb");
}

TEST_F(hostile_input, PackingAFileNameThatIsNotUtf8IsRefused) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::copy_file(make_image("inner.up"), work / "restore.up");
    std::ofstream(work / "bad\xff\xfe.dial") << "dial";
    const fs::path package = dir / "out.upex";
    const auto result = cli("package pack " + quoted(work) + " " + quoted(package));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("bad\\xFF\\xFE.dial"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not UTF-8"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(package));
}

// A package of a few hundred kilobytes whose second member unpacks to 300 MB
// of zeros: only the image is read for info and psm list; extracting refuses
// the member before writing anything.
TEST_F(hostile_input, PackageMembersBeyondTheSizeLimitAreRefusedNotRead) {
    const fs::path work = dir / "bomb";
    fs::create_directories(work);
    fs::copy_file(make_image("inner.up", "--psm-text bt_name=pkg"), work / "restore.up");
    ASSERT_EQ(run_command("truncate -s 300M " + quoted(work / "zeros.bin")), 0);
    const fs::path package = dir / "bomb.upex";
    ASSERT_EQ(run_command("tar -C " + quoted(work) + " -czf " + quoted(package) + " restore.up zeros.bin"), 0);
    ASSERT_LT(fs::file_size(package), 4u * 1024 * 1024);

    EXPECT_EQ(cli("info " + quoted(package)).status, 0);
    EXPECT_EQ(cli("psm list " + quoted(package)).out, "bt_name 706b67 \"pkg\"\n");

    const fs::path out = dir / "extracted";
    const auto extracted = cli("package extract " + quoted(package) + " " + quoted(out));
    EXPECT_EQ(extracted.status, 1);
    EXPECT_NE(extracted.err.find("zeros.bin"), std::string::npos) << extracted.err;
    EXPECT_NE(extracted.err.find("more than"), std::string::npos) << extracted.err;
    EXPECT_FALSE(fs::exists(out / "restore.up"));
}

// Outputs are replaced, never written through: a link at the output path or
// at the temporary name the writer once used is left alone, and so is a FIFO
// (or a device) given as the output.
TEST_F(hostile_input, OutputsAreNeverWrittenThroughLinksOrIntoDevices) {
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::copy_file(make_image("in.up"), work / "restore.up");
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "keep";
    const auto pack = [&](const fs::path& out) {
        return cli("package pack " + quoted(work) + " " + quoted(out));
    };

    const fs::path linked = dir / "linked.upex";
    fs::create_symlink(outside, linked);
    const auto through_link = pack(linked);
    EXPECT_EQ(through_link.status, 1);
    EXPECT_NE(through_link.err.find("symbolic link"), std::string::npos) << through_link.err;
    EXPECT_TRUE(fs::is_symlink(linked));

    const fs::path fifo = dir / "fifo.upex";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(pack(fifo).status, 1);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

    // A link planted at the old fixed temporary name of the output.
    const fs::path made = dir / "made.upex";
    fs::create_symlink(outside, dir / "made.upex.tmp");
    const auto replaced = pack(made);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made)));

    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
}

}  // namespace
}  // namespace corvane
