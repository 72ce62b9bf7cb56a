// The USB burn job and the engineer loader driving simulated devices: the
// bytes that land in each device's flash, the commands it received, and the
// events the job wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "dev_msg.h"
#include "corvane/engineer_devices_loader.h"
#include "corvane/flash_usb.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "corvane/mass_storage_dll_loader.h"
#include "runtime/protocol.h"
#include "support/image_variants.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const testing::shared_simulator sim_;

const mass_storage_dll_loader& bridge() { return mass_storage_dll_loader::instance(); }

// Events of one bus, kept for inspection. `on_update`, when set, sees every
// start_bron_update on the writer's thread before it is kept.
struct event_log {
    data_notifyer bus;
    std::mutex mutex;
    std::vector<notify_event> events;
    std::function<void(const json&)> on_update;
    event_log() {
        // Only these two event types reach `events`; a test that needs another one has to add it
        // here.
        bus.register_writer({event_type::start_bron_update, event_type::slot_polling},
                            [this](notify_event& e) {
                                // The hook runs before the lock is taken, so it may block without
                                // stopping readers of the log.
                                // LoaderDestructorStopsRunningOperations relies on that when it
                                // holds a job in here.
                                if (on_update && e.first == event_type::start_bron_update) on_update(e.second);
                                std::lock_guard lock(mutex);
                                events.push_back(e);
                            });
    }
    std::vector<json> updates() {
        // A copy goes out under the lock, so callers can walk it while a job's thread still adds
        // events.
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : events)
            if (e.first == event_type::start_bron_update) out.push_back(e.second);
        return out;
    }
    std::vector<int> percents() {
        std::vector<int> out;
        for (const auto& u : updates())
            if (u.contains("percent")) out.push_back(u["percent"]);
        return out;
    }
    json final_report() {
        // The last update counts as the final report, which is true only once the operation has
        // ended; before that it is the newest progress event. With no update at all the result is
        // null JSON.
        auto all = updates();
        return all.empty() ? json() : all.back();
    }
};

// The strings of one arrival message. Looking up a device's command log or flash takes only
// `volume`, so the loader tests build device{volume} and leave the rest empty.
struct device {
    std::string volume, pid, vid, path, serial;
};

// Plugs a device and takes its arrival from the bridge.
device arrive(const std::string& args) {
    std::string volume = sim_->plug(args);
    // 500 tries 10 ms apart give the arrival at least 5 s. A message about another volume is
    // passed over, so plug and await devices one at a time.
    for (int i = 0; i < 500; ++i) {
        DevMsg msg{};
        if (bridge().get(1, msg) && dev_msg_text(msg.volume) == volume) {
            return {volume, dev_msg_text(msg.pid), dev_msg_text(msg.vid), dev_msg_text(msg.path),
                    dev_msg_serial(msg)};
        }
        std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE, unlike the ASSERT macros, may stand in a function that returns a value; the
    // caller goes on with an empty device.
    ADD_FAILURE() << "no arrival for " << volume;
    return {};
}

// Lays `changes` over the defaults and over a fixed address that the tests can compare with what
// lands in flash.
json settings(json changes) {
    json table = dev_config_defaults();
    table["firmware_bt_addr"] = "AA:AA:AA:AA:A1:23";
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // A setting that is an object with a "current" member keeps whatever else it holds and has
        // just that member replaced. Every other key, known or new, is set whole.
        if (table[it.key()].is_object() && table[it.key()].contains("current"))
            table[it.key()]["current"] = it.value();
        else
            table[it.key()] = it.value();
    }
    return table;
}

// Holds the helpers that the burn tests share. A typical test calls arrive(), make_config() and
// make_job(), runs an operation, and then compares three records of it: the events, the device's
// command log and its flash.
class usb_burn : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name_.begin(), name_.end(), '/', '_');  // parameterised tests: Outcome/ok_on
    }
    // A fresh store (a file left by an earlier call would win over the table).
    std::unique_ptr<config_json_file> make_config(json changes = json::object()) {
        // The counter gives each call in a test a new file: WriteFaults0.json, then
        // WriteFaults1.json. Tests that put configs_ into a path read it after this call, so their
        // first number is 1.
        fs::path file = sim_->home() / (name_ + std::to_string(configs_++) + ".json");
        return std::make_unique<config_json_file>(file, settings(std::move(changes)));
    }
    std::unique_ptr<flash_usb> make_job(const device& d, config_json_file& config, event_log& log,
                                        int index = 0) {
        // The tests declare the settings and the log before the job, so both outlive it; keep that
        // order in new ones.
        auto job = std::make_unique<flash_usb>(log.bus, config, bridge(), index, d.pid, d.vid,
                                               d.path, d.volume, d.serial);
        job->set_attrib(d.pid, d.vid, d.path, d.volume, true);
        return job;
    }
    // Command log lines of a device with `cmd=<name>`.
    std::vector<std::string> commands(const device& d, const std::string& name) {
        std::vector<std::string> out;
        // The spaces around the name keep commands that start alike apart: "write_page" must not
        // count the "write_page_2" lines.
        for (const auto& line : sim_->command_log(d.volume))
            if (line.find(" cmd=" + name + " ") != std::string::npos) out.push_back(line);
        return out;
    }
    static std::string field(const std::string& line, const std::string& key) {
        // Takes the text behind `key=` up to the next white space, so "addr=0x20000 len=0x8000"
        // gives "0x20000" for "addr". Numbers stay text and are compared in the spelling of the
        // log; a missing key gives an empty string.
        std::smatch m;
        std::regex pattern(key + "=(\\S+)");
        return std::regex_search(line, m, pattern) ? m[1].str() : "";
    }
    std::string name_;
    int configs_ = 0;
};

// Drops the 256-byte header and leaves the bytes that belong at flash address 0. The file must be
// at least that long.
bytes flash_part(const fs::path& up) {
    bytes content = testing::read_file(up);
    return bytes(content.begin() + 256, content.end());
}

// Learns from the image where the PSM area lies, cuts the same range out of the device's flash and
// has psm_dll read it. `image` therefore has to place its area where the image last burned into
// `d` did.
std::vector<psm_variable> psm_of_device(const device& d, const fs::path& image) {
    bytes content = testing::read_file(image);
    auto located = get_psm_from_flash(up_flash_image(content));
    EXPECT_TRUE(located);
    bytes flash = sim_->flash_of(d.volume);
    bytes area(flash.begin() + located->address,
               flash.begin() + located->address + static_cast<std::ptrdiff_t>(located->area.size()));
    auto bridge_of_area = psm_dll::create(31, {}, area);
    EXPECT_TRUE(bridge_of_area);
    return bridge_of_area ? bridge_of_area->get_vars() : std::vector<psm_variable>{};
}

// Searches from the end, so the last of several records with one name wins. nullopt means that no
// record has the name, which differs from a variable with an empty value.
std::optional<bytes> variable(const std::vector<psm_variable>& vars, const std::string& name) {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it)
        if (std::string(it->name.begin(), it->name.end()) == name) return it->value;
    return std::nullopt;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// 160 KB is 0x28000 bytes: two whole 64 KB blocks and a 32 KB rest at 0x20000. The rest is written
// first and address 0 last.
TEST_F(usb_burn, DownloadWritesTheImageFromTheLastBlockDown) {
    auto image = sim_->make_image("a.up", "--chip tz4101 --flash-kb 160 --seed 7");
    device d = arrive("--chip tz4101");
    auto config = make_config();
    event_log log;
    auto job = make_job(d, *config, log);
    job->download_only(image.string());

    json final = log.final_report();
    EXPECT_EQ(final["is_finish"], true);
    EXPECT_EQ(final["error_code"], 0);
    EXPECT_EQ(final["is_success"], true);
    bytes expected = flash_part(image);
    ASSERT_EQ(expected.size(), 0x28000u);
    bytes flash = sim_->flash_of(d.volume);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));

    auto writes = commands(d, "write_page_2");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(field(writes[0], "addr"), "0x20000");
    EXPECT_EQ(field(writes[0], "len"), "0x8000");
    EXPECT_EQ(field(writes[1], "addr"), "0x10000");
    EXPECT_EQ(field(writes[2], "addr"), "0x0");
    // The rest takes 0x8000 / 0x1000 = 8 sector erases, while each whole block takes a single 64
    // KB erase.
    EXPECT_EQ(commands(d, "erase_4K").size(), 8u);
    EXPECT_EQ(commands(d, "erase_64K").size(), 2u);
    // After the start (1), engineering preparation reads the device's 8 KB PSM
    // area back (flash id 0, one read 0), then the blocks go 2, 20, 60, 100.
    EXPECT_EQ(log.percents(), (std::vector<int>{1, 0, 0, 2, 20, 60, 100}));
}

TEST_F(usb_burn, ShortLastBlockIsPaddedAndVerifiedWhole) {
    auto image = sim_->make_image("short.up", "--chip tz4106 --flash-kb 128 --seed 3");
    // Leaves the header, one whole 64 KB block and 5000 bytes of the next, less than the header
    // announces.
    fs::resize_file(image, 256 + 0x10000 + 5000);
    device d = arrive("--chip tz4106");
    auto config = make_config();
    event_log log;
    // A cut image burns only when the client says so.
    make_job(d, *config, log)->download_image(image.string(), true);

    EXPECT_EQ(log.final_report()["error_code"], 0);
    // 5000 bytes need two 4 KB sectors, so the block is filled up to 0x2000 bytes. It is burned
    // first, so the first CRC is its own, and the length checked has to include the padding.
    auto crcs = commands(d, "crc");
    ASSERT_FALSE(crcs.empty());
    EXPECT_EQ(field(crcs[0], "addr"), "0x10000");
    EXPECT_EQ(field(crcs[0], "len"), "0x2000");
    auto erases = commands(d, "erase_4K");
    EXPECT_EQ(erases.size(), 2u);
    bytes flash = sim_->flash_of(d.volume);
    bytes expected = flash_part(image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    // The other 8192 - 5000 = 3192 bytes must read 0. Erased flash reads 0xFF, so this tells
    // written padding from bytes that were merely erased.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x10000 + 5000, flash.begin() + 0x12000,
                            [](std::uint8_t b) { return b == 0; }));
}

// One calibration row: `rf` sets how the simulated device answers and `rf_check` whether the job
// asks it at all; `code`, `burned` and `polls` are what must come out.
struct rf_case {
    const char* name;
    const char* rf;
    bool rf_check;
    int code;
    bool burned;
    std::size_t polls;  // the simulated device answers "not ready" three times, then its result
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the struct's bytes.
void PrintTo(const rf_case& c, std::ostream* out) { *out << c.name; }

class usb_burn_rf : public usb_burn, public ::testing::WithParamInterface<rf_case> {};

TEST_P(usb_burn_rf, Outcome) {
    const rf_case& c = GetParam();
    auto image = sim_->make_image("rf.up", "--chip tz4101 --flash-kb 160 --psm-text bt_name=buds");
    device d = arrive(std::string("--chip tz4101 --rf ") + c.rf);
    auto config = make_config({{"rf_check", c.rf_check}});
    event_log log;
    make_job(d, *config, log)->download_only(image.string());
    json final = log.final_report();
    EXPECT_EQ(final["error_code"], c.code);
    // rf_result has two kinds of value: a boolean when calibration is on, and an empty string when
    // it is off.
    EXPECT_EQ(final["rf_result"], c.rf_check ? json(c.code == 0) : json(""));
    EXPECT_EQ(commands(d, "read_rf_check").size(), c.polls);
    bytes flash = sim_->flash_of(d.volume);
    // If the image's whole range still reads 0xFF, nothing was burned, so the result has to be the
    // opposite of `burned`.
    EXPECT_EQ(std::all_of(flash.begin(), flash.begin() + 0x28000,
                          [](std::uint8_t b) { return b == 0xFF; }),
              !c.burned);
    if (c.rf_check && c.code == 0) {
        EXPECT_EQ(final["bt_name"], "buds");
        EXPECT_EQ(final["bt_addr_with_colon"], "AA:AA:AA:AA:A1:23");
        EXPECT_EQ(final["bt_addr_incr"], "1");
        auto vars = psm_of_device(d, image);
        // The address is stored lowest byte first: AA:AA:AA:AA:A1:23 from the settings becomes 23
        // A1 AA AA AA AA in flash.
        EXPECT_EQ(variable(vars, "bt_addr"), (bytes{0x23, 0xA1, 0xAA, 0xAA, 0xAA, 0xAA}));
        EXPECT_EQ(variable(vars, "device_id"), text(final["device_id"].get<std::string>()));
        EXPECT_EQ(variable(vars, "bt_name"), text("buds"));
        EXPECT_TRUE(variable(vars, "freq_drift").has_value());
    }
}

// The last argument makes each row's name the suffix of its test, as in Outcome/ok_on. GoogleTest
// accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(all, usb_burn_rf,
                         ::testing::Values(rf_case{"ok_on", "ok", true, 0, true, 4},
                                           rf_case{"fail_on", "fail", true, 1004, false, 4},
                                           // 50 polls 0.1 s apart: listed as slow.
                                           rf_case{"busy_on", "busy", true, 1005, false, 50},
                                           // calibration off: the device's RF is never asked
                                           rf_case{"fail_off", "fail", false, 0, true, 0}),
                         [](const ::testing::TestParamInfo<rf_case>& param_info) { return std::string(param_info.param.name); });

TEST_F(usb_burn, WriteFaults) {
    auto image = sim_->make_image("faults.up", "--chip tz4101 --flash-kb 128");
    // A block has three attempts: two injected failures still end with the image
    // written, a third makes it fail. A CRC mismatch leaves 1008 even when a
    // later attempt succeeds.
    struct fault_case {
        const char* name;
        const char* device;
        int error_code;
        bool written;
    } cases[] = {
        {"erase failing twice", "--chip tz4101 --fail-erase 2", 0, true},
        {"erase failing three times", "--chip tz4101 --fail-erase 3", 1007, false},
        {"write failing twice", "--chip tz4101 --fail-write 2", 0, true},
        {"write failing three times", "--chip tz4101 --fail-write 3", 1007, false},
        {"one CRC mismatch", "--chip tz4101 --bad-crc 1", 1008, true},
        {"CRC mismatch twice", "--chip tz4101 --bad-crc 2", 1008, true},
        {"CRC mismatch three times", "--chip tz4101 --bad-crc 3", 1007, false},
    };
    const bytes expected = flash_part(image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The injected faults belong to the simulated device, so each row plugs a new one; a used
        // one would have spent some of them already.
        device d = arrive(c.device);
        auto config = make_config();
        event_log log;
        make_job(d, *config, log)->download_only(image.string());
        EXPECT_EQ(log.final_report()["error_code"], c.error_code);
        bytes flash = sim_->flash_of(d.volume);
        // std::equal below reads expected.size() bytes from the flash, so a shorter one must end
        // the test here.
        ASSERT_GE(flash.size(), expected.size());
        EXPECT_EQ(std::equal(expected.begin(), expected.end(), flash.begin()), c.written);
        auto percents = log.percents();
        EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), c.written ? 1 : 0);
    }
    {
        SCOPED_TRACE("erase failing three times, then a second download");
        device d = arrive("--chip tz4101 --fail-erase 3");
        auto config = make_config();
        event_log log;
        auto job = make_job(d, *config, log);
        job->download_only(image.string());
        EXPECT_EQ(log.final_report()["error_code"], 1007);
        auto percents = log.percents();
        // 128 KB are two 64 KB blocks, so a finished first block would have reported 64 / 128 = 50
        // percent.
        EXPECT_EQ(std::count(percents.begin(), percents.end(), 50), 0);  // no event for the block
        // The same job runs again. The three injected failures are used up, so the image gets
        // written now, and the error code of the first run must not carry over.
        job->download_only(image.string());
        auto updates = log.updates();
        // Searching from the back finds the newest event with percent 1, the start of the second
        // run. The default of -1 keeps updates without a percentage from matching.
        auto second = std::find_if(updates.rbegin(), updates.rend(),
                                   [](const json& u) { return u.value("percent", -1) == 1; });
        ASSERT_NE(second, updates.rend());
        EXPECT_EQ((*second)["error_code"], 0);
        EXPECT_EQ(log.final_report()["error_code"], 0);
    }
    {
        SCOPED_TRACE("no known chip");
        device d = arrive("--chip none");
        auto config = make_config();
        event_log log;
        make_job(d, *config, log)->download_only(image.string());
        EXPECT_EQ(log.final_report()["error_code"], 1007);
        auto percents = log.percents();
        // 2 is the last percentage before any block is done, as the list in
        // DownloadWritesTheImageFromTheLastBlockDown shows, so the job ended ahead of its first
        // block.
        EXPECT_EQ(percents.back(), 2);
        EXPECT_TRUE(commands(d, "erase_4K").empty());
        EXPECT_TRUE(commands(d, "erase_64K").empty());
    }
}

TEST_F(usb_burn, EngineeringBurnKeepsTheDevicesIdentity) {
    auto first_image = sim_->make_image("id1.up", "--chip tz4101 --flash-kb 160");
    device d = arrive("--chip tz4101");
    {
        // With calibration on, the first burn gives the device an identity. The second burn does
        // not ask for calibration and has to leave that identity alone.
        auto config = make_config({{"rf_check", true}});
        event_log log;
        make_job(d, *config, log)->download_only(first_image.string());
        ASSERT_EQ(log.final_report()["error_code"], 0);
    }
    auto device_vars = psm_of_device(d, first_image);
    auto own_addr = variable(device_vars, "bt_addr");
    // Without this check, two missing addresses would compare equal further down.
    ASSERT_TRUE(own_addr);

    // This image brings a bt_addr of its own and a variable that the first one did not set. The
    // device's address has to win over the image's, while color has to come through.
    auto second_image = sim_->make_image(
        "id2.up", "--chip tz4101 --flash-kb 160 --psm bt_addr=010203040506 --psm color=07");
    auto config = make_config({{"restore_factory", true}});
    event_log log;
    make_job(d, *config, log)->download_only(second_image.string());
    ASSERT_EQ(log.final_report()["error_code"], 0);
    // Every client hears why no new address was given.
    const auto updates = log.updates();
    EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const json& u) {
        return u.value("error_message", "") == no_address_note;
    }));
    auto vars = psm_of_device(d, second_image);
    EXPECT_EQ(variable(vars, "bt_addr"), own_addr);
    EXPECT_EQ(variable(vars, "color"), (bytes{0x07}));
    EXPECT_EQ(variable(vars, "restore_factory"), (bytes{0x01}));
}

// Devices burning one image at once share its bytes; each still gets its
// own PSM area with its own identity, and the same code as the image.
TEST_F(usb_burn, DevicesBurnedFromOneImageGetTheirOwnIdentityAndTheSameCode) {
    auto image = sim_->make_image("shared.up", "--chip tz4101 --flash-kb 256 --psm-text bt_name=pair");
    const bytes code = flash_part(image);
    bytes content = testing::read_file(image);
    const auto located = get_psm_from_flash(up_flash_image(content));
    ASSERT_TRUE(located);
    const std::size_t psm_at = located->address, psm_end = psm_at + located->area.size();
    ASSERT_EQ(psm_end, code.size());  // the area ends the image

    // Both jobs share one settings store and the address counter in it, so the different addresses
    // at the end show that simultaneous burns do not draw the same one.
    auto config = make_config({{"rf_check", true}});
    const device devices[] = {arrive("--chip tz4101"), arrive("--chip tz4101")};
    event_log logs[2];
    std::unique_ptr<flash_usb> jobs[2];
    // Each job writes to a log of its own, because final_report() takes the last event and could
    // not tell two jobs on one bus apart.
    for (int i = 0; i < 2; ++i) jobs[i] = make_job(devices[i], *config, logs[i], i);
    {
        std::vector<std::thread> burns;
        // `i` is captured by value because the loop changes it while the threads are still
        // starting.
        for (int i = 0; i < 2; ++i) burns.emplace_back([&, i] { jobs[i]->download_only(image.string()); });
        for (auto& burn : burns) burn.join();
    }
    std::vector<bytes> addresses;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(devices[i].volume);
        const json final = logs[i].final_report();
        ASSERT_EQ(final["error_code"], 0);
        const bytes flash = sim_->flash_of(devices[i].volume);
        // The comparison stops at psm_at: below it the device must match the image, while the area
        // itself holds what belongs to this device alone.
        EXPECT_TRUE(std::equal(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(psm_at), flash.begin()));
        const auto vars = psm_of_device(devices[i], image);
        EXPECT_EQ(variable(vars, "bt_name"), text("pair"));
        EXPECT_EQ(variable(vars, "device_id"), text(final["device_id"].get<std::string>()));
        const auto address = variable(vars, "bt_addr");
        ASSERT_TRUE(address);
        addresses.push_back(*address);
        // The rest of the device's flash is untouched by the burn.
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(psm_end), flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
    }
    EXPECT_NE(addresses[0], addresses[1]);
    ASSERT_TRUE(jobs[0]->given_identity() && jobs[1]->given_identity());
    EXPECT_NE(jobs[0]->given_identity()->device_id, jobs[1]->given_identity()->device_id);
    EXPECT_EQ(testing::read_file(image), content);  // the shared image is only read
}

// A program of exactly 256 bytes gets a third page of 128 zero bytes.
TEST_F(usb_burn, Tz4106LoadingPathPagesThePadding) {
    device d = arrive("--chip tz4106");
    auto config = make_config();
    event_log log;
    auto job = make_job(d, *config, log);
    bytes program(256, 0xAB);
    job->_tz4106_download_path(program, 0x860040, 0x861040);
    auto pages = commands(d, "write_page");
    ASSERT_EQ(pages.size(), 3u);
    for (const auto& page : pages) {
        EXPECT_EQ(field(page, "addr"), "0x3fb000");
        EXPECT_EQ(field(page, "len"), "0x100");
    }
    auto runs = commands(d, "run_ram");
    // Three pages lead to four run_ram commands. The last goes to 0x861041, which is the third
    // argument, 0x861040, with its lowest bit set.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(field(runs[0], "addr"), "0x800e81");
    EXPECT_EQ(field(runs[3], "addr"), "0x861041");
}

TEST_F(usb_burn, ReadBackEraseAndRestart) {
    auto image = sim_->make_image("rb.up", "--chip tz4101 --flash-kb 160");
    device d = arrive("--chip tz4101 --flash-kb 256");  // the read-back takes 100 ms per 8 KB
    auto config = make_config({{"restart_after_burn", true}});
    event_log log;
    auto job = make_job(d, *config, log);
    job->download_only(image.string());
    auto restart = commands(d, "run_ram");
    ASSERT_FALSE(restart.empty());
    EXPECT_EQ(field(restart.back(), "addr"), "0x820101");

    fs::path upload = sim_->home() / "upload0.up";
    job->upload_only(upload.string());
    bytes saved = testing::read_file(upload);
    // The read-back saves the device's entire 256 KB behind a 256-byte header, not just the 160 KB
    // that were burned.
    ASSERT_EQ(saved.size(), 256u + 256 * 1024);
    bytes flash = sim_->flash_of(d.volume);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), saved.begin() + 256));
    // The header is worked out again from the saved flash bytes alone and has to equal the first
    // 256 bytes of the file.
    auto header = make_up_header(byte_view(saved).subspan(256));
    ASSERT_TRUE(header);
    EXPECT_TRUE(std::equal(header->begin(), header->end(), saved.begin()));
    auto updates = log.updates();
    EXPECT_EQ(updates[updates.size() - 2]["percent"], 99);
    EXPECT_EQ(updates.back()["error_message"], "Done.");

    // A second log keeps the erase's percentages apart from those of the burn and the read-back.
    event_log erase_log;
    auto eraser = make_job(d, *config, erase_log);
    eraser->erase_only();
    EXPECT_EQ(erase_log.percents(), (std::vector<int>{0, 25, 75, 100}));
    EXPECT_EQ(erase_log.final_report()["is_finish"], true);
    bytes erased = sim_->flash_of(d.volume);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// A read-back that cannot be completed never replaces the file of an earlier one.
TEST_F(usb_burn, ReadBackFailuresKeepTheEarlierFile) {
    struct Case {
        const char* what;
        const char* plug;
        bool folder_is_a_file;
        int code;
    } cases[] = {
        {"the target folder cannot hold files", "--chip tz4101 --flash-kb 64", true, 1207},
        {"the device leaves during the read", "--chip tz4101 --flash-kb 256 --unplug-after 12", false, 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device d = arrive(c.plug);
        auto config = make_config();
        event_log log;
        // make_config() has already raised configs_, so the rows use readback-1 and readback-2.
        fs::path folder = sim_->home() / ("readback-" + std::to_string(configs_));
        fs::path target = folder / "upload0.up";
        if (c.folder_is_a_file) {
            // A plain file takes the folder's name, so nothing can be created below it. The
            // temporary stream closes at the end of the statement, before the job runs.
            std::ofstream(folder) << "a file, not a folder";
        } else {
            fs::create_directories(folder);
            std::ofstream(target) << "earlier read-back";
        }
        make_job(d, *config, log)->upload_only(target.string());
        json final = log.final_report();
        EXPECT_EQ(final["is_finish"], true);
        EXPECT_EQ(final["is_success"], false);
        EXPECT_EQ(final["error_code"], c.code);
        EXPECT_NE(final["error_message"].get<std::string>().find(target.string()), std::string::npos);
        if (!c.folder_is_a_file) {
            std::ifstream in(target);
            std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, "earlier read-back");
            // One entry means that the earlier file is all there is: no partly written file was
            // left beside it.
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        }
    }
}

// The file to burn is checked again when the burn starts: it may have been
// replaced since it was accepted. A package burns its restore.up.
TEST_F(usb_burn, TheFileIsCheckedBeforeTheDeviceIsTouched) {
    auto image = sim_->make_image("checked.up", "--chip tz4106 --flash-kb 128 --seed 9 --package " +
                                                    (sim_->home() / "checked.upex").string());
    fs::path renamed = sim_->home() / "renamed.up";
    // Under a .up name the package shows that the job goes by the file's content, not by its
    // extension.
    fs::copy_file(sim_->home() / "checked.upex", renamed);  // a package renamed to .up
    fs::path junk = sim_->home() / "junk.up";
    {
        // 128 KB of one repeated byte: as long as the flash part of a real image here, but neither
        // an image nor a package.
        bytes noise(0x20000, 0x5A);
        std::ofstream(junk, std::ios::binary).write(reinterpret_cast<const char*>(noise.data()),
                                                    static_cast<std::streamsize>(noise.size()));
    }
    {
        SCOPED_TRACE("no image and no package");
        device d = arrive("--chip tz4106");
        auto config = make_config();
        event_log log;
        make_job(d, *config, log)->download_only(junk.string());
        EXPECT_EQ(log.final_report()["error_code"], 1016);
        // An empty command log means that the refusal came before the first command, not just
        // before the first erase.
        EXPECT_TRUE(sim_->command_log(d.volume).empty());
    }
    {
        SCOPED_TRACE("a package");
        device d = arrive("--chip tz4106");
        auto config = make_config();
        event_log log;
        make_job(d, *config, log)->download_only(renamed.string());
        EXPECT_EQ(log.final_report()["error_code"], 0);
        // The package's restore.up holds the same image, so the plain file gives the expected
        // bytes.
        bytes expected = flash_part(image);
        bytes flash = sim_->flash_of(d.volume);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    }
}

// A factory preparation (calibration on) of an image that cannot carry an
// identity spends no address and writes nothing.
TEST_F(usb_burn, AnImageWithoutAUsablePsmAreaSpendsNoAddress) {
    const bytes good = testing::read_file(sim_->make_image("nopsm.up", "--chip tz4101 --flash-kb 128 --seed 4"));
    const fs::path without = sim_->home() / "without-psm.up";
    testing::write_bytes(without, testing::without_psm_area(good));
    device d = arrive("--chip tz4101 --rf ok");
    auto config = make_config({{"rf_check", true}});
    // Taken before the burn and compared after it, because an address handed out would have moved
    // the counter.
    const json counter = config->read({"firmware_bt_incr"});
    event_log log;
    make_job(d, *config, log)->download_only(without.string());
    const json final = log.final_report();
    EXPECT_EQ(final["error_code"], error_code::identity_failed);
    // A successful burn with calibration reports "1" here, as usb_burn_rf shows; an empty string
    // means no address was given.
    EXPECT_EQ(final["bt_addr_incr"], "");
    EXPECT_EQ(config->read({"firmware_bt_incr"}), counter);
    // Not even the calibration was asked for, though this device would have passed it.
    EXPECT_TRUE(sim_->command_log(d.volume).empty());
}

// An image that does not fit the device is refused before the device is
// written: another chip's or a cut one unless forced, one longer than the
// device's flash always; the reason names both sides.
TEST_F(usb_burn, ImagesThatDoNotFitAreRefused) {
    const auto tz4101 = sim_->make_image("fit4101.up", "--chip tz4101 --flash-kb 128");
    const auto tz4106 = sim_->make_image("fit4106.up", "--chip tz4106 --flash-kb 128");
    const auto large = sim_->make_image("fitlarge.up", "--chip tz4101 --flash-kb 2048");
    const fs::path cut = sim_->home() / "fitcut.up";
    fs::copy_file(tz4106, cut, fs::copy_options::overwrite_existing);
    // Keeps 0x10000 = 65536 bytes behind a header that still announces 0x20000 = 131072; the
    // expected message names both numbers.
    fs::resize_file(cut, 256 + 0x10000);
    // `force` goes to download_image(). The paired rows show its reach: it lets another chip's
    // image through, but an image longer than the flash is refused either way. A row with an empty
    // reason has to succeed.
    struct fit_case {
        const char* name;
        fs::path image;
        const char* device;
        bool force;
        int error_code;
        std::string reason;  // a part of the last message before the final report
        // False where the reason concerns the file alone and has no device to name.
        bool names_device = true;
    } cases[] = {
        {"another chip", tz4101, "--chip tz4106", false, 1209,
         "is made for tz4101 and would be burned into "},
        {"another chip, forced", tz4101, "--chip tz4106", true, 0, ""},
        {"truncated", cut, "--chip tz4106", false, 1209,
         "is truncated: its header gives an image length of 131072 bytes, the file holds 65536",
         false},
        {"longer than the flash", large, "--chip tz4101 --flash-kb 1024", false, 1210,
         "needs 2048 KB of flash, the flash of "},
        {"longer than the flash, forced", large, "--chip tz4101 --flash-kb 1024", true, 1210,
         "holds 1024 KB"},
        {"fits", tz4106, "--chip tz4106", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device d = arrive(c.device);
        auto config = make_config();
        event_log log;
        make_job(d, *config, log)->download_image(c.image.string(), c.force);
        const json last = log.final_report();
        EXPECT_EQ(last["error_code"], c.error_code);
        EXPECT_EQ(last["is_finish"], true);
        const bool erased = !commands(d, "erase_4K").empty() || !commands(d, "erase_64K").empty();
        EXPECT_EQ(erased, c.error_code == 0);
        if (c.reason.empty()) continue;
        auto updates = log.updates();
        ASSERT_GE(updates.size(), 2u);
        // The reason stands in the update just before the final report, hence the check for two
        // updates above.
        const std::string message = updates[updates.size() - 2].value("error_message", "");
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        if (c.names_device) {
            EXPECT_NE(message.find(d.volume), std::string::npos) << message;
        }
    }
}

// A device whose PSM area ends in a sector of its own: the engineering merge
// reads and rewrites the whole area, so the records there stay.
TEST_F(usb_burn, EngineeringMergeReadsTheWholePsmArea) {
    auto image = sim_->make_image("psm12.up", "--chip tz4101 --flash-kb 160 --psm-kb 12 --psm bt_addr=010203040506");
    auto located = get_psm_from_flash(up_flash_image(testing::read_file(image)));
    ASSERT_TRUE(located);
    const auto length = static_cast<std::uint32_t>(located->area.size());
    // Three 4 KB sectors. An 8 KB area is fetched with a single read and could not show whether
    // the end is left out.
    ASSERT_EQ(length, 0x3000u);

    // The device's own identity as a compaction interrupted after its copy
    // leaves it: only in the swap region of the last sector, behind a
    // complete swap descriptor, with the log below it erased.
    const bytes own_addr{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    bytes log_area(length, 0xFF);
    {
        // psm_dll first writes the two variables as an ordinary log; the finished records are then
        // moved into the swap region.
        auto writer = psm_dll::create(30, {}, log_area);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->set_vars({{text("bt_addr"), own_addr}, {text("device_id"), text("own")}}));
        auto written = writer->get_psm_buff();
        ASSERT_TRUE(written);
        log_area = *written;
    }
    std::size_t end = 0;
    // Walks the records to find where the log ends. Each starts with 55 AA and takes 12 bytes plus
    // two lengths: one byte at offset 11, and a pair at offsets 7 and 8, low byte first, where 03
    // 01 would mean 0x103 = 259. Erased flash, 0xFF, ends the walk.
    while (log_area[end] == 0x55 && log_area[end + 1] == 0xAA)
        end += 12u + log_area[end + 11] + (log_area[end + 7] | (log_area[end + 8] << 8));
    const std::uint32_t swap_start = 0x2000;
    bytes area(length, 0xFF);
    // The records start 4 bytes into the last sector; those 4 bytes and everything below 0x2000
    // stay 0xFF.
    std::copy(log_area.begin(), log_area.begin() + static_cast<std::ptrdiff_t>(end), area.begin() + swap_start + 4);
    // 4 + 4 + 2 + 2 = 12 bytes for the very end of the area: the swap offset, its complement and
    // two marks. Low byte first, they read 00 20 00 00, FF DF FF FF, AA 55, 55 AA.
    bytes descriptor;
    append_le(descriptor, swap_start, 4);
    append_le(descriptor, ~swap_start, 4);
    append_le(descriptor, 0x55AA, 2);
    append_le(descriptor, 0xAA55, 2);
    std::copy(descriptor.begin(), descriptor.end(), area.end() - 12);

    device d = arrive("--chip tz4101");
    {
        // The area goes straight into the simulator's flash file. Opening it with both in and out
        // keeps the rest of the file, where out alone would empty it. The block closes the stream
        // before the burn begins.
        std::fstream flash_file(sim_->dir() / "usb" / (d.volume + ".flash"),
                                std::ios::in | std::ios::out | std::ios::binary);
        flash_file.seekp(located->address);
        flash_file.write(reinterpret_cast<const char*>(area.data()), static_cast<std::streamsize>(area.size()));
    }
    auto config = make_config();
    event_log log;
    make_job(d, *config, log)->download_only(image.string());
    ASSERT_EQ(log.final_report()["error_code"], 0);
    auto vars = psm_of_device(d, image);
    EXPECT_EQ(variable(vars, "bt_addr"), own_addr);
    EXPECT_EQ(variable(vars, "device_id"), text("own"));
    auto reads = commands(d, "read");
    // The 0x3000 bytes are read in two pieces, 8 KB and then the remaining 0x1000.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(field(reads[1], "len"), "0x1000");
}

// A stop request ends every operation before its next command, block or poll,
// with one final report carrying the cancelled code; the device is left as it is.
TEST_F(usb_burn, StopEndsEachOperationWithItsFinalReport) {
    // 512 KB are eight 64 KB blocks, so most of the work is still ahead when the stop comes after
    // the first.
    auto image = sim_->make_image("stop.up", "--chip tz4101 --flash-kb 512 --seed 4");
    struct Case {
        const char* what;
        const char* plug;
        json settings;
        const char* stop_at;  // the progress message after which the stop comes
        std::function<void(flash_usb&, const fs::path&)> run;
    };
    auto download = [&](flash_usb& job, const fs::path&) { job.download_only(image.string()); };
    const Case cases[] = {
        {"download, after its first block", "--chip tz4101", json::object(), "Write block", download},
        {"calibration, while it polls", "--chip tz4101 --rf busy", json{{"rf_check", true}}, "RF check begin",
         download},
        {"read-back", "--chip tz4101", json::object(), "upload ...",
         [](flash_usb& job, const fs::path& target) { job.upload_only(target.string()); }},
        {"erase", "--chip tz4101", json::object(), "Begin erase",
         [](flash_usb& job, const fs::path&) { job.erase_only(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device d = arrive(c.plug);
        auto config = make_config(c.settings);
        event_log log;
        auto job = make_job(d, *config, log);
        // rfind from position 0 is a prefix test, so the message may go on behind stop_at. The job
        // waits while the hook runs, so the stop falls at the same point each time.
        log.on_update = [&](const json& e) {
            if (e.value("error_message", "").rfind(c.stop_at, 0) == 0) job->request_stop();
        };
        fs::path target = sim_->home() / ("stopped" + std::to_string(configs_) + ".up");
        std::ofstream(target) << "earlier";
        // try_begin() and end() bracket each of a row's two operations, which run on the same job
        // object.
        ASSERT_TRUE(job->try_begin());
        c.run(*job, target);
        job->end();

        auto updates = log.updates();
        // Counted, because final_report() alone would not notice a second one.
        auto finals = std::count_if(updates.begin(), updates.end(),
                                    [](const json& e) { return e.value("is_finish", false); });
        EXPECT_EQ(finals, 1);
        json final = log.final_report();
        EXPECT_EQ(final["is_finish"], true);
        EXPECT_EQ(final["is_success"], false);
        EXPECT_EQ(final["error_code"], 1206);
        EXPECT_LE(commands(d, "write_page_2").size(), 1u);
        EXPECT_TRUE(commands(d, "erase_chip").empty());
        std::ifstream in(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "earlier");

        // The next operation is not stopped by the old request.
        log.on_update = nullptr;
        // With the hook still set, the erase row would stop itself again at its "Begin erase"
        // message.
        ASSERT_TRUE(job->try_begin());
        job->erase_only();
        job->end();
        EXPECT_EQ(log.final_report()["error_message"], "Erase chip success.");
    }
}

// ---- the loader -------------------------------------------------------------

// Waits until `predicate` holds (the loader polls the bridge about every 2 s).
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts. The predicate may run many times and should change nothing.
    return predicate();
}

TEST_F(usb_burn, LoaderNumbersDevicesAndStartsJobs) {
    auto image = sim_->make_image("loader.up", "--chip tz4101 --flash-kb 128");
    auto config = make_config({{"bron_up_file_url", image.string()}});
    event_log log;
    engineer_devices_loader loader(log.bus, *config, bridge());
    std::vector<std::string> volumes;
    for (int i = 0; i < 3; ++i) volumes.push_back(sim_->plug("--chip tz4101"));
    ASSERT_TRUE(eventually([&] { return loader.devices().size() == 3; }));
    auto devices = loader.devices();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[static_cast<size_t>(i)].index, i);
        EXPECT_EQ(devices[static_cast<size_t>(i)].volume, volumes[static_cast<size_t>(i)]);
    }

    sim_->unplug(volumes[1]);
    ASSERT_TRUE(eventually([&] { return loader.devices().size() == 2; }));
    devices = loader.devices();
    // Removing the middle device closes the gap: the third moves from index 2 to 1, so an index
    // holds only until the next removal.
    EXPECT_EQ(devices[1].volume, volumes[2]);
    EXPECT_EQ(devices[1].index, 1);
    // The list changes first; the removal's event follows it onto the bus.
    EXPECT_TRUE(eventually([&] {
        // The events are read directly here, so the lambda takes the mutex itself. Calling
        // updates() while holding it would lock the same std::mutex twice on one thread.
        std::lock_guard lock(log.mutex);
        return std::any_of(log.events.begin(), log.events.end(), [&](const notify_event& e) {
            return e.first == event_type::slot_polling && e.second["slot"] == volumes[1] &&
                   e.second["slot_on"] == false;
        });
    }));

    // The former third device now burns as slot 1.
    EXPECT_TRUE(loader.download(1, job_parameters_of(config->get_all())));
    // download() only starts the job, so the test waits for the final event of its slot.
    ASSERT_TRUE(eventually([&] {
        auto u = log.updates();
        return std::any_of(u.begin(), u.end(), [](const json& e) {
            return e["index"] == 1 && e.value("is_finish", false);
        });
    }));
    bytes expected = flash_part(image);
    bytes flash = sim_->flash_of(volumes[2]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));

    // A missing image: one 1014 event, nothing started.
    config->modify(json((sim_->home() / "missing.up").string()), {"bron_up_file_url"});
    size_t before = log.updates().size();
    EXPECT_FALSE(loader.download(0, job_parameters_of(config->get_all())));
    auto updates = log.updates();
    ASSERT_EQ(updates.size(), before + 1);
    EXPECT_EQ(updates.back()["error_code"], 1014);
    // The Chinese text says that the file to burn does not exist.
    EXPECT_EQ(updates.back()["error_message"], "要烧录的文件不存在.");

    // The loaders in these tests use the one bridge instance, so the test lets this loader notice
    // the removals before it is destroyed.
    for (const auto& v : {volumes[0], volumes[2]}) sim_->unplug(v);
    ASSERT_TRUE(eventually([&] { return loader.devices().empty(); }));
}

TEST_F(usb_burn, LoaderAutoDownloadAndEraseOnly) {
    auto image = sim_->make_image("auto.up", "--chip tz4101 --flash-kb 128");
    // Set before the loader exists: plugging a device has to start the burn without a call to
    // download().
    auto config = make_config({{"bron_up_file_url", image.string()}, {"auto_download", true}});
    event_log log;
    engineer_devices_loader loader(log.bus, *config, bridge());
    std::string burned = sim_->plug("--chip tz4101");
    ASSERT_TRUE(eventually([&] {
        auto u = log.updates();
        return std::any_of(u.begin(), u.end(), [](const json& e) { return e.value("is_finish", false); });
    }));
    bytes expected = flash_part(image);
    bytes flash = sim_->flash_of(burned);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));

    // The path ends in "current", so just that member of the setting changes. The same download()
    // call now has to erase and not burn.
    config->modify(json(false), {"auto_download", "current"});
    config->modify(json(true), {"erase_only", "current"});
    EXPECT_TRUE(loader.download(0, job_parameters_of(config->get_all())));
    ASSERT_TRUE(eventually([&] {
        auto u = log.updates();
        // back() is valid because the first burn has already left updates in the log.
        return u.back().value("error_message", "") == "Erase chip success.";
    }));
    bytes erased = sim_->flash_of(burned);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](std::uint8_t b) { return b == 0xFF; }));
    sim_->unplug(burned);
    ASSERT_TRUE(eventually([&] { return loader.devices().empty(); }));
}

TEST_F(usb_burn, LoaderRefusesASecondOperationOnABusyDevice) {
    // The larger image keeps the download running long enough for the erase request to meet a busy
    // device.
    auto image = sim_->make_image("busy.up", "--chip tz4101 --flash-kb 512");
    auto config = make_config({{"bron_up_file_url", image.string()}});
    event_log log;
    engineer_devices_loader loader(log.bus, *config, bridge());
    std::string volume = sim_->plug("--chip tz4101");
    ASSERT_TRUE(eventually([&] { return loader.devices().size() == 1; }));
    EXPECT_TRUE(loader.download(0, job_parameters_of(config->get_all())));
    loader.erase(0);  // refused at once: the download still runs
    ASSERT_TRUE(eventually([&] {
        auto u = log.updates();
        // Two final reports are due: the refusal of the erase and the end of the download.
        return std::count_if(u.begin(), u.end(), [](const json& e) { return e.value("is_finish", false); }) == 2;
    }));
    auto updates = log.updates();
    auto refused = std::find_if(updates.begin(), updates.end(),
                                [](const json& e) { return e.value("error_code", 0) == 1202; });
    ASSERT_NE(refused, updates.end());
    EXPECT_EQ((*refused)["is_finish"], true);
    EXPECT_EQ(log.final_report()["error_code"], 0);
    EXPECT_TRUE(commands(device{volume}, "erase_chip").empty());
    bytes expected = flash_part(image);
    bytes flash = sim_->flash_of(volume);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    sim_->unplug(volume);
    ASSERT_TRUE(eventually([&] { return loader.devices().empty(); }));
}

// The loader's destructor stops running operations before it waits for them.
TEST_F(usb_burn, LoaderDestructorStopsRunningOperations) {
    auto image = sim_->make_image("long.up", "--chip tz4101 --flash-kb 4096 --seed 5");
    auto config = make_config({{"bron_up_file_url", image.string()}});
    event_log log;
    std::mutex mutex;
    std::condition_variable changed;
    bool first_block = false, release = false;
    // Set before the loader's threads can write events.
    log.on_update = [&](const json& e) {
        // Other updates pass through. The job is held at its first "Write block" message, and once
        // `release` is true it is not held again.
        if (e.value("error_message", "").rfind("Write block", 0) != 0) return;
        std::unique_lock lock(mutex);
        first_block = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });  // the job waits here while the loader goes
    };
    auto loader = std::make_unique<engineer_devices_loader>(log.bus, *config, bridge());
    std::string volume = sim_->plug("--chip tz4101 --flash-kb 4096");
    ASSERT_TRUE(eventually([&] { return loader->devices().size() == 1; }));
    ASSERT_TRUE(loader->download(0, job_parameters_of(config->get_all())));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return first_block; }));
    }
    // The destructor waits for the job, and the job waits in the hook, so a third party has to let
    // it go. The 300 ms give the destructor time to ask for the stop first.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    });
    loader.reset();
    releaser.join();
    json final = log.final_report();
    EXPECT_EQ(final["is_finish"], true);
    EXPECT_EQ(final["error_code"], 1206);
    // 4096 KB are 64 blocks of 64 KB; a destructor that merely waited would have let all 64 be
    // written.
    EXPECT_LT(commands(device{volume}, "write_page_2").size(), 64u);
    sim_->unplug(volume);
}

// A device unplugged in the middle of its burn: the job fails with its final
// report, the loader reports the removal and forgets the device.
TEST_F(usb_burn, LoaderDeviceUnpluggedMidBurn) {
    auto image = sim_->make_image("unplug.up", "--chip tz4101 --flash-kb 512");
    auto config = make_config({{"bron_up_file_url", image.string()}});
    event_log log;
    engineer_devices_loader loader(log.bus, *config, bridge());
    std::string volume = sim_->plug("--chip tz4101 --unplug-after 30");
    ASSERT_TRUE(eventually([&] { return loader.devices().size() == 1; }));
    EXPECT_TRUE(loader.download(0, job_parameters_of(config->get_all())));
    ASSERT_TRUE(eventually([&] {
        auto u = log.updates();
        return std::any_of(u.begin(), u.end(), [](const json& e) { return e.value("is_finish", false); });
    }));
    // The test leaves the exact code open and asks only that the burn is reported as failed.
    EXPECT_NE(log.final_report()["error_code"], 0);
    ASSERT_TRUE(eventually([&] { return loader.devices().empty(); }));
    // The removal event follows the list change on the discovery thread.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(log.mutex);
        return std::any_of(log.events.begin(), log.events.end(), [&](const notify_event& e) {
            return e.first == event_type::slot_polling && e.second["slot"] == volume &&
                   e.second["slot_on"] == false;
        });
    }));
}

}  // namespace
}  // namespace corvane
