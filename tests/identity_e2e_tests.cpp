// Device identity end to end: processes sharing one data directory burn
// simulated devices at once and every device gets its own address; a second
// burn service on one data directory is refused; an address that cannot be
// recorded is never burned.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "burn_service/burns2q.h"
#include "corvane/flash_usb.h"
#include "corvane/mass_storage_dll_loader.h"
#include "dev_msg.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/config_json_file.h"
#include "runtime/protocol.h"
#include "support/burned_identity.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const testing::shared_simulator sim_;

using testing::quoted;

void write_store(const fs::path& file, const json& changes) {
    json table = dev_config_defaults();
    table.update(changes);
    testing::write_identity_store(file, table);
}

std::string burned_address(const std::string& volume, const fs::path& image) {
    return testing::burned_address(*sim_, volume, image);
}

TEST(Identity, EightDevicesBurnedByTwoProcessesAtOnceGetEightAddresses) {
    const fs::path image = sim_->make_image("eight.up", "--chip tz4101 --flash-kb 128");
    write_store(sim_->home() / "dev_config.json", {{"bron_up_file_url", image.string()}});
    std::vector<std::string> volumes;
    for (int i = 0; i < 8; ++i) volumes.push_back(sim_->plug("--chip tz4101"));

    const auto burner = quoted(testing::program_path("corvane-identity-burner"));
    std::string first, second;
    for (int i = 0; i < 4; ++i) first += " " + volumes[static_cast<size_t>(i)];
    for (int i = 4; i < 8; ++i) second += " " + volumes[static_cast<size_t>(i)];
    const fs::path out_a = sim_->home() / "a.out", out_b = sim_->home() / "b.out";
    // Both burners go to the background so that they overlap, and each writes to its own file so
    // that their lines cannot mix. The single quotes around the paths are plain text inside the
    // double quotes of `sh -c` and take effect in the inner shell.
    const std::string both = burner + first + " >" + quoted(out_a) + " 2>/dev/null & " + burner +
                             second + " >" + quoted(out_b) + " 2>/dev/null & wait";
    // A bare `wait` returns 0 whatever the burners returned, so this shows only that the shell
    // ran. Failures of a device surface from the output files below.
    ASSERT_EQ(testing::run_command("sh -c \"" + both + "\""), 0);

    std::map<std::string, std::string> reported;  // volume -> address
    for (const auto& out : {out_a, out_b}) {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string volume, address;
            int code = -1;
            // A device that reported no address prints "VOLUME  CODE": the code is then read as
            // the address, nothing is left for the number, and the line is skipped. The count of
            // eight below catches the gap.
            if (!(fields >> volume >> address >> code)) continue;
            if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) continue;
            EXPECT_EQ(code, 0) << volume;
            reported[volume] = address;
        }
    }
    ASSERT_EQ(reported.size(), 8u);
    std::set<std::string> distinct;
    for (const auto& volume : volumes) {
        distinct.insert(reported[volume]);
        // What the device really holds is what was reported.
        EXPECT_EQ(burned_address(volume, image), reported[volume]) << volume;
    }
    EXPECT_EQ(distinct.size(), 8u);
    // The set sorts as text, which matches numeric order here because the addresses have one fixed
    // width and uppercase hex digits. Eight devices counted from 0x23 end at 0x23 + 7 = 0x2A, so
    // no address was skipped either.
    EXPECT_EQ(*distinct.begin(), "AA:AA:AA:AA:A1:23");
    EXPECT_EQ(*distinct.rbegin(), "AA:AA:AA:AA:A1:2A");
    std::ifstream in(sim_->home() / "dev_config.json");
    EXPECT_EQ(read_counter(json::parse(in)["firmware_bt_incr"]), 8);
    for (const auto& volume : volumes) sim_->unplug(volume);
}

TEST(Identity, ASecondBurnServiceOnOneDataDirectoryIsRefused) {
    const std::string cli = quoted(testing::program_path("corvane-cli"));
    {
        // The inner block limits the life of this service. Its destructor has to run before the
        // last command, which expects the data directory to be free again.
        burn_client2q running;
        ASSERT_FALSE(running.refusal());
        // Another process...
        std::string said;
        EXPECT_EQ(testing::run_command(cli + " config get cfg_mode 2>&1", &said), 1);
        EXPECT_NE(said.find("another burn service (process " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(sim_->home().string()), std::string::npos) << said;
        // ... and a second service in this one.
        burn_client2q second;
        ASSERT_TRUE(second.refusal());
    }
    std::string said;
    EXPECT_EQ(testing::run_command(cli + " config get cfg_mode 2>/dev/null", &said), 0);
    EXPECT_EQ(said, "dev\n");
}

// The store's file cannot be written: the device's preparation fails with
// 1201 and not one byte is burned.
TEST(Identity, AnAddressThatCannotBeRecordedIsNeverBurned) {
    const fs::path image = sim_->make_image("unrecorded.up", "--chip tz4101 --flash-kb 128");
    const fs::path file = sim_->home() / "unrecorded.json";
    fs::create_directory(file);  // every save fails: the file's place is a folder
    // write_store cannot be used, as there is no file to write, so the table is handed to the
    // config object directly.
    json table = dev_config_defaults();
    table["rf_check"]["current"] = true;
    config_json_file config(file, table);

    const std::string volume = sim_->plug("--chip tz4101");
    const auto& bridge = mass_storage_dll_loader::instance();
    DevMsg msg{};
    // Takes messages until the one for this volume arrives, for at least 5 seconds (500 tries, 10
    // ms apart). On a timeout msg may be empty or describe another device, which the assertion
    // below catches.
    for (int i = 0; i < 500 && !(bridge.get(1, msg) && dev_msg_text(msg.volume) == volume); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dev_msg_text(msg.volume), volume);

    data_notifyer bus;
    std::vector<json> events;
    // Must be registered before the job runs. Every event is kept, not just the final one, so the
    // checks on back() also prove that nothing follows the finishing report.
    bus.register_writer(event_type::start_bron_update,
                        [&](notify_event& e) { events.push_back(e.second); });
    flash_usb job(bus, config, bridge, 0, dev_msg_text(msg.pid), dev_msg_text(msg.vid),
                  dev_msg_text(msg.path), volume, dev_msg_serial(msg));
    job.set_attrib(dev_msg_text(msg.pid), dev_msg_text(msg.vid), dev_msg_text(msg.path), volume,
                   true);
    job.download_only(image.string());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["is_finish"], true);
    EXPECT_EQ(events.back()["is_success"], false);
    EXPECT_EQ(events.back()["error_code"], error_code::identity_failed);
    bytes flash = sim_->flash_of(volume);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    // Erasing blank flash leaves it at 0xFF, so the contents alone could not reveal an erase. The
    // command log does.
    for (const auto& line : sim_->command_log(volume)) {
        EXPECT_EQ(line.find("cmd=erase"), std::string::npos) << line;
        EXPECT_EQ(line.find("cmd=write_page"), std::string::npos) << line;
    }
    sim_->unplug(volume);
}

// A device that leaves in the middle of a burn moves the later devices up one
// slot. Every report still belongs to its own device: the one that left is
// failed, and each other device's summary names the address burned into it.
TEST(Identity, ADeviceLeavingMidBurnLeavesEveryResultWithItsDevice) {
    const fs::path image = sim_->make_image("leaving.up", "--chip tz4101 --flash-kb 1024");
    write_store(sim_->home() / "dev_config.json", {{"bron_up_file_url", image.string()}});
    const std::string leaving = sim_->plug("--chip tz4101 --flash-kb 1024 --unplug-after 8");
    const std::vector<std::string> staying = {sim_->plug("--chip tz4101 --flash-kb 1024"),
                                              sim_->plug("--chip tz4101 --flash-kb 1024")};

    const std::string cli = quoted(testing::program_path("corvane-cli"));
    std::string out;
    // Status 1 is expected, because one of the three devices fails even though the other two
    // succeed.
    EXPECT_EQ(
        testing::run_command(cli + " burn --wait-devices 3 --json --timeout 120 2>/dev/null", &out),
        1);
    // The summary is taken from the last line that starts with "[". If there is no such line
    // break, the output is parsed from its start. Bad JSON gives a discarded value instead of an
    // exception, so the assertion can print the output.
    const auto line = out.rfind("\n[");
    const json rows =
        json::parse(out.substr(line == std::string::npos ? 0 : line + 1), nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 3) << out;
    std::map<std::string, json> by_volume;
    for (const auto& row : rows) by_volume[row["volume"].get<std::string>()] = row;
    // Three rows could still name one device twice. Three distinct volumes rule that out.
    ASSERT_EQ(by_volume.size(), 3u) << out;

    // Its own failure report (a write that found no device) or its removal,
    // whichever came first.
    EXPECT_EQ(by_volume[leaving]["success"], false) << out;
    EXPECT_NE(by_volume[leaving]["error_code"], 0) << out;
    std::set<std::string> addresses;
    // The leaving device is not unplugged here, since it has already detached itself during the
    // burn.
    for (const auto& volume : staying) {
        SCOPED_TRACE(volume);
        const json& row = by_volume[volume];
        EXPECT_EQ(row["success"], true) << out;
        EXPECT_EQ(row["bt_addr"], burned_address(volume, image)) << out;
        addresses.insert(row["bt_addr"].get<std::string>());
        sim_->unplug(volume);
    }
    EXPECT_EQ(addresses.size(), 2u) << out;
}

}  // namespace
}  // namespace corvane
