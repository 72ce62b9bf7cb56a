// corvane-sim make-image and the corvane-cli image commands, run as programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/utility.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using corvane::testing::run_program;

class image_commands : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() /
                   ("corvane_image_commands_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::create_directories(dir);
        if (const char* home = std::getenv("CORVANE_HOME")) home_before = home;
    }
    void TearDown() override {
        // A test may point CORVANE_HOME into its folder, which goes now.
        if (home_before) ::setenv("CORVANE_HOME", home_before->c_str(), 1);
        else ::unsetenv("CORVANE_HOME");
        fs::remove_all(dir);
    }
    std::optional<std::string> home_before;

    // The double quotes keep a temporary path with spaces one argument in the command lines built
    // from it.
    std::string path(const std::string& name) const { return "\"" + (dir / name).string() + "\""; }

    // Refusals end with their own status and reason (a crash would give another
    // status) and write no file. Status 2 is a refused option value (bad usage),
    // 1 a layout the generator cannot make.
    struct refusal {
        std::string options;
        int status;
        std::string reason;  // the first line of standard error
    };
    void expect_make_image_refusals(const std::vector<refusal>& refusals) const {
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.options.substr(0, 40));
            std::string error;
            const int status = corvane::testing::run_command(
                "'" + corvane::testing::program_path("corvane-sim").string() + "' make-image " +
                    path("bad.up") + " " + r.options + " 2>&1 >/dev/null",
                &error);
            EXPECT_EQ(status, r.status);
            EXPECT_EQ(error.substr(0, error.find('\n')), r.reason);
            EXPECT_FALSE(fs::exists(dir / "bad.up"));
        }
    }
    bytes make_image(const std::string& name, const std::string& options) const {
        const auto made = run_program("corvane-sim", "make-image " + path(name) + " " + options);
        EXPECT_EQ(made.status, 0) << options;
        return get_file_data(dir / name).value_or(bytes{});
    }
};

// The array reference takes exactly four letters and the closing null. The result points into
// `table`, so the table must outlive it; the first match wins, and no match gives nullptr.
const partition_entry* find_partition(const partition_table& table, const char (&tag)[5]) {
    for (const auto& entry : table.entries)
        if (entry.has_tag(tag)) return &entry;
    return nullptr;
}

TEST_F(image_commands, MadeImagesAreUpFilesWithTheirPartitions) {
    struct case_t {
        std::string chip;
        unsigned flash_kb;
    };
    const case_t cases[] = {{"tz4101", 64}, {"tz4106", 1024}, {"tz4106", 4096}};
    for (const auto& c : cases) {
        const auto up =
            make_image("made.up", "--chip " + c.chip + " --flash-kb " + std::to_string(c.flash_kb));
        ASSERT_TRUE(is_up_file(up)) << c.chip << " " << c.flash_kb;
        EXPECT_EQ(get_up_chip_name_lower(up), c.chip);
        const auto flash = up_flash_image(up);
        EXPECT_EQ(flash.size(), c.flash_kb * 1024u);
        EXPECT_EQ(read_u32(up, up_image_length_offset), flash.size());

        const auto table = read_partition_table(flash, 256);
        ASSERT_TRUE(table);
        for (const auto* tag : {"CODE", "PICS", "WELC", "USER", "PSMP"}) {
            const bool listed = std::any_of(table->entries.begin(), table->entries.end(),
                                            [&](const auto& e) { return e.tag_text() == tag; });
            EXPECT_TRUE(listed) << tag;
        }
        const auto* psm = find_partition(*table, "PSMP");
        ASSERT_NE(psm, nullptr);
        const auto psm_area = flash.subspan(psm->address, psm->length);
        EXPECT_TRUE(
            std::all_of(psm_area.begin(), psm_area.end(), [](auto b) { return b == 0xFF; }));
        EXPECT_EQ(psm->address + psm->length, flash.size());

        const auto* welc = find_partition(*table, "WELC");
        ASSERT_NE(welc, nullptr);
        const auto logo_size = read_u32(flash, welc->address);
        EXPECT_EQ(welc->length, 1024 + logo_size);
        EXPECT_EQ(flash[welc->address + 1024], 0xFF);  // JPEG start of image
        EXPECT_EQ(flash[welc->address + 1025], 0xD8);

        const auto* pics = find_partition(*table, "PICS");
        ASSERT_NE(pics, nullptr);
        const auto count = read_u32(flash, pics->address);
        ASSERT_GT(count, 0u);
        // The first picture's data follows the descriptors, at its device address.
        EXPECT_EQ(read_u32(flash, pics->address + 4 + 8),
                  0xC00000 + pics->address + 4 + 12 * count);
    }
}

// The two images of seed 5 are written under different names, so their equality also shows that
// the file name does not reach the bytes. The fixed fingerprints in the tests below rely on this
// repeatability.
TEST_F(image_commands, SeedDecidesTheProgramArea) {
    const auto a = make_image("a.up", "--seed 5");
    const auto b = make_image("b.up", "--seed 5");
    const auto c = make_image("c.up", "--seed 6");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(image_commands, RefusesImpossibleLayouts) {
    expect_make_image_refusals(
        {{"--flash-kb 16", 1, "make-image: --flash-kb is too small: at least 36 needed"},
         {"--flash-kb 1025", 1, "make-image: --flash-kb and --psm-kb must be multiples of 4"},
         {"--psm-kb 4", 1, "make-image: --psm-kb must be at least 8 (two sectors)"},
         {"--chip tz9999", 2, "--chip: tz9999 not in {tz4101,tz4106}"}});
}

TEST_F(image_commands, FingerprintPrintsOneLineOrNothing) {
    make_image("f.up", "--seed 3");
    // Any change to the bytes the generator makes for seed 3 changes this fingerprint, and the
    // expected text must then be renewed here and in the test for several files.
    const auto printed = run_program("corvane-cli", "fingerprint " + path("f.up"));
    EXPECT_EQ(printed.status, 0);
    // MD5 bytes 4 to 11 of the flash part of this fixed-seed image, as md5sum gives them.
    EXPECT_EQ(printed.out, "53E6B31C-10DC9441\n");

    const auto missing = run_program("corvane-cli", "fingerprint " + path("missing.up"));
    EXPECT_EQ(missing.status, 1);
    // Standard output stays empty on failure, so a script reading it cannot take a message for a
    // fingerprint.
    EXPECT_EQ(missing.out, "");
}

// Like md5sum: several files give a line each with the file's name; what is
// not an up file gets its reason on standard error, and the others still
// their fingerprint. The front end and corvane-cli-full answer alike.
TEST_F(image_commands, FingerprintOfSeveralFilesAndOfWhatIsNoUpFile) {
    make_image("f.up", "--seed 3");
    make_image("g.up", "--seed 4");
    std::FILE* text = std::fopen((dir / "text.up").c_str(), "w");
    ASSERT_NE(text, nullptr);
    for (int i = 0; i < 2000; ++i) std::fputs("not an image at all\n", text);
    std::fclose(text);
    std::FILE* tiny = std::fopen((dir / "tiny.up").c_str(), "w");
    ASSERT_NE(tiny, nullptr);
    std::fputs("CONFIG", tiny);
    std::fclose(tiny);
    fs::create_directory(dir / "folder.up");

    const std::string f_line = "53E6B31C-10DC9441  " + (dir / "f.up").string() + "\n";
    struct fingerprint_case {
        std::string files;
        int status;
        std::string out;
        std::string reason;  // on standard error ("" for none)
    } cases[] = {
        {path("f.up") + " " + path("g.up"), 0, "", ""},
        {path("text.up"), 1, "", "text.up: not an up file (bad header)"},
        {path("tiny.up"), 1, "", "tiny.up: not an up file (shorter than an up file can be)"},
        {path("folder.up"), 1, "", "folder.up: is a folder"},
        {path("missing.up"), 1, "", "missing.up: no such file"},
        {path("f.up") + " " + path("missing.up"), 1, f_line, "missing.up: no such file"},
    };
    for (const std::string program : {"corvane-cli", "corvane-cli-full"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " fingerprint " + c.files);
            const fs::path err = dir / "stderr.txt";
            std::string out;
            const int status = corvane::testing::run_command(
                "'" + corvane::testing::program_path(program).string() + "' fingerprint " +
                    c.files + " 2>'" + err.string() + "'",
                &out);
            const auto said = get_file_data(err).value_or(bytes{});
            const std::string error(said.begin(), said.end());
            EXPECT_EQ(status, c.status);
            if (c.status == 0) {
                const auto lines = out.substr(0, out.find('\n') + 1);
                EXPECT_EQ(lines, f_line);
                EXPECT_NE(out.find("  " + (dir / "g.up").string() + "\n"), std::string::npos)
                    << out;
            } else {
                EXPECT_EQ(out, c.out);
            }
            if (!c.reason.empty()) {
                EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            }
        }
    }
}

TEST_F(image_commands, InfoListsHeaderAndPartitions) {
    make_image("i.up", "--chip tz4101 --flash-kb 256 --device-type band --software-version V2.0");
    const auto shown = run_program("corvane-cli", "info --json " + path("i.up"));
    ASSERT_EQ(shown.status, 0);
    const auto info = nlohmann::json::parse(shown.out);
    EXPECT_EQ(info["chip_name"], "tz4101");
    EXPECT_EQ(info["device_type"], "band");
    EXPECT_EQ(info["software_version"], "v2.0");
    EXPECT_EQ(info["flash_length"], 256 * 1024);
    EXPECT_EQ(info["is_package"], false);
    ASSERT_EQ(info["partitions"].size(), 5u);
    EXPECT_EQ(info["partitions"][4]["tag"], "PSMP");
    EXPECT_EQ(info["partitions"][4]["capacity"], 2);

    const auto text = run_program("corvane-cli", "info " + path("i.up"));
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("chip name: tz4101\n"), std::string::npos);
    EXPECT_NE(text.out.find("\nPSMP address 0x0003E000 length 8192 capacity 2\n"),
              std::string::npos);

    std::FILE* junk = std::fopen((dir / "junk.up").c_str(), "wb");
    std::fputs("not an image", junk);
    std::fclose(junk);
    EXPECT_EQ(run_program("corvane-cli", "info " + path("junk.up")).status, 1);
}

TEST_F(image_commands, PackagesHoldTheImageAndTheMemberFiles) {
    std::FILE* extra = std::fopen((dir / "dial.bin").c_str(), "wb");
    std::fputs("dial data", extra);
    std::fclose(extra);
    const auto up = make_image(
        "p.up", "--chip tz4101 --package " + path("p.upex") + " --member " + path("dial.bin"));
    const auto package = get_file_data(dir / "p.upex").value_or(bytes{});
    ASSERT_TRUE(is_upex_file(package));
    EXPECT_EQ(get_up_chip_name_lower(package), "tz4106");
    const auto members = read_tar_members(package);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].name, "restore.up");
    EXPECT_EQ((*members)[0].data, up);
    EXPECT_EQ((*members)[1].name, "dial.bin");

    const auto shown = run_program("corvane-cli", "info --json " + path("p.upex"));
    ASSERT_EQ(shown.status, 0);
    const auto info = nlohmann::json::parse(shown.out);
    EXPECT_EQ(info["is_package"], true);
    EXPECT_EQ(info["chip_name"], "tz4106");
    EXPECT_EQ(info["partitions"].size(), 5u);
}

TEST_F(image_commands, PsmVariablesGoInThroughTheBridgeAndListInOrder) {
    const auto up =
        make_image("v.up",
                   "--psm bt_addr=A1b2C3d4E5f6 --psm-text bt_name=Corvane --psm freq_drift=80 "
                   "--psm-text \"dev_id=X 1\"");
    ASSERT_TRUE(is_up_file(up));
    const auto bridge = psm_dll::create(0, up, {});
    ASSERT_TRUE(bridge);
    const auto vars = bridge->get_vars();
    ASSERT_EQ(vars.size(), 4u);
    EXPECT_EQ(vars[0].value, (bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(std::string(vars[3].name.begin(), vars[3].name.end()), "dev_id");
    // The header describes the image with its variables.
    EXPECT_EQ(read_u32(up, up_image_length_offset), up.size() - up_header_size);

    const auto listed = run_program("corvane-cli", "psm list " + path("v.up"));
    EXPECT_EQ(listed.status, 0);
    // Values that are text are shown as text too; numbers and addresses in hex alone.
    EXPECT_EQ(listed.out,
              "bt_addr a1b2c3d4e5f6\nbt_name 436f7276616e65 \"Corvane\"\nfreq_drift 80\ndev_id "
              "582031 \"X 1\"\n");

    const auto as_json = run_program("corvane-cli", "psm list --json " + path("v.up"));
    ASSERT_EQ(as_json.status, 0);
    const auto parsed = nlohmann::json::parse(as_json.out);
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[1]["name"], "bt_name");
    EXPECT_EQ(parsed[1]["value"], "436f7276616e65");
    EXPECT_EQ(parsed[1]["text"], "Corvane");
    EXPECT_FALSE(parsed[0].contains("text"));
}

// psm get, set and unset through the in-process service: -o writes a new file
// and leaves the image as it was; a refused change leaves every file as it was.
TEST_F(image_commands, PsmSetAndUnsetWriteInPlaceOrToANewFile) {
    ::setenv("CORVANE_HOME", (dir / "home").c_str(), 1);
    const auto original =
        make_image("a%20b.up", "--psm bt_addr=a1b2c3d4e5f6 --psm-text bt_name=Corvane");
    const auto cli = [&](const std::string& args) { return run_program("corvane-cli", args); };
    const std::string image = path("a%20b.up");
    struct change {
        std::string args;
        std::string listed;  // psm list of the output
    } changes[] = {
        {"psm set " + image + " bt_name=4142 -o " + path("set.up"), "bt_name 4142 \"AB\"\n"},
        {"psm set " + image + " --merge dev_id=00 -o " + path("merge.up"),
         "bt_addr a1b2c3d4e5f6\nbt_name 436f7276616e65 \"Corvane\"\ndev_id 00\n"},
        {"psm unset " + image + " bt_addr -o " + path("unset.up"),
         "bt_name 436f7276616e65 \"Corvane\"\n"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(cli(c.args).status, 0);
        const std::string out = c.args.substr(c.args.rfind(' ') + 1);
        EXPECT_EQ(cli("psm list " + out).out, c.listed);
        EXPECT_EQ(get_file_data(dir / "a%20b.up"), original);
    }
    EXPECT_EQ(cli("psm get " + path("set.up")).out, "bt_name=4142 \"AB\"\n");
    const auto as_json = nlohmann::json::parse(cli("psm get --json " + path("set.up")).out);
    EXPECT_EQ(as_json,
              nlohmann::json::parse(R"([{"name": "bt_name", "value": "4142", "text": "AB"}])"));

    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "set.up", dir / "link.up");
    const std::string refused[] = {
        "psm unset " + image + " nope",
        "psm unset " + image + " bt_addr nope -o " + path("no.up"),
        "psm set " + image + " bt=00 -o " + image,
        "psm set " + image + " bt=00 -o " + path("folder"),
        "psm set " + image + " bt=00 -o " + path("link.up"),
        "psm set " + path("missing.up") + " bt=00",
        "psm set " + image + " " + std::string(70, 'n') + "=00",
    };
    const auto linked = get_file_data(dir / "set.up");
    for (const auto& args : refused) {
        SCOPED_TRACE(args);
        EXPECT_EQ(cli(args).status, 1);
        EXPECT_EQ(get_file_data(dir / "a%20b.up"), original);
    }
    EXPECT_FALSE(fs::exists(dir / "no.up"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.up"));
    EXPECT_EQ(get_file_data(dir / "set.up"), linked);

    // In place: unset keeps the others.
    EXPECT_EQ(cli("psm unset " + image + " bt_addr").status, 0);
    EXPECT_EQ(cli("psm list " + image).out, "bt_name 436f7276616e65 \"Corvane\"\n");
}

TEST_F(image_commands, PsmListOfEmptyAreasPackagesAndNonImages) {
    make_image("e.up", "--package " + path("e.upex") + " --psm-text bt_name=pkg");
    EXPECT_EQ(run_program("corvane-cli", "psm list " + path("e.upex")).out, "bt_name 706b67 \"pkg\"\n");
    make_image("none.up", "");
    const auto empty = run_program("corvane-cli", "psm list --json " + path("none.up"));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());
    EXPECT_EQ(run_program("corvane-cli", "psm list " + path("missing.up")).status, 1);
}

TEST_F(image_commands, RefusesBadPsmOptions) {
    std::string many;  // 40 variables of 200 bytes: more than an 8 KiB area keeps
    for (int i = 0; i < 40; ++i)
        many += " --psm-text v" + std::to_string(i) + "=" + std::string(200, 'x');
    const std::string not_hex = "--psm: expects NAME=HEX with an even number of hex digits";
    const std::string too_much =
        "make-image: the PSM variables do not fit into the PSM area (or a name is too long)";
    expect_make_image_refusals({{"--psm bt_addr=123", 2, not_hex},
                                {"--psm bt_addr=zz", 2, not_hex},
                                {"--psm =00", 2, not_hex},
                                {"--psm-text novalue", 2, "--psm-text: expects NAME=TEXT"},
                                {"--psm-text " + std::string(300, 'n') + "=x", 1, too_much},
                                {many, 1, too_much}});
}

}  // namespace
}  // namespace corvane
