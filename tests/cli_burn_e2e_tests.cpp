// corvane-cli's device commands run as programs against a simulator whose
// devices take as long as real ones: time-outs and signals that stop a burn,
// the device list and the erase through the protocol, and a missing bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "runtime/json.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

testing::sim_process* sim_ = nullptr;

class simulator_environment : public ::testing::Environment {
public:
    void SetUp() override { sim_ = new testing::sim_process("--timing real"); }
    void TearDown() override {
        delete sim_;
        sim_ = nullptr;
    }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new simulator_environment);

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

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
    for (const std::string command : {"devices --wait 1", "burn --wait-devices 1", "erase 0"}) {
        SCOPED_TRACE(command);
        auto run = run_timed(quoted(bin / "corvane-cli-full") + " " + command + " 2>&1");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find((bin / "burn_service" / "corvane" / "libDRAVIS.so").string()), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("no devices attached"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane
