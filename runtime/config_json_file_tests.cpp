#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/config_json_file.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// The folder name joins the process id and the test name, so tests running in parallel processes
// do not share files.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("corvane-config-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "dev_config.json";
    }
    void TearDown() override {
        // One test takes write permission away from the folder, and remove_all cannot delete
        // entries from such a folder, so the owner's rights come back first.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a store opens it. Opening also truncates what an earlier store saved.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string file_text() {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir, path;
};

// Copies the default table and adds or replaces one top-level key. Passed as a store's defaults,
// it makes that key known to the store.
json stored_with(const std::string& key, const json& value) {
    json table = dev_config_defaults();
    table[key] = value;
    return table;
}

}  // namespace

TEST_F(ConfigStore, LoadRule) {
    json same = dev_config_defaults();
    // The default is 8, so reading back 4 shows that the file was taken and reading 8 shows that
    // the defaults were.
    same["bron_slot"]["current"] = 4;
    json other_version = same;
    other_version["cfg_version"] = "1.1.0";
    json extra_key = same;
    extra_key["extra"] = 1;
    json missing_key = same;
    missing_key.erase("restore_factory");
    json reordered = json::object();
    // Inserting from last to first reverses the member order, because this json type keeps
    // insertion order. The load rule must compare keys as a set, not as a sequence.
    for (auto it = same.rbegin(); it != same.rend(); ++it) reordered[it.key()] = it.value();

    struct Case {
        const char* name;
        std::string text;
        bool file_used;
    } cases[] = {
        {"same keys and version", same.dump(), true},
        {"same keys in another order", reordered.dump(), true},
        {"other version", other_version.dump(), false},
        {"extra key", extra_key.dump(), false},
        {"missing key", missing_key.dump(), false},
        {"unparsable", "{\"cfg_version\": ", false},
        {"not an object", "[1, 2]", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        config_json_file store(path, dev_config_defaults());
        // The text is parsed only when the file should be used; parsing the cut-off or empty text
        // here would throw.
        json expected = c.file_used ? json::parse(c.text) : dev_config_defaults();
        EXPECT_EQ(store.get_all(), expected);
        EXPECT_EQ(store.read({"bron_slot", "current"}), c.file_used ? 4 : 8);
        // The file always exists after start and holds what is in force.
        EXPECT_EQ(json::parse(file_text()), expected);
    }
}

TEST_F(ConfigStore, MissingOrUnreadableFileUsesDefaults) {
    {
        config_json_file store(path, dev_config_defaults());
        EXPECT_EQ(store.get_all(), dev_config_defaults());
    }
    // The path did not exist before, so the constructor's own save must have created the file.
    EXPECT_TRUE(fs::exists(path));
    // Root can open a file whatever its mode bits say, so the unreadable case cannot be produced
    // there.
    if (::geteuid() != 0) {
        fs::permissions(path, fs::perms::none);
        config_json_file store(path, dev_config_defaults());
        EXPECT_EQ(store.get_all(), dev_config_defaults());
    }
}

TEST_F(ConfigStore, ReadAndModifyPaths) {
    config_json_file store(path, dev_config_defaults());
    // "current" holds a number, and a step below it gives null instead of an exception. An empty
    // path, further down, gives the whole map.
    EXPECT_TRUE(store.read({"bron_slot", "current", "more"}).is_null());
    EXPECT_TRUE(store.read({"no_such_key"}).is_null());
    EXPECT_EQ(store.read({}), dev_config_defaults());

    // firmware_bt_incr is a plain number without a "current" member, so this path leads nowhere
    // and the value stays 0. With the right path, modify returns the last key as its sign of
    // success.
    EXPECT_TRUE(store.modify(5, {"firmware_bt_incr", "current"}).is_null());
    EXPECT_EQ(store.read({"firmware_bt_incr"}), 0);
    EXPECT_EQ(store.modify(5, {"firmware_bt_incr"}), "firmware_bt_incr");
    EXPECT_EQ(store.read({"firmware_bt_incr"}), 5);
    EXPECT_TRUE(store.modify(1, {"no_such_key"}).is_null());
    // Naming the vector type selects the vector overload; braced key lists select the
    // initializer_list one.
    EXPECT_TRUE(store.modify(1, std::vector<std::string>{}).is_null());
    // modify does not save.
    EXPECT_EQ(json::parse(file_text())["firmware_bt_incr"], 0);
    EXPECT_TRUE(store.save());
    EXPECT_EQ(json::parse(file_text())["firmware_bt_incr"], 5);
}

TEST_F(ConfigStore, SetValuesPrefersCurrentAndKeepsTypes) {
    config_json_file store(path, stored_with("nothing", nullptr));
    // One member for each outcome: bron_slot has a "current" to set, customer_code is set
    // directly, the bitrate sent as text stays text, and the unknown key and the null-valued key
    // are both ignored because modify needs an existing, non-null value.
    store.set_values(json{{"bron_slot", 4},
                          {"customer_code", "ACME"},
                          {"bron_uart_bitrate", "921600"},
                          {"unknown_key", 1},
                          {"nothing", 3}});
    EXPECT_EQ(store.read({"bron_slot", "current"}), 4);
    EXPECT_EQ(store.read({"customer_code"}), "ACME");
    EXPECT_EQ(store.read({"bron_uart_bitrate", "current"}), "921600");
    EXPECT_TRUE(store.read({"unknown_key"}).is_null());
    EXPECT_TRUE(store.read({"nothing"}).is_null());
    // No save call is made here: set_values writes the file itself.
    EXPECT_EQ(json::parse(file_text())["customer_code"], "ACME");
}

// Two stores over one file stand for two processes: their locks on the lock
// file exclude each other as two processes' do. A reset that starts while an
// allocation holds the lock waits for it, and keeps the counter it saved.
TEST_F(ConfigStore, RestoringDefaultsWaitsForAnAllocationAndKeepsItsCounter) {
    config_json_file burning(path, dev_config_defaults());
    config_json_file resetting(path, dev_config_defaults());
    ASSERT_TRUE(burning.modify_and_save("customer code", {"customer_code"}));
    const json base = burning.read({"firmware_bt_addr"});

    std::thread reset;
    std::atomic<bool> reset_done{false};
    bool reset_ok = false;
    json saved;
    {
        auto allocation = burning.lock();
        ASSERT_TRUE(allocation.across_processes());
        reset = std::thread([&] {
            std::string why;
            reset_ok = restore_defaults(resetting, dev_config_defaults(),
                                        {"firmware_bt_addr", "firmware_bt_incr"}, &why, &saved);
            reset_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(reset_done.load());  // waits for the allocation
        ASSERT_TRUE(burning.modify_and_save("7", {"firmware_bt_incr"}));
    }
    reset.join();
    ASSERT_TRUE(reset_ok);
    const json stored = json::parse(file_text());
    EXPECT_EQ(stored["firmware_bt_incr"], "7");
    EXPECT_EQ(stored["firmware_bt_addr"], base);
    EXPECT_EQ(stored["customer_code"], "DEBUG");
    EXPECT_EQ(saved, stored);  // what the reset tells is what it saved
    // The next allocation continues from there.
    auto next = burning.lock();
    EXPECT_EQ(burning.read({"firmware_bt_incr"}), "7");
    EXPECT_EQ(burning.read({"customer_code"}), "DEBUG");
}

TEST_F(ConfigStore, RestoringDefaultsWithoutKeptKeysAndFailedSaves) {
    config_json_file store(path, dev_config_defaults());
    ASSERT_TRUE(store.modify_and_save("9", {"firmware_bt_incr"}));
    std::string why;
    ASSERT_TRUE(restore_defaults(store, dev_config_defaults(), {}, &why)) << why;
    EXPECT_EQ(json::parse(file_text())["firmware_bt_incr"], 0);
    // A map with other keys is not taken.
    json other = dev_config_defaults();
    other["extra"] = 1;
    EXPECT_FALSE(store.replace_all_and_save(other));
    EXPECT_TRUE(store.read({"extra"}).is_null());

    if (::geteuid() == 0) return;  // root writes into read-only folders
    ASSERT_TRUE(store.modify_and_save("3", {"firmware_bt_incr"}));
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(restore_defaults(store, dev_config_defaults(), {}, &why));
    EXPECT_NE(why, "");
    EXPECT_EQ(store.read({"firmware_bt_incr"}), "3");  // nothing changed
    EXPECT_EQ(json::parse(file_text())["firmware_bt_incr"], "3");
}

TEST_F(ConfigStore, SavedBytesMatchTheFileFormat) {
    json table;
    table["cfg_version"] = "1.0";
    // The emoji is U+1F600, beyond four hex digits, so it is written as a surrogate pair: 0x1F600
    // - 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten bits de00.
    table["name"] = "连接 é 😀";
    table["choice"] = json{{"current", 8}, {"selects", json::array({true, false})}};
    table["empty_list"] = json::array();
    table["empty_map"] = json::object();
    config_json_file store(path, table);
    const char* expected =
        "{\n"
        "    \"cfg_version\": \"1.0\",\n"
        "    \"name\": \"\\u8fde\\u63a5 \\u00e9 \\ud83d\\ude00\",\n"
        "    \"choice\": {\n"
        "        \"current\": 8,\n"
        "        \"selects\": [\n"
        "            true,\n"
        "            false\n"
        "        ]\n"
        "    },\n"
        "    \"empty_list\": [],\n"
        "    \"empty_map\": {}\n"
        "}";
    // Compared as bytes, not as parsed JSON, so indentation, key order, one-line empty containers
    // and the absence of a final newline all count.
    EXPECT_EQ(file_text(), expected);
    config_json_file reread(path, table);
    EXPECT_EQ(reread.read({"name"}), "连接 é 😀");
}

TEST_F(ConfigStore, SaveReplacesTheFileAndNeverWritesIntoIt) {
    // A reader holding the old file (here a hard link to it) must keep seeing the
    // old bytes whole: a save writes a new file and renames it over the old one.
    // Unlike a read-only folder, this holds for root too.
    config_json_file store(path, dev_config_defaults());
    std::string before = file_text();
    fs::path old_link = dir / "held_by_a_reader.json";
    // A hard link is a second name for the same inode, so a save that wrote in place would change
    // what this name shows.
    fs::create_hard_link(path, old_link);
    store.modify(42, {"firmware_bt_incr"});
    ASSERT_TRUE(store.save());
    std::ifstream in(old_link, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              before);
    EXPECT_EQ(json::parse(file_text())["firmware_bt_incr"], 42);
    // equivalent compares device and inode: after the rename, the path names a new file and the
    // link still names the old one.
    EXPECT_FALSE(fs::equivalent(path, old_link));
}

TEST_F(ConfigStore, FailedSaveKeepsWorkingFromMemoryAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    config_json_file store(path, dev_config_defaults());
    std::string before = file_text();
    // Creating or renaming an entry needs write permission on the folder, so the save fails
    // although the old file itself is still writable.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    store.modify(42, {"firmware_bt_incr"});
    EXPECT_FALSE(store.save());
    // A failed save leaves the modified value in force; only modify_and_save puts the old one
    // back.
    EXPECT_EQ(store.read({"firmware_bt_incr"}), 42);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(file_text(), before);
}

TEST_F(ConfigStore, SaveOverAFolderFailsCleanly) {
    // A target that cannot be replaced (a folder): the store keeps its values.
    fs::create_directories(path);
    // The constructor meets the folder too: its load falls back to the defaults and its save fails
    // without throwing.
    config_json_file store(path, dev_config_defaults());
    EXPECT_FALSE(store.save());
    EXPECT_EQ(store.read({"cfg_mode"}), "dev");
    EXPECT_FALSE(fs::exists(dir / "dev_config.json.tmp"));
}

TEST(ConfigDefaults, TablesHoldEveryKeyInOrderWithRandomAddressShape) {
    std::vector<std::string> dev_keys;
    // Both calls return a reference to the one table built per process, so begin and end belong to
    // the same object. Returning a copy would break this loop.
    for (auto it = dev_config_defaults().begin(); it != dev_config_defaults().end(); ++it)
        dev_keys.push_back(it.key());
    EXPECT_EQ(dev_keys, (std::vector<std::string>{
                            "cfg_version", "cfg_mode", "bron_up_file_url", "bron_slot",
                            "bron_threading", "bron_mode", "bron_uart_bitrate", "rf_check",
                            "gyroscope_check", "firmware_bt_addr", "firmware_bt_incr",
                            "customer_code", "product_model", "chip_model", "product_code",
                            "back_fill", "auto_download", "erase_only", "restart_after_burn",
                            "flash_size", "restore_factory"}));
    EXPECT_EQ(fac_config_defaults().size(), 16u);
    std::string dev_addr = dev_config_defaults()["firmware_bt_addr"];
    std::string fac_addr = fac_config_defaults()["firmware_bt_addr"];
    // The first 13 of 17 characters are fixed, which leaves "X:XX", three hex digits, to vary.
    EXPECT_EQ(dev_addr.substr(0, 13), "AA:AA:AA:AA:A");
    ASSERT_EQ(dev_addr.size(), 17u);
    ASSERT_EQ(fac_addr.size(), 17u);
    for (size_t i = 0; i < 17; ++i) {
        // Six two-digit groups put the colons at 2, 5, 8, 11 and 14, the indexes with remainder 2.
        // The length assertion above keeps the indexing in range.
        if (i % 3 == 2) {
            EXPECT_EQ(fac_addr[i], ':');
        } else {
            // isxdigit accepts both cases, so islower rules out a to f. The casts matter because
            // these functions are undefined for negative char values.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fac_addr[i])) &&
                        !std::islower(static_cast<unsigned char>(fac_addr[i])));
        }
    }
    EXPECT_EQ(fac_config_defaults()["rf_check"]["current"], true);
}

TEST(ConfigCounter, ReadsNumbersAndDecimalText) {
    EXPECT_EQ(read_counter(json(221)), 221);
    EXPECT_EQ(read_counter(json("221")), 221);
    // The whole text must be a number: "22x" gives no value rather than 22.
    EXPECT_FALSE(read_counter(json("22x")).has_value());
    EXPECT_FALSE(read_counter(json()).has_value());
}
