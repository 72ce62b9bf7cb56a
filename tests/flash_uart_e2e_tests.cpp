// The UART burn job driving simulated fixture devices through libCOM.so and
// libCOM_4106.so: the commands each device received, in order, the bytes
// that landed in its flash and file store, and the events the job wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <fstream>
#include <functional>
#include <regex>

#include "corvane/flash_uart.h"
#include "image/upex.h"
#include "runtime/protocol.h"
#include "support/fixture_board.h"
#include "support/image_variants.h"
#include "support/sim_process.h"
#include "support/tar_tools.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Events of one bus, in the order they were written.
struct event_log {
    data_notifyer bus;
    std::mutex mutex;
    std::vector<json> updates;
    // Called with each update on the job's thread, before the job goes on.
    std::function<void(const json&)> on_update;
    event_log() {
        bus.register_writer(event_type::start_bron_update, [this](notify_event& e) {
            {
                std::lock_guard lock(mutex);
                updates.push_back(e.second);
            }
            if (on_update) on_update(e.second);
        });
    }
    std::vector<json> snapshot() {
        std::lock_guard lock(mutex);
        return updates;
    }
    json final_report() {
        for (const json& update : snapshot())
            if (update.value("is_finish", false)) return update;
        return nullptr;
    }
};

// A factory store of its own, with the checks asked for, in a folder of its
// own under the test's home folder: like a station's, its burn records are
// its own, so each store may start its address base at 0.
std::unique_ptr<config_json_file> factory_store(const fs::path& home, const std::string& name, bool rf, bool gyro) {
    const fs::path folder = home / fs::path(name).stem();
    fs::create_directories(folder);
    auto store = std::make_unique<config_json_file>(folder / name, fac_config_defaults());
    store->set_values(json{{"rf_check", rf}, {"gyroscope_check", gyro}, {"firmware_bt_addr", "AA:BB:CC:00:10:00"},
                           {"firmware_bt_incr", 0}});
    return store;
}

// The device log lines' commands, in order ("chip_erase", "flash_write addr=0x2000 len=0x714", ...).
std::vector<std::string> commands(const fs::path& sim_dir, int slot) {
    std::vector<std::string> out;
    static const std::regex line(R"(cmd=(\w+) len=(0x[0-9a-f]+) result=(\w+)(?: .*?addr=(0x[0-9a-f]+))?)");
    for (const auto& text : testing::fixture_log(sim_dir, slot)) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        std::string entry = m[1].str();
        if (entry == "flash_write") entry += " addr=" + m[4].str() + " len=" + m[2].str();
        out.push_back(entry);
    }
    return out;
}

std::size_t position(const std::vector<std::string>& list, const std::string& wanted) {
    auto it = std::find_if(list.begin(), list.end(), [&](const std::string& e) { return e.starts_with(wanted); });
    return static_cast<std::size_t>(it - list.begin());
}

bool contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class uart_job : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new testing::sim_process("--fixture 12 --fixture-chip tz4101");
        image_ = new fs::path(sim_->make_image("uart.up", "--chip tz4101 --flash-kb 64 --seed 5"));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete sim_;
    }

    // A powered, synchronised device of `slot` and its job.
    std::unique_ptr<flash_uart> powered_job(int slot, config_json_file& store) {
        testing::fixture_board board(sim_->dir());
        auto job = std::make_unique<flash_uart>(events.bus, store, slot, testing::fixture_port(sim_->dir(), slot),
                                                image_->string());
        EXPECT_TRUE(board.power_on(slot));
        EXPECT_TRUE(job->sync_boot());
        return job;
    }

    static testing::sim_process* sim_;
    static fs::path* image_;
    event_log events;
};
testing::sim_process* uart_job::sim_ = nullptr;
fs::path* uart_job::image_ = nullptr;

TEST_F(uart_job, ImageWrittenFromTheLastPieceDownAfterOneEraseAndVerified) {
    auto store = factory_store(sim_->home(), "pieces.json", false, false);
    auto job = powered_job(0, *store);
    ASSERT_EQ(job->chip_name(), "tz4101");
    ASSERT_TRUE(job->_download_prepare(uart_bit_rate(store->get_all())));
    std::vector<std::uint8_t> image(10000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(job->_download_only(burn_image(image)));

    const auto sent = commands(sim_->dir(), 0);
    const auto erase = position(sent, "chip_erase");
    ASSERT_LT(erase, sent.size());
    // After the erase (and its status questions): the pieces and the sum.
    std::vector<std::string> writes;
    std::copy_if(sent.begin() + static_cast<std::ptrdiff_t>(erase) + 1, sent.end(), std::back_inserter(writes),
                 [](const std::string& c) { return c != "flash_status"; });
    // 1808 bytes (+ 4 address bytes) at 0x2000, then 0x1000 and 0x0, then the sum.
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& c) { return c == "chip_erase"; }), 1);
    EXPECT_EQ(writes[0], "flash_write addr=0x2000 len=0x714");
    EXPECT_EQ(writes[1], "flash_write addr=0x1000 len=0x1004");
    EXPECT_EQ(writes[2], "flash_write addr=0x0 len=0x1004");
    EXPECT_EQ(writes[3], "checksum");
    const auto flash = testing::fixture_flash(sim_->dir(), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[image.size()], 0xFF);
}

TEST_F(uart_job, AWholeBurnRunsItsStepsInOrder) {
    auto store = factory_store(sim_->home(), "order.json", true, true);
    auto job = powered_job(1, *store);
    job->download_only(image_->string());
    const json report = events.final_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["error_code"], 0);
    EXPECT_EQ(report["is_success"], true);
    EXPECT_EQ(report["prepare"], true);
    EXPECT_EQ(report["rf_result"], true);
    EXPECT_EQ(report["gyroscope_result"], true);
    EXPECT_EQ(report["bt_addr_with_colon"], "AA:BB:CC:00:10:00");

    // Events: preparation, RF, gyroscope, then the write's progress up to 100.
    std::vector<std::string> steps;
    for (const json& update : events.snapshot()) {
        for (const char* key : {"prepare", "rf_result", "gyroscope_result"})
            if (update.contains(key) && !update.value("is_finish", false))
                steps.push_back(std::string(key) + "=" + update[key].dump());
        if (update.contains("percent") && (steps.empty() || steps.back() != "percent")) steps.push_back("percent");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"prepare=\"Doing\"", "prepare=true", "rf_result=\"Doing\"",
                                               "rf_result=true", "gyroscope_result=\"Doing\"", "gyroscope_result=true",
                                               "percent"}));
    int last_percent = 0;
    for (const json& update : events.snapshot())
        if (update.contains("percent")) {
            EXPECT_GT(update["percent"].get<int>(), last_percent);
            last_percent = update["percent"];
        }
    EXPECT_EQ(last_percent, 100);

    // The device: loader, rate switch, RF, gyroscope, one erase, writes, sum.
    const auto sent = commands(sim_->dir(), 1);
    const std::vector<std::string> order{"run", "set_baud", "rf_start", "gyro_read", "chip_erase", "flash_write",
                                         "checksum"};
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(position(sent, order[i - 1]), position(sent, order[i])) << order[i - 1] << " before " << order[i];

    // The flash holds the image with this device's identity and offsets.
    const auto flash = testing::fixture_flash(sim_->dir(), 1);
    const std::string id = report["device_id"];
    EXPECT_TRUE(contains(flash, std::vector<std::uint8_t>(id.begin(), id.end())));
    EXPECT_TRUE(contains(flash, {0x00, 0x10, 0x00, 0xCC, 0xBB, 0xAA}));
    std::vector<std::uint8_t> gyro;
    for (const char* axis : {"gyro_x", "gyro_y", "gyro_z"}) {
        const auto value = static_cast<std::uint16_t>(report["gyroscope_data"][axis].get<int>());
        gyro.push_back(static_cast<std::uint8_t>(value));
        gyro.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    EXPECT_NE(report["gyroscope_data"], make_item()["gyroscope_data"]);
    EXPECT_TRUE(contains(flash, gyro));
    EXPECT_EQ(store->read({"firmware_bt_incr"}), "1");
}

// Each fault ends the burn with its code; the flash is erased only once the
// checks before it passed.
struct fault_case {
    int slot;  // a slot of its own: a vanished port stays gone
    const char* fault;
    int code;
    bool erased;
};

class uart_job_faults : public uart_job, public ::testing::WithParamInterface<fault_case> {};

TEST_P(uart_job_faults, EndWithTheirCode) {
    const fault_case& c = GetParam();
    const int slot = c.slot;
    auto store = factory_store(sim_->home(), std::string("fault-") + c.fault + ".json", true, true);
    auto job = powered_job(slot, *store);
    sim_->run(std::string("fixture-fault ") + std::to_string(slot) + ":" + c.fault);
    job->download_only(image_->string());
    const json report = events.final_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["error_code"], c.code);
    EXPECT_EQ(report["is_success"], false);
    const auto sent = commands(sim_->dir(), slot);
    EXPECT_EQ(position(sent, "chip_erase") < sent.size(), c.erased);
}

INSTANTIATE_TEST_SUITE_P(
    all, uart_job_faults,
    ::testing::Values(fault_case{6, "rf-fail", error_code::rf_result_failed, false},
                      fault_case{7, "rf-busy", error_code::rf_busy_timeout, false},
                      fault_case{8, "gyro-fail", error_code::gyroscope_failed, false},
                      // A piece that did not program is reported in the answer
                      // to the piece after it, which the next write takes.
                      fault_case{9, "write-fail", error_code::flash_write_failed, true},
                      fault_case{10, "bad-checksum", error_code::verify_failed, true},
                      // 14 commands before the first write: gone after six pieces.
                      fault_case{11, "vanish=20", error_code::flash_write_failed, true}),
    [](const auto& test) {
        std::string name = test.param.fault;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST_F(uart_job, APackageWithoutItsImageIsRefusedBeforeTheFlash) {
    auto store = factory_store(sim_->home(), "norestore.json", false, false);
    auto job = powered_job(3, *store);
    auto package = write_pax_tar({tar_member{"res/a.bin", bytes(100, 1)}});
    ASSERT_TRUE(package);
    const fs::path path = sim_->home() / "norestore.upex";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(package->data()), static_cast<std::streamsize>(package->size()));
    }
    job->download_only(path.string());
    const json report = events.final_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["error_code"], error_code::invalid_up_file);
    const auto sent = commands(sim_->dir(), 3);
    EXPECT_EQ(position(sent, "chip_erase"), sent.size());
}

// An image that cannot be burned whole, or cannot carry the device's identity,
// is refused before the device is touched and before an address is spent.
TEST_F(uart_job, ImagesThatCannotBeBurnedAreRefusedBeforeTheDeviceAndTheCounter) {
    const bytes good = testing::read_file(*image_);
    const std::uint32_t code = testing::partition_address(good, "CODE");
    const struct {
        const char* what;
        bytes image;
        int code;
    } cases[] = {
        {"truncated", testing::truncated_copy(good), error_code::invalid_up_file},
        {"PSM area over the program", testing::with_psm_entry(good, code + 0x1000, 0x2000), error_code::invalid_up_file},
        {"no PSM area", testing::without_psm_area(good), error_code::identity_failed},
        {"PSM area too small for the identity", testing::with_psm_entry(good, testing::partition_address(good, "PSMP"), 0x100),
         error_code::identity_failed},
    };
    auto store = factory_store(sim_->home(), "refused.json", true, true);
    auto job = powered_job(2, *store);
    const std::size_t commands_before = commands(sim_->dir(), 2).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = sim_->home() / "refused.up";
        testing::write_bytes(path, c.image);
        {
            std::lock_guard lock(events.mutex);
            events.updates.clear();
        }
        job->download_only(path.string());
        const json report = events.final_report();
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report["error_code"], c.code);
        EXPECT_EQ(report["bt_addr_incr"], "");
        EXPECT_EQ(commands(sim_->dir(), 2).size(), commands_before);
        EXPECT_EQ(store->read({"firmware_bt_incr"}), 0);
    }
}

TEST_F(uart_job, ReinitClearsResultsAndKeepsTheIdentity) {
    auto store = factory_store(sim_->home(), "reinit.json", true, false);
    testing::fixture_board board(sim_->dir());
    auto job = powered_job(4, *store);
    job->download_only(image_->string());
    ASSERT_EQ(events.final_report()["error_code"], 0);
    ASSERT_TRUE(job->given_identity());
    const std::string address = job->given_identity()->with_colon;
    ASSERT_EQ(job->results().rf_result, check_state::passed);
    ASSERT_NE(job->results().dcxo_trim, 0);
    job->reinit();
    EXPECT_EQ(job->results().rf_result, check_state::not_run);
    EXPECT_EQ(job->results().prepare_result, check_state::not_run);
    EXPECT_EQ(job->results().dcxo_trim, 0);
    // A fresh boot of the device and a second burn: the same address, no new one.
    ASSERT_TRUE(board.power_off(4));
    ASSERT_TRUE(board.power_on(4));
    ASSERT_TRUE(job->sync_boot());
    job->download_only(image_->string());
    EXPECT_EQ(job->error_code(), 0);
    ASSERT_TRUE(job->given_identity());
    EXPECT_EQ(job->given_identity()->with_colon, address);
    EXPECT_EQ(store->read({"firmware_bt_incr"}), "1");
}

// A burn uses the settings taken as it started: those changed once it runs
// (here as it reports its first step) change nothing of it. The checks stay
// those the job was made with.
TEST_F(uart_job, SettingsChangedWhileABurnRunsDoNotChangeIt) {
    auto store = factory_store(sim_->home(), "changed.json", true, false);
    store->set_values(json{{"bron_uart_bitrate", 921600}});
    auto job = powered_job(5, *store);
    const job_parameters parameters = job_parameters_of(store->get_all());
    std::once_flag change;
    events.on_update = [&](const json&) {
        std::call_once(change, [&] {
            store->set_values(json{{"bron_uart_bitrate", 230400}, {"rf_check", false}, {"gyroscope_check", true}});
        });
    };
    job->download_only(image_->string(), parameters);
    events.on_update = nullptr;
    const json report = events.final_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["error_code"], 0);
    EXPECT_EQ(report["rf_result"], true);
    EXPECT_EQ(report["gyroscope_result"], "");
    const auto log = testing::fixture_log(sim_->dir(), 5);
    const auto switched = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("cmd=set_baud") != std::string::npos;
    });
    ASSERT_NE(switched, log.end());
    EXPECT_NE(switched->find("rate=921600"), std::string::npos) << *switched;
}

// A job that outlives main (held by a static, as the factory benchmark's rig
// holds its manager) closes its connection at exit: the library's state is
// still there then (it was freed twice, "double free or corruption").
TEST(uart_job_at_exit, AJobDestroyedAtExitClosesItsConnectionSafely) {
    static data_notifyer bus;
    static config_json_file store;
    static std::unique_ptr<flash_uart> kept;
    kept = std::make_unique<flash_uart>(bus, store, 30, "/nonexistent/port", "/nonexistent/image.up");
    EXPECT_EQ(kept->index(), 30);
}

TEST(uart_job_4106, PackageGoesToTheFileStoreAndTheGyroscopeReadsZero) {
    testing::sim_process sim("--fixture 1 --fixture-chip tz4106");
    const fs::path member = sim.home() / "face.bin";
    {
        std::ofstream out(member, std::ios::binary);
        out << std::string(5000, 'f');
    }
    const fs::path package = sim.home() / "a.upex";
    sim.make_image("b.up", "--chip tz4106 --flash-kb 64 --package " + package.string() + " --member " + member.string());
    event_log events;
    auto store = factory_store(sim.home(), "4106.json", false, true);
    testing::fixture_board board(sim.dir());
    flash_uart job(events.bus, *store, 0, testing::fixture_port(sim.dir(), 0), package.string());
    EXPECT_EQ(job.chip_name(), "tz4106");
    ASSERT_TRUE(board.power_on(0));
    ASSERT_TRUE(job.sync_boot());
    job.download_only(package.string());
    const json report = events.final_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["error_code"], 0);
    EXPECT_EQ(report["gyroscope_result"], true);
    EXPECT_EQ(report["gyroscope_data"], make_item()["gyroscope_data"]);
    // The image half reaches 50, the file store the rest.
    std::vector<int> percents;
    for (const json& update : events.snapshot())
        if (update.contains("percent")) percents.push_back(update["percent"]);
    ASSERT_FALSE(percents.empty());
    EXPECT_NE(std::find(percents.begin(), percents.end(), 50), percents.end());
    EXPECT_NE(std::find(percents.begin(), percents.end(), 51), percents.end());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(testing::read_file(sim.dir() / "uart/0.files/face.bin").size(), 5000u);
    const auto sent = commands(sim.dir(), 0);
    EXPECT_EQ(position(sent, "gyro_read"), sent.size());  // COM_4106 never asks
}

// Packages as GNU tar, bsdtar and Python pack a folder ("./restore.up", the
// member "./") burn like the project's own: the image, and every other file
// under its own name in the file store.
TEST(uart_job_4106, PackagesOfTheUsualTarToolsBurnLikeOurOwn) {
    testing::sim_process sim("--fixture 1 --fixture-chip tz4106");
    const fs::path folder = sim.home() / "packed";
    fs::create_directories(folder / "dial");
    sim.make_image("packed/restore.up", "--chip tz4106 --flash-kb 64");
    testing::fixture_board board(sim.dir());
    for (const auto& tool : testing::common_tar_tools()) {
        SCOPED_TRACE(tool.name);
        {
            std::ofstream out(folder / "dial" / "fixed_a.dial", std::ios::binary | std::ios::trunc);
            out << "made by " << tool.name;
        }
        const fs::path package = sim.home() / (std::string(tool.name) + ".upex");
        ASSERT_EQ(testing::pack_with(tool, folder, package), 0);
        event_log events;
        auto store = factory_store(sim.home(), std::string(tool.name) + ".json", false, false);
        flash_uart job(events.bus, *store, 0, testing::fixture_port(sim.dir(), 0), package.string());
        ASSERT_TRUE(board.power_off(0));
        ASSERT_TRUE(board.power_on(0));
        ASSERT_TRUE(job.sync_boot());
        job.download_only(package.string());
        const json report = events.final_report();
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report["error_code"], 0) << report.dump();
        const auto stored = testing::read_file(sim.dir() / "uart/0.files/dial/fixed_a.dial");
        EXPECT_EQ(std::string(stored.begin(), stored.end()), "made by " + std::string(tool.name));
    }
    // Nothing reached the file store under the packing program's spelling.
    for (const auto& entry : fs::recursive_directory_iterator(sim.dir() / "uart/0.files")) {
        const std::string name = entry.path().lexically_relative(sim.dir() / "uart/0.files").generic_string();
        EXPECT_TRUE(name == "dial" || name == "dial/fixed_a.dial") << name;
    }
}

}  // namespace
}  // namespace corvane
