// The developer burn service end to end: requests through the in-process
// client, the real engine behind it, simulated devices under it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "burn_service/burns2q.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/blocking_queue.h"
#include "runtime/config_json_file.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two progress slots, so a third device burns without an Item.
void write_two_slot_store(testing::sim_process& sim) {
    json table = dev_config_defaults();
    table["bron_slot"]["current"] = 2;
    table["firmware_bt_addr"] = "AA:AA:AA:AA:A1:23";
    std::ofstream(sim.home() / "dev_config.json") << config_file_text(table);
}

const testing::shared_simulator sim_{"", write_two_slot_store};

// A page: receives the responses it registered for.
class page : public response_listener {
public:
    void SignalWin(const json& response) override { received.put(response); }
    std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
        return received.get_for(timeout);
    }
    // The next response named `name`; others are skipped.
    std::optional<json> next_named(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        // One deadline covers the whole search: each skipped response shortens the remaining wait
        // instead of starting a new one. With 10 s and an unrelated response after 4 s, the next
        // wait is at most 6 s.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            // A response without a "response" field compares as null, so it is skipped like one of
            // another name.
            if (r && (*r)["response"] == name) return r;
        }
        return std::nullopt;
    }
    blocking_queue<json> received;
};

// Responses with names outside this list do not reach page_. A test that waits for a further
// response has to add its name here, or next_named runs into its time-out.
const std::vector<std::string> all_names = {"get_config", "set_config", "com_polling",
                                            "slot_polling", "start_bron", "get_version",
                                            "start_serial", "psm_get", "psm_set", "select_file"};

class burn_service : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<burn_client2q>();
        client_->do_register(&page_, all_names);
    }
    void TearDown() override {
        // The service was given the page's address, so the page is unregistered while it still
        // exists and before the client goes away.
        client_->do_unregister(&page_);
        client_.reset();
    }
    void send(const std::string& name, json payload = json::object()) {
        client_->do_send(json{{"request", name}, {"payload", std::move(payload)}});
    }
    // The first queued response of that name counts as the answer, so an older unread one would be
    // taken instead. On a time-out the failure is recorded and a null value returned, which lets
    // the test run on to its own comparisons.
    json ask(const std::string& name, json payload = json::object()) {
        send(name, std::move(payload));
        auto answer = page_.next_named(name);
        EXPECT_TRUE(answer) << name;
        return answer ? (*answer)["payload"] : json();
    }
    // Plugs devices and waits for their slot_polling attach responses.
    std::vector<std::string> attach(int count, const std::string& args = "--chip tz4101") {
        std::vector<std::string> volumes;
        // All devices are plugged before the first wait; the responses are then counted, not
        // matched to volumes. The returned order is the plug order, which the tests use as the
        // slot order.
        for (int i = 0; i < count; ++i) volumes.push_back(sim_->plug(args));
        for (int i = 0; i < count; ++i) {
            auto r = page_.next_named("slot_polling", 30s);
            EXPECT_TRUE(r && (*r)["payload"]["slot_on"] == true);
        }
        return volumes;
    }
    void detach(const std::vector<std::string>& volumes) {
        for (const auto& v : volumes) sim_->unplug(v);
        // Waiting for one response per volume lets the service notice the departures before the
        // test ends, so they do not spill into the next test's slots.
        for (size_t i = 0; i < volumes.size(); ++i) page_.next_named("slot_polling", 30s);
    }
    // start_bron items until every slot in `slots` reported is_finish.
    std::vector<json> follow(const std::vector<int>& slots) {
        std::vector<json> items;
        std::set<int> finished;
        // The set counts a slot once even if it reports is_finish twice. Just the number of
        // entries in `slots` matters here, so a slot that sends no progress must not be listed:
        // the wait for it would last 60 s and then fail.
        while (finished.size() < slots.size()) {
            auto r = page_.next_named("start_bron", 60s);
            if (!r) break;
            json item = (*r)["payload"]["item"];
            items.push_back(item);
            if (item["is_finish"] == true) finished.insert(item["index"].get<int>());
        }
        EXPECT_EQ(finished.size(), slots.size());
        return items;
    }

    page page_;
    std::unique_ptr<burn_client2q> client_;
};

// Drops the 256-byte header in front of the flash content, so offset 0 of the result is flash
// address 0. The file must hold at least 256 bytes.
bytes flash_part(const fs::path& up) {
    bytes content = testing::read_file(up);
    return bytes(content.begin() + 256, content.end());
}

TEST_F(burn_service, ConfigRequests) {
    json all = ask("get_config");
    for (auto it = dev_config_defaults().begin(); it != dev_config_defaults().end(); ++it)
        EXPECT_TRUE(all.contains(it.key())) << it.key();
    EXPECT_EQ(all["bron_slot"]["current"], 2);

    // An unknown key beside a valid one does not turn the answer into an error.
    json answer = ask("set_config", {{"auto_download", false}, {"no_such_key", 1}});
    EXPECT_EQ(answer, (json{{"error_message", ""}, {"error_code", 0}}));

    auto image = sim_->make_image("cfg.up", "--chip tz4101 --flash-kb 128");
    answer = ask("set_config", {{"bron_up_file_url", image.string()}});
    EXPECT_EQ(answer["error_code"], 0);
    // MD5 bytes 4 to 11 of this fixed-seed image's flash part, as md5sum gives them.
    EXPECT_EQ(answer["up_file_md5"], "B5FBBE1B-F50E3046");

    auto package = sim_->make_image("pkg.up", "--chip tz4101 --flash-kb 128 --package " +
                                                  (sim_->home() / "pkg.upex").string());
    // Three ways to fail: a package instead of an image, a file that does not exist, and an empty
    // path. After each one the image set before must still be configured.
    for (const std::string& bad : {(sim_->home() / "pkg.upex").string(),
                                   (sim_->home() / "missing.up").string(), std::string()}) {
        SCOPED_TRACE(bad);
        answer = ask("set_config", {{"bron_up_file_url", bad}});
        EXPECT_EQ(answer["error_code"], 1016);
        EXPECT_EQ(answer["error_message"], "Invalid up file format!");
        EXPECT_FALSE(answer.contains("up_file_md5"));
        EXPECT_EQ(ask("get_config")["bron_up_file_url"], image.string());
    }
}

// Values a burn could not use are refused with 1015 whatever the client, and
// nothing of the request is stored (not even its members that fit); what the
// desktop's settings dialog and console page send is stored as it arrived.
TEST_F(burn_service, SetConfigRefusesValuesThatDoNotFitTheirSetting) {
    const json before = ask("get_config");
    struct refusal {
        json payload;
        std::string message;
    } refusals[] = {
        {{{"bron_slot", 100}},
         "bad value for bron_slot: 100 (expected a whole number from 1 to 32)"},
        {{{"auto_download", true}, {"firmware_bt_addr", "ZZ:ZZ"}},
         "bad value for firmware_bt_addr: \"ZZ:ZZ\" (expected an address such as "
         "AA:BB:CC:DD:EE:FF)"},
        {{{"firmware_bt_incr", -3}},
         "bad value for firmware_bt_incr: -3 (expected a whole number, 0 or more)"},
        {{{"flash_size", "2048"}},
         "bad value for flash_size: \"2048\" (expected one of 1024, 2048, 4096)"},
        {{{"rf_check", nullptr}}, "bad value for rf_check: null (expected a value)"},
        {{{"cfg_version", "9.9.9"}},
         "bad value for cfg_version: \"9.9.9\" (expected its present value \"1.2.0\": cfg_version "
         "cannot be changed)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.payload.dump());
        const json answer = ask("set_config", r.payload);
        EXPECT_EQ(answer["error_code"], 1015);
        EXPECT_EQ(answer["error_message"], r.message);
    }
    EXPECT_EQ(ask("get_config"), before);
    EXPECT_EQ(json::parse(testing::read_file(sim_->home() / "dev_config.json")), before);

    const json dialog = {{"auto_download", false},
                         {"restart_after_burn", false},
                         {"restore_factory", false},
                         {"erase_only", false},
                         {"rf_check", false},
                         {"firmware_bt_incr", 0},
                         {"firmware_bt_addr", "aa:aa:aa:aa:a1:23"},
                         {"flash_size", 2048}};
    EXPECT_EQ(ask("set_config", dialog)["error_code"], 0);
    EXPECT_EQ(ask("set_config", {{"bron_uart_bitrate", "23040"}})["error_code"], 0);
    const json after = ask("get_config");
    EXPECT_EQ(after["flash_size"]["current"], 2048);
    EXPECT_EQ(after["firmware_bt_addr"], "aa:aa:aa:aa:a1:23");
    EXPECT_EQ(after["bron_uart_bitrate"]["current"], "23040");
    ASSERT_EQ(ask("set_config",
                  {{"flash_size", 1024},
                   {"firmware_bt_addr", before["firmware_bt_addr"]},
                   {"firmware_bt_incr", before["firmware_bt_incr"]},
                   {"bron_uart_bitrate", before["bron_uart_bitrate"]["current"]}})["error_code"],
              0);
}

TEST_F(burn_service, RequestsWithoutAnswer) {
    send("no_such_request");
    client_->do_send(json{{"payload", json::object()}});
    client_->do_send(json{{"request", "connection"}});
    // Requests are answered in order, so every response before the answer to
    // get_version would be one of theirs; only the port and slot watchers may
    // report in between.
    send("get_version");
    std::optional<json> answer;
    // The loop also ends when nothing arrives for 10 s, which the assertion after it turns into a
    // failure.
    while ((answer = page_.next()) && (*answer)["response"] != "get_version") {
        const auto name = (*answer)["response"];
        EXPECT_TRUE(name == "com_polling" || name == "slot_polling") << answer->dump();
    }
    ASSERT_TRUE(answer);
    json version = (*answer)["payload"];
    EXPECT_EQ(version["version"], "6.9.5");
    EXPECT_FALSE(version["client_identifier"].get<std::string>().empty());
    EXPECT_EQ(ask("start_serial", {{"action", "check"}})["com_status"], "close");
    EXPECT_EQ(ask("select_file")["up_file_url"], "");
    // The request lacks slot_list. The refusal still carries total_finish, so a page waiting for
    // the end of the burn gets one.
    json incomplete = ask("start_bron", {{"is_upload", false}});
    EXPECT_EQ(incomplete["error_code"], 1015);
    EXPECT_EQ(incomplete["total_finish"], true);
}

TEST_F(burn_service, BurnsTwoDevicesAndSkipsSlotsWithoutItems) {
    auto image = sim_->make_image("burn.up", "--chip tz4101 --flash-kb 192 --psm-text bt_name=Pod");
    // The dcxo_trim comparison further down needs an item with rf_result true, so rf_check is
    // switched on.
    ASSERT_EQ(ask("set_config", {{"bron_up_file_url", image.string()}, {"rf_check", true}})["error_code"], 0);
    auto volumes = attach(3);

    send("start_bron", {{"slot_list", {0, 1, 2}}, {"is_upload", false}});
    // Slot 2 is left out because bron_slot.current is 2 and it gets no Item; its burn is followed
    // through its flash instead.
    auto items = follow({0, 1});
    bytes expected = flash_part(image);
    auto located = get_psm_from_flash(expected);
    ASSERT_TRUE(located);
    auto burned = [&](const std::string& volume) {
        bytes flash = sim_->flash_of(volume);
        // Just the bytes below the PSM address are compared; the flash from there on is not looked
        // at. The size test comes first so that std::equal cannot read past a shorter flash.
        return flash.size() >= located->address &&
               std::equal(expected.begin(), expected.begin() + located->address, flash.begin());
    };
    for (const auto& v : {volumes[0], volumes[1]}) EXPECT_TRUE(burned(v)) << v;
    // The third device burns too, without progress responses.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!burned(volumes[2]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(burned(volumes[2])) << volumes[2];
    for (const auto& item : items) EXPECT_LT(item["index"].get<int>(), 2);

    // Item fields are carried forward: a block event keeps the address of... the
    // RF event before it, and the final report holds them all.
    for (int slot : {0, 1}) {
        std::vector<json> mine;
        for (const auto& item : items)
            if (item["index"] == slot) mine.push_back(item);
        ASSERT_GE(mine.size(), 3u);
        json rf_done = *std::find_if(mine.begin(), mine.end(),
                                     [](const json& i) { return i["rf_result"] == true; });
        EXPECT_EQ(mine.back()["dcxo_trim"], rf_done["dcxo_trim"]);
        EXPECT_EQ(mine.back()["bt_name"], "Pod");
        EXPECT_EQ(mine.back()["is_success"], true);
        // Equal field counts show that a slot's first item already has as many fields as its last,
        // so a page can read the same fields throughout.
        for (size_t i = 1; i < mine.size(); ++i)
            EXPECT_EQ(mine[i].size(), mine[0].size());
        // Items below 2 percent are skipped and leave last_percent alone: 0, 1, 0, 2, 50 passes,
        // while 50 followed by 49 fails.
        int last_percent = -1;
        for (const auto& item : mine) {
            // Progress of one slot never runs backwards once the download has begun.
            if (item["percent"].get<int>() >= 2) {
                EXPECT_GE(item["percent"].get<int>(), last_percent);
                last_percent = item["percent"].get<int>();
            }
        }
    }

    // A read-back through the service lands in the home folder under the slot's
    // name (one slot: the engine's read-back itself is checked elsewhere).
    send("start_bron", {{"slot_list", {0}}, {"is_upload", true}});
    for (;;) {
        auto r = page_.next_named("start_bron", 60s);
        ASSERT_TRUE(r);
        // Responses with another message, or with no item at all, compare unequal and are passed
        // over until the read-back reports its end.
        if ((*r)["payload"]["item"]["error_message"] == "Done.") break;
    }
    bytes saved = testing::read_file(sim_->home() / "upload0.up");
    bytes flash = sim_->flash_of(volumes[0]);
    // The read-back covers the device's whole 1 MB flash, not just the 192 KB image burned before:
    // 256 + 1048576 = 1048832 bytes.
    ASSERT_EQ(saved.size(), 256u + 1024 * 1024);
    EXPECT_TRUE(std::equal(saved.begin() + 256, saved.end(), flash.begin()));
    detach(volumes);
}

TEST_F(burn_service, PsmRequests) {
    auto image = sim_->make_image("psm.up", "--chip tz4101 --flash-kb 128 --psm-text bt_name=Buds "
                                            "--psm bt_addr=0102030405 --psm color=0A");
    json answer = ask("psm_get", {{"up_file_url", image.string()}});
    EXPECT_EQ(answer["error_code"], 0);
    // Values come back as lower-case hex, text included: "Buds" is 42 75 64 73, and 0A returns as
    // 0a.
    EXPECT_EQ(answer["keys"], (json{{"bt_name", "42756473"}, {"bt_addr", "0102030405"}, {"color", "0a"}}));

    // psm_set replaces the whole set instead of merging: the three earlier variables are gone
    // afterwards and "only" is the single one left.
    answer = ask("psm_set", {{"up_file_url", image.string()}, {"keys", {{"only", "BEEF"}}}});
    EXPECT_EQ(answer, (json{{"error_code", 0}, {"error_message", ""}, {"keys", json::object()}}));
    EXPECT_EQ(ask("psm_get", {{"up_file_url", image.string()}})["keys"], (json{{"only", "beef"}}));

    bytes before = testing::read_file(image);
    // "XYZ" is not hex, and 20000 hex digits are 10000 bytes, more than the area takes. Both must
    // leave the file identical byte for byte.
    for (const json& keys : {json{{"bad", "XYZ"}}, json{{"huge", std::string(20000, 'a')}}}) {
        answer = ask("psm_set", {{"up_file_url", image.string()}, {"keys", keys}});
        EXPECT_EQ(answer["error_code"], 1203);
        EXPECT_FALSE(answer["error_message"].get<std::string>().empty());
        EXPECT_EQ(testing::read_file(image), before);
    }

    // An image whose table holds no PSMP entry: empty keys, and psm_set refuses.
    bytes content = testing::read_file(image);
    auto at = std::search(content.begin(), content.end(), std::begin("PSMP"), std::end("PSMP") - 1);
    ASSERT_NE(at, content.end());
    // Overwriting four bytes with four keeps the file's length and all other offsets, so the
    // missing entry is the one difference.
    std::copy_n("XXXX", 4, at);
    fs::path no_psm = sim_->home() / "no_psm.up";
    std::ofstream(no_psm, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    answer = ask("psm_get", {{"up_file_url", no_psm.string()}});
    EXPECT_EQ(answer["error_code"], 0);
    EXPECT_EQ(answer["keys"], json::object());
    EXPECT_EQ(ask("psm_set", {{"up_file_url", no_psm.string()}, {"keys", {{"a", "01"}}}})["error_code"], 1203);

    for (const std::string& bad : {std::string(), (sim_->home() / "missing.up").string()}) {
        EXPECT_EQ(ask("psm_get", {{"up_file_url", bad}})["error_message"], "url error!");
        EXPECT_EQ(ask("psm_set", {{"up_file_url", bad}})["error_code"], 1015);
    }
}

// A psm_set that cannot be carried out as asked changes nothing: keys that are
// not a map would wipe every variable, and a variable the area cannot hold
// would silently be missing.
TEST_F(burn_service, PsmSetRefusesWhatItCannotCarryOut) {
    auto image = sim_->make_image("refuse.up", "--chip tz4101 --flash-kb 128 --psm-text bt_name=Buds");
    const bytes before = testing::read_file(image);
    // 1015 answers a payload whose keys are missing or not a map; 1203 answers a proper map with a
    // name or value that cannot be stored. The last case is 14000 hex digits, so 7000 bytes.
    struct Case {
        const char* what;
        json payload;
        int code;
    } cases[] = {
        {"keys missing", json{{"up_file_url", image.string()}}, 1015},
        {"keys a list", json{{"up_file_url", image.string()}, {"keys", json::array({"a", "01"})}}, 1015},
        {"keys a text", json{{"up_file_url", image.string()}, {"keys", "a=01"}}, 1015},
        {"65-byte name", json{{"up_file_url", image.string()}, {"keys", {{std::string(65, 'n'), "01"}}}}, 1203},
        {"255-byte name", json{{"up_file_url", image.string()}, {"keys", {{std::string(255, 'n'), "01"}}}},
         1203},
        {"value larger than the area holds",
         json{{"up_file_url", image.string()}, {"keys", {{"big", std::string(2 * 7000, 'a')}}}}, 1203},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json answer = ask("psm_set", c.payload);
        EXPECT_EQ(answer["error_code"], c.code);
        EXPECT_FALSE(answer["error_message"].get<std::string>().empty());
        EXPECT_EQ(testing::read_file(image), before);
    }
    EXPECT_EQ(ask("psm_get", {{"up_file_url", image.string()}})["keys"], (json{{"bt_name", "42756473"}}));
}

TEST_F(burn_service, ListenersGetWhatTheyRegisteredForUntilUnregistered) {
    page burn_page, other_page;
    client_->do_register(&burn_page, {"slot_polling", "start_bron"});
    client_->do_register(&other_page, {"get_config"});
    // com_polling is sent first although burn_page did not register for it. As responses keep
    // their order, receiving slot_polling first shows that the other answer was filtered out.
    send("com_polling");
    send("slot_polling");
    auto first = burn_page.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["response"], "slot_polling");
    json config = ask("get_config");
    auto other = other_page.next();
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["payload"], config);

    client_->do_unregister(&burn_page);
    client_->do_unregister(&other_page);
    send("slot_polling");
    // Responses are handed out in order on one thread: once the answer to
    // get_config is here, the slot_polling answer has gone to every listener.
    ask("get_config");
    // A zero time-out just looks into the queue; the get_config answer above has already ruled out
    // a late delivery.
    EXPECT_FALSE(burn_page.next(0ms).has_value());
    EXPECT_FALSE(other_page.next(0ms).has_value());
}

TEST_F(burn_service, AfterExitProgressStillArrives) {
    auto image = sim_->make_image("exit.up", "--chip tz4101 --flash-kb 128");
    ASSERT_EQ(ask("set_config", {{"bron_up_file_url", image.string()}, {"rf_check", false}})["error_code"], 0);
    auto volumes = attach(1);
    // The burn has to be requested before "exit", since requests are handled in order and those
    // sent after it get no answer, as get_version shows.
    send("start_bron", {{"slot_list", {0}}, {"is_upload", false}});
    send("exit");
    send("get_version");
    auto items = follow({0});
    EXPECT_FALSE(items.empty());
    EXPECT_FALSE(page_.next_named("get_version", 500ms).has_value());
    detach(volumes);
}

}  // namespace
}  // namespace corvane
