// corvane-cli's device commands run as programs against a simulator whose
// devices take as long as real ones: time-outs and signals that stop a burn,
// the device list and the erase through the protocol, a missing bridge, what
// goes to standard output and standard error, devices that are not there and
// read-backs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const testing::shared_simulator sim_{"--timing real"};

using testing::quoted;

struct timed_run {
    int status = -1;
    std::string out;
    double seconds = 0;
};

// Runs a shell command line; standard error joins standard output when asked.
timed_run run_timed(const std::string& command) {
    timed_run run;
    const auto start = std::chrono::steady_clock::now();
    run.status = testing::run_command(command, &run.out);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

std::string cli() { return quoted(testing::program_path("corvane-cli")); }

// Runs `corvane-cli ARGUMENTS` with standard output and standard error kept
// apart, giving up after 60 s (status 124) so that a hang fails the test.
testing::program_result run_cli(const std::string& arguments) {
    return testing::run_program_apart("corvane-cli", arguments, 60, sim_->home());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The JSON summary line of `burn --json`.
json summary_of(const std::string& out) {
    const auto at = out.rfind("\n[");
    return json::parse(out.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
}

// A 4 MB burn takes about 25 s on a device with real timing; a time-out or a
// signal stops it before the device's next command and the command exits soon
// after, with every slot's final report (cancelled) in its summary.
TEST(cli_burn, TimeOutAndSignalsStopASlowBurn) {
    const auto image = sim_->make_image("big.up", "--chip tz4101 --flash-kb 4096 --seed 11");
    const std::string volume = sim_->plug("--chip tz4101 --flash-kb 4096");
    struct Case {
        const char* what;
        std::string prefix;  // wraps the command (a signal sender)
        std::string options;
        int status;
    } cases[] = {
        {"--timeout 2", "", "--timeout 2", 1},
        {"SIGINT", "timeout --preserve-status -s INT 5 ", "", 130},
        {"SIGTERM", "timeout --preserve-status -s TERM 5 ", "", 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = run_timed(c.prefix + cli() + " burn --image " + quoted(image) +
                                   " --wait-devices 1 --json " + c.options + " 2>/dev/null");
        EXPECT_EQ(run.status, c.status) << run.out;
        // Start, device discovery and the stop take a few seconds; the burn would take 25.
        EXPECT_LT(run.seconds, 15.0);
        const json rows = summary_of(run.out);
        ASSERT_TRUE(rows.is_array() && rows.size() == 1) << run.out;
        EXPECT_EQ(rows[0]["volume"], volume);
        EXPECT_EQ(rows[0]["error_code"], 1206);
        EXPECT_EQ(rows[0]["meaning"], "cancelled");
    }
    // A read-back of the whole flash is stopped the same way (the command stops
    // the device rather than being killed), and writes no file.
    const fs::path cut = sim_->home() / "cut.up";
    const auto read = run_timed("timeout --preserve-status -s INT 5 " + cli() + " read --device " + volume +
                                " -o " + quoted(cut) + " 2>&1");
    EXPECT_EQ(read.status, 130) << read.out;
    EXPECT_NE(read.out.find("corvane-cli: interrupted; stopping slots [0]"), std::string::npos) << read.out;
    EXPECT_LT(read.seconds, 15.0);
    EXPECT_FALSE(fs::exists(cut));
    sim_->unplug(volume);
}

// devices, burn and erase learn the attached devices from the service's
// responses alone, and erase leaves the erase_only setting as it was.
TEST(cli_burn, DevicesAndEraseThroughTheProtocol) {
    const std::string first = sim_->plug("--chip tz4101");
    const std::string second = sim_->plug("--chip none");
    auto listed = run_timed(cli() + " devices --json --wait 3 2>/dev/null");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(json::parse(listed.out),
              json::parse(R"([{"slot": 0, "volume": ")" + first + R"(", "chip": "tz4101"},)" +
                          R"({"slot": 1, "volume": ")" + second + R"(", "chip": ""}])"));

    const auto image = sim_->make_image("small.up", "--chip tz4101 --flash-kb 128");
    ASSERT_EQ(run_timed(cli() + " burn --image " + quoted(image) + " --slots 0 --wait-devices 2 2>/dev/null").status, 0);
    auto erased = run_timed(cli() + " erase 0 2>&1");
    ASSERT_EQ(erased.status, 0) << erased.out;
    const auto flash = sim_->flash_of(first);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    auto setting = run_timed(cli() + " config get erase_only --json 2>/dev/null");
    EXPECT_EQ(json::parse(setting.out)["current"], false);
    sim_->unplug(first);
    sim_->unplug(second);
}

// A program folder without the engine's device bridge: device commands end
// with the reason and a failure status instead of "no devices attached".
TEST(cli_burn, MissingBridgeIsAnError) {
    const fs::path bin = sim_->home() / "bare" / "bin";
    fs::create_directories(bin);
    fs::copy_file(testing::program_path("corvane-cli-full"), bin / "corvane-cli-full");
    for (const std::string& command : std::vector<std::string>{"devices --wait 1", "burn --wait-devices 1", "erase 0"}) {
        SCOPED_TRACE(command);
        auto run = run_timed(quoted(bin / "corvane-cli-full") + " " + command + " 2>&1");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find((bin / "burn_service" / "corvane" / "libDRAVIS.so").string()), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("no devices attached"), std::string::npos);
    }
}

// Standard output carries the results alone, whatever the progress style:
// --json is one JSON line, --json-progress JSON lines ending with the summary.
// Progress goes to standard error (plain lines when it is not a terminal), and
// the service's console lines only with --verbose.
TEST(cli_burn, ResultsAloneOnStandardOutput) {
    const auto image = sim_->make_image("output.up", "--chip tz4101 --flash-kb 128 --seed 3");
    const std::string volume = sim_->plug("--chip tz4101");
    struct output_case {
        std::string options;
        bool progress_lines;  // "slot 0 <volume>: ..." on standard error
        bool console_lines;   // the service's own lines on standard error
        bool json_progress;   // JSON progress lines on standard output
    } cases[] = {
        {"--json", true, false, false},
        {"--json --verbose", true, true, false},
        {"--json --progress none", false, false, false},
        {"--json --quiet", false, false, false},
        {"--json-progress", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto run = run_cli("burn --image " + quoted(image) + " --device " + volume + " " + c.options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto lines = lines_of(run.out);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
        const json summary = json::parse(lines.back());
        ASSERT_TRUE(summary.is_array() && summary.size() == 1) << run.out;
        EXPECT_EQ(summary[0]["volume"], volume);
        EXPECT_EQ(summary[0]["success"], true);
        if (c.json_progress) {
            ASSERT_GE(lines.size(), 2u) << run.out;
            const json last_progress = json::parse(lines[lines.size() - 2]);
            EXPECT_EQ(last_progress["event"], "progress");
            EXPECT_EQ(last_progress["volume"], volume);
            EXPECT_EQ(last_progress["finished"], true);
            EXPECT_EQ(last_progress["success"], true);
        } else {
            EXPECT_EQ(lines.size(), 1u) << run.out;
        }
        const std::string done = "slot 0 " + volume + ": done";
        EXPECT_EQ(run.err.find(done) != std::string::npos, c.progress_lines) << run.err;
        EXPECT_EQ(run.err.find("append device path:") != std::string::npos, c.console_lines) << run.err;
        if (!c.progress_lines && !c.console_lines) {
            EXPECT_EQ(run.err, "");
        }
    }
    sim_->unplug(volume);
}

// Devices that are not there, slots beyond the service's and lists that are
// not lists are refused at once (bad usage), with nothing on standard output;
// a response waited for that never comes is a failure.
TEST(cli_burn, WhatCannotComeIsRefusedAtOnce) {
    const std::string volume = sim_->plug("--chip tz4101");
    struct refusal {
        std::string arguments;
        int status;
        std::string reason;  // part of standard error
    } cases[] = {
        {"burn --slots 8", 2, "no slot 8: the service has 8 slots"},
        {"burn --slots 0,0", 2, "slot 0 named twice"},
        {"burn --slots 0,x", 2, "bad slot list"},
        {"burn --slots 1", 2, "no device in slot 1 (attached: " + volume + ")"},
        {"burn --device nosuch", 2, "no device nosuch"},
        {"burn --wait-devices 9", 2, "the service has 8 slots"},
        {"read 99", 2, "no slot 99"},
        {"erase 99", 2, "no slot 99"},
        {"read --device nosuch", 2, "no device nosuch"},
        {"read", 2, "name the device"},
        {"request '{\"request\": \"get_version\"}' --until no_such_response --idle 1", 1,
         "no \"no_such_response\" response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = run_cli(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
        }
    }
    // The response waited for ends the command as soon as it arrives.
    const auto answered = run_cli("request '{\"request\": \"get_version\"}' --until get_version --idle 30");
    EXPECT_EQ(answered.status, 0) << answered.err;
    const auto lines = lines_of(answered.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back())["response"], "get_version");
    sim_->unplug(volume);
}

// An image made for another chip than a device's is not burned into it
// (nothing is written to any device) unless --force says so.
TEST(cli_burn, AnImageForAnotherChipIsRefusedUnlessForced) {
    const auto image = sim_->make_image("tz4101.up", "--chip tz4101 --flash-kb 128 --seed 5");
    const std::string matching = sim_->plug("--chip tz4101");
    const std::string other = sim_->plug("--chip tz4106");
    const std::string devices = " --device " + matching + " --device " + other;
    const auto refused = run_cli("burn --image " + quoted(image) + devices + " --json");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("made for tz4101 and would be burned into " + other + " (tz4106)"), std::string::npos)
        << refused.err;
    for (const auto& volume : {matching, other}) {
        for (const auto& line : sim_->command_log(volume)) {
            EXPECT_EQ(line.find("cmd=erase"), std::string::npos) << line;
        }
    }

    const auto forced = run_cli("burn --image " + quoted(image) + devices + " --json --force");
    EXPECT_EQ(forced.status, 0) << forced.err;
    const json rows = json::parse(forced.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 2) << forced.out;
    sim_->unplug(matching);
    sim_->unplug(other);
}

// With auto_download on (the desktop's 自动下载 stores it) the service burns
// every device that arrives; a command that was not asked to burn burns
// nothing, and the setting stays as it was.
TEST(cli_burn, OnlyBurnBurns) {
    const auto image = sim_->make_image("auto.up", "--chip tz4101 --flash-kb 128 --seed 6");
    const std::string volume = sim_->plug("--chip tz4101");
    const json store = {{"request", "set_config"},
                        {"payload", {{"auto_download", true}, {"bron_up_file_url", image.string()}}}};
    ASSERT_EQ(run_cli("request '" + store.dump() + "' --until set_config").status, 0);
    struct setting_back {
        ~setting_back() { run_cli("config set auto_download false"); }
    } back;
    for (const std::string& command : std::vector<std::string>{"devices --wait 1", "config get", "config get auto_download",
                                      "psm get " + testing::quoted(image) + " bt_name",
                                      "request '{\"request\": \"get_version\"}' --idle 2"}) {
        SCOPED_TRACE(command);
        run_cli(command);
        for (const auto& line : sim_->command_log(volume)) {
            EXPECT_EQ(line.find("cmd=erase"), std::string::npos) << line;
            EXPECT_EQ(line.find("cmd=write"), std::string::npos) << line;
        }
    }
    const auto setting = run_cli("config get auto_download");
    EXPECT_NE(setting.out.find("true"), std::string::npos) << setting.out << setting.err;
    sim_->unplug(volume);
}

// config set stores only what its setting can hold, in the setting's own type.
TEST(cli_burn, ConfigSetChecksTheValue) {
    const auto before = run_cli("config get --json");
    for (const std::string refused : {"rf_check maybe", "flash_size 999", "bron_slot 100", "bron_slot 4.5",
                                      "firmware_bt_addr ZZ:ZZ", "firmware_bt_incr -1", "no_such_setting 1",
                                      "cfg_mode fac"}) {
        SCOPED_TRACE(refused);
        const auto set = run_cli("config set " + refused);
        EXPECT_EQ(set.status, 2) << set.err;
        EXPECT_NE(set.err, "");
    }
    EXPECT_EQ(run_cli("config get --json").out, before.out);  // nothing stored

    struct setting_case {
        std::string key;
        std::string value;
        json stored;  // config get KEY --json afterwards
    } cases[] = {
        {"customer_code", "42", "42"},
        {"flash_size", "2048", json{{"current", 2048}, {"selects", {1024, 2048, 4096}}}},
        {"firmware_bt_addr", "a1:b2:c3:d4:e5:f6", "A1:B2:C3:D4:E5:F6"},
        {"flash_size", "1024", json{{"current", 1024}, {"selects", {1024, 2048, 4096}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value);
        const auto set = run_cli("config set " + c.key + " " + c.value);
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(json::parse(run_cli("config get " + c.key + " --json").out), c.stored);
    }
}

// read -o FILE writes the read-back to FILE; a device that leaves during the
// read is a failure, and FILE is not made.
TEST(cli_burn, ReadBackIntoAFile) {
    const std::string volume = sim_->plug("--chip tz4101 --flash-kb 64");  // read back at 100 ms per 8 KB
    const fs::path file = sim_->home() / "read back.up";
    const auto run = run_cli("read --device " + volume + " -o " + quoted(file));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, file.string() + "\n");
    const auto content = testing::read_file(file);
    const auto flash = sim_->flash_of(volume);
    ASSERT_EQ(content.size(), 256 + flash.size());
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), content.begin() + 256));
    sim_->unplug(volume);

    const std::string leaving = sim_->plug("--chip tz4101 --flash-kb 256 --unplug-after 12");
    const fs::path lost = sim_->home() / "lost.up";
    const auto left = run_cli("read --device " + leaving + " -o " + quoted(lost));
    EXPECT_EQ(left.status, 1) << left.err;
    EXPECT_EQ(left.out, "");
    EXPECT_FALSE(fs::exists(lost));
}

}  // namespace
}  // namespace corvane
