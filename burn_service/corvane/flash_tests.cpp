// The burn job base: identity allocation, device id, new PSM variables, file
// storage download and final report.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "corvane/flash.h"
#include "corvane/identity_allocation.h"
#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/protocol.h"
#include "scratch_folder.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using corvane::testing::scratch_folder;

// Works on a copy: a key in changes replaces the whole value under that key or is added, and keys
// not named keep their base value. Nested objects are replaced, not merged.
json table_with(const json& base, json changes) {
    json table = base;
    for (auto it = changes.begin(); it != changes.end(); ++it) table[it.key()] = it.value();
    return table;
}

// Keeps the payload of each start_bron_update event in the order sent. The writer captures this,
// so the object must stay at its address as long as the bus can call it.
struct recorded_bus {
    data_notifyer bus;
    std::vector<json> events;
    recorded_bus() {
        bus.register_writer(event_type::start_bron_update,
                            [this](notify_event& e) { events.push_back(e.second); });
    }
};

// A job whose file operations fail at a chosen step.
class scripted_job : public flash {
public:
    using flash::flash;
    bool partition_ok = true, open_ok = true, write_ok = true, close_ok = true;
    std::vector<std::string> opened;
    partition_result set_partiton(int first, int second) override {
        EXPECT_EQ(first, 90);
        EXPECT_EQ(second, 10);
        return {partition_ok, 0};
    }
    bool fopen(const bytes& path) override {
        opened.emplace_back(path.begin(), path.end());
        return open_ok;
    }
    bool fwrite(const bytes&) override { return write_ok; }
    bool fclose() override { return close_ok; }
    using flash::measured;
    using flash::report;
    using flash::set_error_code;
};

}  // namespace

TEST(FlashIdentity, AllocationAdvancesTheSavedCounter) {
    const scratch_folder dir("flash-alloc");
    struct Case {
        json counter;
        const char* address;
        bytes reversed;
        const char* next;
    } cases[] = {
        {0, "AA:AA:AA:AA:A1:23", {0x23, 0xA1, 0xAA, 0xAA, 0xAA, 0xAA}, "1"},
        {"221", "AA:AA:AA:AA:A2:00", {0x00, 0xA2, 0xAA, 0xAA, 0xAA, 0xAA}, "222"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "dev_config.json");
        config_json_file config(dir / "dev_config.json",
                                table_with(dev_config_defaults(),
                                           {{"firmware_bt_addr", "AA:AA:AA:AA:A1:23"},
                                            {"firmware_bt_incr", c.counter}}));
        auto allocation = identity_allocator(config).allocate("d").allocation;
        ASSERT_TRUE(allocation);
        EXPECT_EQ(allocation->with_colon, c.address);
        EXPECT_EQ(allocation->reversed, c.reversed);
        EXPECT_EQ(allocation->counter, c.next);
        std::ifstream in(dir / "dev_config.json");
        EXPECT_EQ(json::parse(in)["firmware_bt_incr"], json(c.next));
    }
}

TEST(FlashIdentity, UnallocatableAddressesLeaveTheCounter) {
    const scratch_folder dir("flash-bad");
    for (const char* base : {"NOT-HEX", "FF:FF:FF:FF:FF:FF"}) {
        config_json_file config(dir / "dev_config.json",
                                table_with(dev_config_defaults(),
                                           {{"firmware_bt_addr", base}, {"firmware_bt_incr", 1}}));
        data_notifyer bus;
        flash job(bus, config);
        EXPECT_FALSE(job._prepare_new_add_kvs());
        EXPECT_TRUE(job.new_variables().empty());
        EXPECT_EQ(config.read({"firmware_bt_incr"}), 1);
    }
}

TEST(FlashIdentity, NewVariablesAreMadeOncePerJob) {
    const scratch_folder dir("flash-kvs");
    config_json_file config(dir / "dev_config.json",
                            table_with(dev_config_defaults(),
                                       {{"firmware_bt_addr", "AA:AA:AA:AA:A1:23"}}));
    data_notifyer bus;
    scripted_job job(bus, config);
    job.measured().freq_drift = 70000;
    job.measured().gyro_result = check_state::passed;
    job.measured().gyro_data = bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(job._prepare_new_add_kvs());
    auto first = job.new_variables();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(std::string(first[0].first.begin(), first[0].first.end()), "bt_addr");
    EXPECT_EQ(first[2].second, (bytes{0xFF, 0xFF}));  // clamped to 65535
    EXPECT_EQ(first[3].second, (bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(first[4].second, (bytes{7, 8, 9, 10, 11, 12}));
    // A re-burn of the same job keeps identity and calibration; the counter stays.
    job.measured().freq_drift = 5;
    ASSERT_TRUE(job._prepare_new_add_kvs());
    EXPECT_EQ(job.new_variables(), first);
    EXPECT_EQ(read_counter(config.read({"firmware_bt_incr"})), 1);
}

TEST(FlashIdentity, EightThreadsGetDistinctConsecutiveAddresses) {
    const scratch_folder dir("flash-threads");
    config_json_file config(dir / "dev_config.json",
                            table_with(dev_config_defaults(),
                                       {{"firmware_bt_addr", "00:00:00:00:00:00"}}));
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            identity_allocator allocator(config);
            for (int i = 0; i < 1000; ++i) got[t].push_back(allocator.allocate("d").allocation->plain);
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& list : got) all.insert(list.begin(), list.end());
    ASSERT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.begin(), "000000000000");
    EXPECT_EQ(*all.rbegin(), "000000001F3F");  // 7999
    std::ifstream in(dir / "dev_config.json");
    EXPECT_EQ(json::parse(in)["firmware_bt_incr"], "8000");
}

TEST(FlashIdentity, KillDuringSavesNeverLeavesAnUnreadableFile) {
    const scratch_folder dir("flash-kill");
    auto file = dir / "dev_config.json";
    { config_json_file created(file, dev_config_defaults()); }
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            config_json_file config(file, dev_config_defaults());
            identity_allocator allocator(config);
            for (;;) allocator.allocate("d");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::ifstream in(file);
        json stored = json::parse(in, nullptr, false);
        ASSERT_FALSE(stored.is_discarded()) << "round " << round;
        EXPECT_TRUE(read_counter(stored["firmware_bt_incr"]).has_value());
    }
}

// An up file whose flash holds a PSM area of `length` bytes at 0x2000 (its
// table's only entry), erased or holding `variables`.
namespace {
bytes up_with_psm_area(std::uint32_t length, const std::vector<psm_variable>& variables = {}) {
    bytes flash(std::max<std::size_t>(0x3000, 0x2000 + length), 0x5A);
    std::copy_n("QZWD", 4, flash.begin());
    flash[32] = 0x00;  // table address 0x001000, 24-bit little-endian
    flash[33] = 0x10;
    flash[34] = 0x00;
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1000 + partition_table_size, 0);
    flash[0x1000] = 1;  // one entry
    partition_entry psm;
    std::copy_n("PSMP", 4, psm.tag.begin());
    psm.address = 0x2000;
    psm.length = length;
    const auto encoded = encode_partition_entry(psm);
    std::copy(encoded.begin(), encoded.end(), flash.begin() + 0x1000 + 16);
    const auto area_begin = flash.begin() + 0x2000;
    std::fill(area_begin, area_begin + length, 0xFF);
    if (!variables.empty()) {
        auto bridge = psm_dll::create(0, {}, bytes(area_begin, area_begin + length));
        EXPECT_TRUE(bridge && bridge->set_vars(variables));
        const auto area = bridge ? bridge->get_psm_buff() : std::nullopt;
        EXPECT_TRUE(area && area->size() == length);
        if (area && area->size() == length) std::copy(area->begin(), area->end(), area_begin);
    }
    bytes up(up_header_size, 0);
    up.insert(up.end(), flash.begin(), flash.end());
    return up;
}
}  // namespace

// A table whose PSMP entry is zero bytes long: the area exists but holds
// nothing, so there is nothing to merge and the image is burned as it is.
TEST(FlashPreparation, AnEmptyPsmAreaLeavesTheImageUnchanged) {
    const bytes up = up_with_psm_area(0);
    const bytes flash(up.begin() + up_header_size, up.end());

    const scratch_folder dir("flash-empty-psm");
    config_json_file config(dir / "dev_config.json", dev_config_defaults());
    recorded_bus rec;
    scripted_job job(rec.bus, config, 0);
    const auto prepared = job.acquire_up_file_content_by_engineer_device(up, false);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->to_bytes(), flash);
    EXPECT_FALSE(job.acquire_up_file_content_by_factory_index(up));
}

TEST(FlashStorage, DownloadProgressAndFailureCodes) {
    const scratch_folder dir("flash-nand");
    config_json_file config(dir / "dev_config.json", dev_config_defaults());
    std::vector<tar_member> one_file = {{"music/a.mp3", bytes{1, 2, 3}}};
    {
        recorded_bus rec;
        scripted_job job(rec.bus, config, 3);
        EXPECT_TRUE(job._download_nand(one_file));
        ASSERT_EQ(rec.events.size(), 3u);
        EXPECT_EQ(rec.events[0], (json{{"index", 3}, {"percent", 51}}));
        EXPECT_EQ(rec.events[1],
                  (json{{"index", 3}, {"error_message", "download: music/a.mp3"}, {"percent", 100}}));
        EXPECT_EQ(rec.events[2], (json{{"index", 3}, {"percent", 100}}));
        EXPECT_EQ(job.opened, std::vector<std::string>{"0:/music/a.mp3"});
    }
    struct Case {
        const char* step;
        int code;
        size_t events;
    } cases[] = {{"partition", 1111, 0}, {"open", 1112, 2}, {"write", 1113, 2}, {"close", 1114, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        recorded_bus rec;
        scripted_job job(rec.bus, config, 0);
        std::string step = c.step;
        job.partition_ok = step != "partition";
        job.open_ok = step != "open";
        job.write_ok = step != "write";
        job.close_ok = step != "close";
        EXPECT_FALSE(job._download_nand(one_file));
        EXPECT_EQ(job.error_code(), c.code);
        EXPECT_EQ(rec.events.size(), c.events);
        if (step == "partition") {
            EXPECT_TRUE(job.opened.empty());
        }
    }
}

TEST(FlashStorage, PercentagesCarryFractionsAcrossFiles) {
    const scratch_folder dir("flash-nand3");
    config_json_file config(dir / "dev_config.json", dev_config_defaults());
    recorded_bus rec;
    scripted_job job(rec.bus, config, 0);
    std::vector<tar_member> files = {{"a", {}}, {"b", {}}, {"c", {}}};
    EXPECT_TRUE(job._download_nand(files));
    std::vector<int> percents;
    for (const auto& e : rec.events) percents.push_back(e["percent"]);
    EXPECT_EQ(percents, (std::vector<int>{51, 67, 84, 100, 100}));
}

TEST(FlashReport, FinalReportCarriesTheJobResults) {
    const scratch_folder dir("flash-report");
    config_json_file config(dir / "dev_config.json",
                            table_with(dev_config_defaults(), {{"firmware_bt_addr", "AA:AA:AA:AA:AA:AA"},
                                                               {"firmware_bt_incr", 4}}));
    const bytes up = up_with_psm_area(0x2000, {{{'b', 't', '_', 'n', 'a', 'm', 'e'}, {'b', 'u', 'd', 's'}}});
    {
        // Before it gave an identity, the job reports none.
        recorded_bus rec;
        scripted_job job(rec.bus, config, 1);
        job._report();
        ASSERT_EQ(rec.events.size(), 1u);
        const json& e = rec.events[0];
        EXPECT_EQ(e["is_success"], true);
        EXPECT_EQ(e["bt_addr_with_colon"], "00:00:00:00:00:00");
        EXPECT_EQ(e["bt_addr_incr"], "");
        EXPECT_EQ(e["device_id"], "");
        EXPECT_EQ(e["bt_name"], "");
    }
    recorded_bus rec;
    scripted_job job(rec.bus, config, 2);
    ASSERT_TRUE(job._prepare_new_add_kvs());
    ASSERT_TRUE(job.acquire_up_file_content_by_factory_index(up));
    job.set_error_code(1008);
    job._report();
    ASSERT_EQ(rec.events.size(), 1u);
    const json& e = rec.events[0];
    EXPECT_EQ(e["index"], 2);
    EXPECT_EQ(e["is_finish"], true);
    EXPECT_EQ(e["is_success"], false);
    EXPECT_EQ(e["error_code"], 1008);
    EXPECT_EQ(e["error_message"], "");
    EXPECT_EQ(e["bt_addr_with_colon"], "AA:AA:AA:AA:AA:AE");
    EXPECT_EQ(e["bt_addr_incr"], "5");
    ASSERT_TRUE(job.given_identity());
    EXPECT_EQ(e["device_id"], job.given_identity()->device_id);
    EXPECT_EQ(e["bt_name"], "buds");
    EXPECT_EQ(e["gyroscope_data"].size(), 6u);
}
