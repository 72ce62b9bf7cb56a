// corvane-cli's checks before a burn and its settings commands, run as
// programs against a simulator: the dry run, truncated images, set_config
// values that do not fit, config path and config reset under an allocation
// held by another process, and a read-back of a device with less flash than
// the flash_size setting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The settings file exists from the start: the tests compare it before and after.
void write_the_settings_file(testing::sim_process&) {
    if (testing::run_program("corvane-cli", "config get >/dev/null").status != 0)
        throw std::runtime_error("corvane-cli config get failed");
}

const testing::shared_simulator sim_{"", write_the_settings_file};

using testing::quoted;

// Runs `corvane-cli ARGUMENTS` with standard output and standard error kept
// apart, giving up after 60 s (status 124) so that a hang fails the test.
testing::program_result run_cli(const std::string& arguments) {
    return testing::run_program_apart("corvane-cli", arguments, 60, sim_->home());
}

fs::path dev_config_file() {
    return sim_->home() / "dev_config.json";
}

json stored_settings() {
    return json::parse(testing::read_text(dev_config_file()));
}

void set(const std::string& key, const std::string& value) {
    const auto run = run_cli("config set " + key + " " + value);
    ASSERT_EQ(run.status, 0) << run.err;
}

// The first `keep` bytes of an image, as a copy cut short leaves it.
fs::path cut_copy(const fs::path& image, const std::string& name, std::size_t keep) {
    const auto content = testing::read_file(image);
    const fs::path out = sim_->home() / name;
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(std::min(keep, content.size())));
    return out;
}

bool wrote_or_erased(const std::string& volume) {
    for (const auto& line : sim_->command_log(volume))
        if (line.find("cmd=erase") != std::string::npos ||
            line.find("cmd=write") != std::string::npos)
            return true;
    return false;
}

// The dry run burns nothing and changes no file, and the addresses it shows
// are the ones the real burn then gives.
TEST(cli_checks, DryRunShowsWhatABurnWouldGiveAndChangesNothing) {
    const auto image = sim_->make_image("dry.up", "--chip tz4101 --flash-kb 128 --seed 21");
    const std::vector<std::string> volumes = {sim_->plug("--chip tz4101"),
                                              sim_->plug("--chip tz4101")};
    set("rf_check", "true");
    const std::string settings_before = testing::read_text(dev_config_file());
    std::vector<std::vector<std::uint8_t>> flashes;
    for (const auto& volume : volumes) flashes.push_back(sim_->flash_of(volume));

    const auto dry =
        run_cli("burn --image " + quoted(image) + " --wait-devices 2 --dry-run --json");
    ASSERT_EQ(dry.status, 0) << dry.err;
    const json plan = json::parse(dry.out, nullptr, false);
    ASSERT_TRUE(plan.is_object()) << dry.out;
    EXPECT_EQ(plan["dry_run"], true);
    EXPECT_EQ(plan["allocates"], true);
    ASSERT_EQ(plan["devices"].size(), 2u);
    EXPECT_EQ(plan["devices"][0]["volume"], volumes[0]);
    EXPECT_EQ(plan["devices"][1]["volume"], volumes[1]);
    const json& addresses = plan["addresses"];
    ASSERT_EQ(addresses.size(), 2u);
    const json stored = stored_settings();
    EXPECT_EQ(addresses[0]["bt_addr"], stored["firmware_bt_addr"]);  // counter 0: the base itself
    EXPECT_EQ(addresses[0]["counter"], 0);
    EXPECT_EQ(addresses[1]["counter"], 1);

    // Nothing burned, nothing stored (the image path neither), counter where it was.
    EXPECT_EQ(testing::read_text(dev_config_file()), settings_before);
    for (size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(sim_->flash_of(volumes[i]), flashes[i]) << volumes[i];
        EXPECT_FALSE(wrote_or_erased(volumes[i])) << volumes[i];
    }
    const auto text = run_cli("burn --image " + quoted(image) + " --wait-devices 2 --dry-run");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("dry run: nothing burned"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(addresses[1]["bt_addr"].get<std::string>() + "  " +
                            addresses[1]["device_id"].get<std::string>()),
              std::string::npos)
        << text.out;

    const auto burned = run_cli("burn --image " + quoted(image) + " --wait-devices 2 --json");
    ASSERT_EQ(burned.status, 0) << burned.err;
    const json rows = json::parse(burned.out);
    std::vector<std::string> given, shown;
    for (const auto& row : rows) given.push_back(row["bt_addr"]);
    for (const auto& address : addresses) shown.push_back(address["bt_addr"]);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, shown);
    EXPECT_EQ(stored_settings()["firmware_bt_incr"], "2");

    // On a line the addresses come from the station's lease of the line's
    // base, which only the server knows: none are shown from the counter
    // (the server need not answer for the plan).
    const fs::path station_file = sim_->home() / "station.json";
    std::ofstream(station_file) << R"({"records_url": "postgresql://station@127.0.0.1:1/corvane"})";
    const auto leased =
        run_cli("burn --image " + quoted(image) + " --wait-devices 2 --dry-run --json");
    const auto leased_text = run_cli("burn --image " + quoted(image) + " --wait-devices 2 --dry-run");
    fs::remove(station_file);
    ASSERT_EQ(leased.status, 0) << leased.err;
    const json leased_plan = json::parse(leased.out);
    EXPECT_EQ(leased_plan["from_line_lease"], true);
    EXPECT_EQ(leased_plan["addresses"], json::array());
    ASSERT_EQ(leased_text.status, 0) << leased_text.err;
    EXPECT_NE(leased_text.out.find("addresses from this station's lease of the line's base"),
              std::string::npos)
        << leased_text.out;
    EXPECT_EQ(leased_text.out.find("(counter "), std::string::npos) << leased_text.out;

    // With rf_check off the devices keep their identity: no addresses to show.
    set("rf_check", "false");
    const auto kept =
        run_cli("burn --image " + quoted(image) + " --wait-devices 2 --dry-run --json");
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(json::parse(kept.out)["allocates"], false);
    EXPECT_EQ(json::parse(kept.out)["addresses"], json::array());
    for (const auto& volume : volumes) sim_->unplug(volume);
}

// The dry run ends as the burn would: bad usage 2, a failure 1, and it names why.
TEST(cli_checks, DryRunFailsAsTheBurnWould) {
    const auto image = sim_->make_image("dry_fail.up", "--chip tz4101 --flash-kb 128 --seed 22");
    const auto other_chip =
        sim_->make_image("dry_4106.up", "--chip tz4106 --flash-kb 128 --seed 23");
    const auto truncated = cut_copy(image, "dry_cut.up", 100000);
    const fs::path not_an_image = sim_->home() / "notes.txt";
    std::ofstream(not_an_image) << "not an image\n";
    const std::string volume = sim_->plug("--chip tz4101");
    struct refusal {
        std::string arguments;
        int status;
        std::string reason;
    } cases[] = {
        {"--image " + quoted(image) + " --slots 1", 2, "no device in slot 1"},
        {"--image " + quoted(image) + " --slots 40", 2, "no slot 40"},
        {"--image " + quoted(other_chip), 1, "made for tz4106 and would be burned into " + volume},
        {"--image " + quoted(truncated), 1,
         "is truncated: its header gives an image length of 131072 bytes, the file holds 99744"},
        {"--image " + quoted(not_an_image), 1, "not an image that can be burned"},
        {"--image " + quoted(sim_->home() / "missing.up"), 1, "not an image that can be burned"},
    };
    const std::string settings_before = testing::read_text(dev_config_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = run_cli("burn --dry-run --wait 0.5 " + c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(testing::read_text(dev_config_file()), settings_before);

    // Ctrl-C while waiting for devices that do not come ends the wait at once
    // (-k: a command that ignored it would be killed, not hang the test).
    const auto start = std::chrono::steady_clock::now();
    const int interrupted = testing::run_command(
        "timeout -k 10 --preserve-status -s INT 2 " + quoted(testing::program_path("corvane-cli")) +
        " burn --image " + quoted(image) + " --wait-devices 3 --dry-run 2>/dev/null");
    EXPECT_EQ(interrupted, 130);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A stored address that is none (the file was edited by hand): a burn would
    // give no address, so the dry run fails, after showing what it checked.
    json edited = stored_settings();
    const json base = edited["firmware_bt_addr"];
    edited["firmware_bt_addr"] = "ZZ:ZZ";
    edited["rf_check"]["current"] = true;
    std::ofstream(dev_config_file()) << config_file_text(edited);
    const auto bad = run_cli("burn --dry-run --wait 0.5 --image " + quoted(image));
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_NE(bad.err.find("bad value for firmware_bt_addr: \"ZZ:ZZ\""), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.out.find("slot 0  " + volume), std::string::npos) << bad.out;
    // Without rf_check no address is given: the same setting is only a warning.
    edited["rf_check"]["current"] = false;
    std::ofstream(dev_config_file()) << config_file_text(edited);
    const auto warned = run_cli("burn --dry-run --wait 0.5 --json --image " + quoted(image));
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(json::parse(warned.out)["warnings"].size(), 1u) << warned.out;
    EXPECT_NE(warned.err.find("warning: bad value for firmware_bt_addr"), std::string::npos)
        << warned.err;
    edited["firmware_bt_addr"] = base;
    edited["rf_check"]["current"] = false;
    std::ofstream(dev_config_file()) << config_file_text(edited);
    EXPECT_FALSE(wrote_or_erased(volume));
    sim_->unplug(volume);
}

// A truncated image is refused before any device is touched or the image
// path stored, unless --force; info and image info show the facts and warn.
TEST(cli_checks, TruncatedImagesAreRefusedOrWarnedOf) {
    const auto image = sim_->make_image("whole.up", "--chip tz4101 --flash-kb 128 --seed 24");
    const auto truncated = cut_copy(image, "cut.up", 100000);
    const std::string lengths =
        "its header gives an image length of 131072 bytes, the file holds 99744";
    const std::string volume = sim_->plug("--chip tz4101");
    const json url_before = stored_settings()["bron_up_file_url"];

    const auto refused = run_cli("burn --image " + quoted(truncated) + " --wait-devices 1 --json");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(lengths + "; --force burns it all the same"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(wrote_or_erased(volume));
    EXPECT_EQ(stored_settings()["bron_up_file_url"], url_before);

    const auto forced =
        run_cli("burn --image " + quoted(truncated) + " --wait-devices 1 --json --force");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find(lengths + " (--force)"), std::string::npos) << forced.err;
    sim_->unplug(volume);

    struct described {
        std::string command;
        std::string fact;  // on standard output all the same
    } descriptions[] = {
        {"info " + quoted(truncated), "header image length: 131072"},
        {"info --json " + quoted(truncated), "\"truncated\": true"},
        {"image info " + quoted(truncated), "PSMP"},
    };
    for (const auto& d : descriptions) {
        SCOPED_TRACE(d.command);
        const auto run = run_cli(d.command);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(d.fact), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("warning: " + truncated.string() + " is truncated: " + lengths),
                  std::string::npos)
            << run.err;
    }
    const auto whole = run_cli("info --json " + quoted(image));
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(json::parse(whole.out)["truncated"], false);

    const fs::path out = sim_->home() / "changed.up";
    const fs::path no_pictures = sim_->home() / "no_pictures";
    fs::create_directories(no_pictures);
    for (const std::string& command :
         {"image boot " + quoted(truncated) + " " + quoted(image),
          "image skin " + quoted(truncated) + " " + quoted(no_pictures)}) {
        SCOPED_TRACE(command);
        const auto run = run_cli(command + " -o " + quoted(out));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(lengths + "; --force changes it all the same"), std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(out));
        // --force passes the check; the picture given is no picture, so the
        // command still fails, on that.
        const auto forced_change = run_cli(command + " -o " + quoted(out) + " --force");
        EXPECT_NE(forced_change.err.find(lengths + " (--force)"), std::string::npos)
            << forced_change.err;
    }
}

// Values a burn could not use are refused for every client: through the
// protocol as through config set, and nothing is stored.
TEST(cli_checks, SetConfigRequestsAreCheckedByTheService) {
    const std::string before = testing::read_text(dev_config_file());
    const auto refused = run_cli(
        R"(request '{"request": "set_config", "payload": {"auto_download": true, "bron_slot": 100}}' --until set_config)");
    ASSERT_EQ(refused.status, 0) << refused.err;
    const auto at = refused.out.rfind("{\"response\": \"set_config\"");
    ASSERT_NE(at, std::string::npos) << refused.out;
    const json answer = json::parse(refused.out.substr(at));
    EXPECT_EQ(answer["payload"]["error_code"], 1015);
    EXPECT_EQ(answer["payload"]["error_message"],
              "bad value for bron_slot: 100 (expected a whole number from 1 to 32)");
    EXPECT_EQ(testing::read_text(dev_config_file()), before);

    // What the desktop's console page sends as the user types a bit rate.
    const auto typed = run_cli(
        R"(request '{"request": "set_config", "payload": {"bron_uart_bitrate": "2000000"}}')"
        " --until set_config");
    EXPECT_NE(typed.out.find("\"error_code\": 0"), std::string::npos) << typed.out;
    EXPECT_EQ(stored_settings()["bron_uart_bitrate"]["current"], "2000000");
    set("bron_uart_bitrate", "1500000");
}

// config path names the files of the data directory; config reset restores
// the defaults, keeps the address base and counter unless --counter, and
// waits for an allocation that holds the settings lock in another process,
// keeping the counter that allocation saved.
TEST(cli_checks, ConfigPathAndResetUnderAnAllocation) {
    const auto paths = run_cli("config path --json");
    ASSERT_EQ(paths.status, 0) << paths.err;
    const json named = json::parse(paths.out);
    const fs::path home = sim_->home();
    EXPECT_EQ(named["data_dir"], home.string());
    EXPECT_EQ(named["dev_config"], (home / "dev_config.json").string());
    EXPECT_EQ(named["records"], (home / "records.sqlite").string());
    EXPECT_EQ(named["station"], (home / "station.json").string());
    EXPECT_EQ(named["dev_config_lock"], (home / "dev_config.json.lock").string());
    EXPECT_EQ(named["service_lock"], (home / "burn_service.lock").string());
    const auto listed = run_cli("config path");
    EXPECT_NE(listed.out.find((home / "dev_config.json").string() + "  developer settings\n"),
              std::string::npos)
        << listed.out;

    set("customer_code", "ACME");
    const json base = stored_settings()["firmware_bt_addr"];

    // The test holds the lock as an allocating burn service does, saves a new
    // counter under it (as the allocator does) and lets go.
    const int lock = ::open((home / "dev_config.json.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::atomic<bool> finished{false};
    testing::program_result reset;
    std::thread resetting([&] {
        reset = run_cli("config reset");
        finished = true;
    });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(finished.load());  // waits for the allocation
    json allocated = stored_settings();
    allocated["firmware_bt_incr"] = "17";
    const fs::path temporary = home / "dev_config.json.allocating";
    std::ofstream(temporary) << config_file_text(allocated);
    fs::rename(temporary, home / "dev_config.json");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    resetting.join();
    ASSERT_EQ(reset.status, 0) << reset.err;
    json after = stored_settings();
    EXPECT_EQ(after["firmware_bt_incr"], "17");
    EXPECT_EQ(after["firmware_bt_addr"], base);
    EXPECT_EQ(after["customer_code"], "DEBUG");
    EXPECT_NE(reset.out.find("counter 17 kept"), std::string::npos) << reset.out;

    const auto counter = run_cli("config reset --counter");
    ASSERT_EQ(counter.status, 0) << counter.err;
    after = stored_settings();
    EXPECT_EQ(after["firmware_bt_incr"], 0);
    EXPECT_NE(counter.err.find("addresses given out before may be given again"), std::string::npos)
        << counter.err;
}

// A read-back follows the device's flash id when it names less flash than the
// flash_size setting: the whole flash, exactly, instead of a failure past its
// end. (A device as large as the setting is read by the read-back tests of
// cli_burn; each 1 MB read-back takes 13 s of the engine's fixed pauses.)
TEST(cli_checks, ReadBackLengthFollowsTheFlashId) {
    // A small flash: reading back takes 100 ms per 8 KB.
    const std::string volume = sim_->plug("--chip tz4101 --flash-kb 64");
    set("flash_size", "2048");
    const fs::path file = sim_->home() / "smaller.up";
    const auto run = run_cli("read --device " + volume + " -o " + quoted(file) + " --verbose");
    EXPECT_EQ(run.status, 0) << run.err;
    const auto content = testing::read_file(file);
    const auto flash = sim_->flash_of(volume);
    ASSERT_EQ(flash.size(), 64u * 1024);
    ASSERT_EQ(content.size(), 256 + flash.size());
    EXPECT_TRUE(std::equal(content.begin() + 256, content.end(), flash.begin()));
    EXPECT_NE(
        run.err.find(
            "Reading back 64 KB: the flash id c8401000 names a flash of that size, smaller than "
            "flash_size 2048 KB"),
        std::string::npos)
        << run.err;
    sim_->unplug(volume);
    set("flash_size", "1024");
}

}  // namespace
}  // namespace corvane
