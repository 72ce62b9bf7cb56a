// The factory side end to end against a simulated fixture of eight slots with
// real device timings: the factory loader's production sequence, the factory
// burn manager's requests (image fetch over the simulator's HTTP service,
// address base, verdicts) and one whole run with faults, checked on the
// control board's log and the bytes each device's flash holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "burn_service/burns.h"
#include "burn_service/burns2q.h"
#include "burn_service/factory_burn_manager.h"
#include "corvane/factory_devices_loader.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "records/records_db.h"
#include "runtime/blocking_queue.h"
#include "runtime/console_sink.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "support/fixture_board.h"
#include "support/service_process.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"
#include "support/tar_tools.h"
#include "support/ws_test_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the factory side at four levels: the loader alone, the manager behind its request
// interface, the queued service in one whole run, and the command line program. A global
// environment starts one simulator and makes one image for the tests to share; two command line
// tests start a fixture of their own. The runs are followed through events or responses until a
// total finish, then compared with the board's log and the flash contents. Settings and the
// installed image path are shared by the process, so tests first set what they depend on.
constexpr const char* board_description = "Corvane Control Board (fixture-board)";

fs::path image_;

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void make_the_factory_image(testing::sim_process& sim) {
    image_ = sim.make_image("factory.up", "--chip tz4101 --flash-kb 256 --seed 11");
    // Served by the simulator's HTTP service, with packages and images that
    // every slot would refuse.
    fs::copy_file(image_, sim.dir() / "factory.up");
    const fs::path folder = sim.home() / "packed";
    fs::create_directories(folder);
    fs::copy_file(image_, folder / "restore.up");
    if (testing::pack_with(testing::common_tar_tools().front(), folder, sim.dir() / "tarred.upex") != 0)
        throw std::runtime_error("GNU tar cannot pack " + folder.string());
    const auto image = testing::read_file(image_);
    write_bytes(sim.dir() / "no_image.upex", write_pax_tar({{"dial/a.dial", {1, 2}}}).value());
    write_bytes(sim.dir() / "bad_image.upex", write_pax_tar({{"restore.up", {1, 2}}}).value());
    auto other_chip = image;
    std::copy_n("tz9999\0\0\0", 10, other_chip.begin() + 22);
    write_bytes(sim.dir() / "other_chip.up", other_chip);
}

const testing::shared_simulator sim_{"--fixture 8 --fixture-chip tz4101 --timing real --http 0",
                                     make_the_factory_image};

// The path is joined to the registry's url as it stands, with no separator added, so the url has
// to end in one. The path may carry a query such as ?fault=html.
std::string http_url(const std::string& path) {
    std::ifstream in(sim_->dir() / "registry.json");
    const auto registry = nlohmann::json::parse(in);
    return registry["http"]["url"].get<std::string>() + path;
}

std::vector<std::string> board_log() {
    return testing::fixture_board_log(sim_->dir());
}

// What the board received from line `from` on: "READY", "REQUEST_POWERON slot=2", ...
std::vector<std::string> board_commands(std::size_t from) {
    std::vector<std::string> out;
    const auto lines = board_log();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto begin = line.find("received CMD ");
        if (begin == std::string::npos) continue;
        // The 13 is the length of the text searched for, with its trailing space. A line holding
        // "received CMD READY slot=0, ..." yields "READY slot=0". Without a comma the count
        // becomes huge, and substr stops at the end of the line.
        out.push_back(line.substr(begin + 13, line.find(',', begin) - begin - 13));
    }
    return out;
}

// Events of a loader's bus, in order, with a way to wait for one.
struct event_log {
    data_notifyer bus;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<notify_event> events;
    // Called on the writer's thread as each event is written, before it is kept.
    std::function<void(const notify_event&)> on_event;
    event_log() {
        bus.register_writer({event_type::start_bron_update, event_type::start_bron, event_type::slot_polling,
                             event_type::com_polling},
                            [this](notify_event& e) {
                                if (on_event) on_event(e);
                                std::lock_guard lock(mutex);
                                events.push_back(e);
                                changed.notify_all();
                            });
    }
    // Waits until `done` holds for the events so far.
    bool wait(const std::function<bool(const std::vector<notify_event>&)>& done, std::chrono::seconds limit = 90s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(events); });
    }
    std::vector<notify_event> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Tells a slot's closing report from its progress updates. The defaults make an event without
// index or is_finish no match, since -1 is no slot.
bool is_final(const notify_event& e, int slot) {
    return e.first == event_type::start_bron_update && e.second.value("index", -1) == slot &&
           e.second.value("is_finish", false);
}

// The end of the run as a whole comes as a start_bron event, whereas a slot's end comes as a
// start_bron_update.
bool is_total_finish(const notify_event& e) {
    return e.first == event_type::start_bron && e.second.value("total_finish", false);
}

TEST(factory_loader, PowersTheValidRequestedSlotsOneByOneThenBurnsThemTogether) {
    event_log log;
    // A folder of its own: its burn records (and so the addresses it gave out) are its own.
    fs::create_directories(sim_->home() / "loader");
    config_json_file store(sim_->home() / "loader" / "loader_config.json", fac_config_defaults());
    store.set_values(json{{"bron_slot", 4}, {"rf_check", false}});
    fs::copy_file(image_, layout::UP_FILE_SAVED_PATH(), fs::copy_options::overwrite_existing);
    factory_devices_loader loader(log.bus, store);
    // Whoever hears of a final report finds the slot ended already: a verdict
    // sent at once is never refused as early.
    std::atomic<int> finals_heard_early{0};
    log.on_event = [&](const notify_event& e) {
        const int slot = e.second.value("index", -1);
        if (is_final(e, slot) && !loader.final_reported(slot)) ++finals_heard_early;
    };
    // Slots 0, 2 and 3 have burn ports; slot 5 is beyond bron_slot; a port
    // with a serial number of no slot is skipped.
    const std::vector<std::string> ports{testing::fixture_port(sim_->dir(), 0), testing::fixture_port(sim_->dir(), 2),
                                         testing::fixture_port(sim_->dir(), 3), testing::fixture_port(sim_->dir(), 5)};
    log.bus.write(event_type::bron_com_polling,
                  json{{ports[0], "TZ0000A"}, {ports[1], "TZ0000C"}, {ports[2], "TZ0000D"}, {ports[3], "TZ0001B"},
                       {"/dev/null", "TZ0008A"}});
    ASSERT_EQ(loader.valid_slots(), (std::vector<int>{0, 2, 3}));

    const std::size_t board_from = board_log().size();
    loader.start(board_description, json{2, 0, 5}, false, job_parameters_of(store.get_all()));
    // A second start while the sequence runs changes nothing.
    loader.start(board_description, json{3}, false, job_parameters_of(store.get_all()));
    EXPECT_TRUE(loader.running());
    ASSERT_TRUE(log.wait([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return is_final(e, 2); }) &&
               std::any_of(events.begin(), events.end(), [](const auto& e) { return is_final(e, 0); });
    }));
    // A new loader knows nothing of the slots' power: each is powered off before its
    // power-on. Power-on answers for 2, then 0; every download began after the last one.
    std::vector<std::string> order;
    for (const auto& e : log.snapshot()) {
        if (e.first != event_type::start_bron_update) continue;
        const int slot = e.second.value("index", -1);
        if (e.second.contains("power")) order.push_back("power " + std::to_string(slot));
        if (e.second.value("prepare", json()) == "Doing") order.push_back("burn " + std::to_string(slot));
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "power 2");
    EXPECT_EQ(order[1], "power 0");
    EXPECT_TRUE(order[2].starts_with("burn") && order[3].starts_with("burn"));
    for (const auto& e : log.snapshot())
        if (is_final(e, 0) || is_final(e, 2)) {
            EXPECT_EQ(e.second["error_code"], 0) << e.second.dump();
        }

    EXPECT_EQ(finals_heard_early.load(), 0);
    loader.finish(2);
    loader.finish(0);
    ASSERT_TRUE(log.wait([](const auto& events) { return std::any_of(events.begin(), events.end(), is_total_finish); }));
    EXPECT_EQ(board_commands(board_from),
              (std::vector<std::string>{"READY slot=0", "REQUEST_POWEROFF slot=2", "REQUEST_POWERON slot=2",
                                        "REQUEST_POWEROFF slot=0", "REQUEST_POWERON slot=0", "PROCESS_RESULT slot=2",
                                        "PROCESS_RESULT slot=0", "FINISH slot=0"}));
    const auto events = log.snapshot();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_total_finish), 1);
    EXPECT_FALSE(loader.running());
}

// The board's repeats: an answer with a damaged CRC is asked for again and
// only the good repeat is acted on; a command the board asks for again
// (PARDON) goes out again without overtaking what was queued before it. In
// both cases each slot is powered on once, after its power-off, and burned.
struct board_repeat_case {
    const char* name;
    const char* fault;
    bool after_ready;  // given once the board has READY (it then hits slot 0's power-off)
    const char* mark;  // in the board's log
};

class board_repeats : public ::testing::TestWithParam<board_repeat_case> {};

TEST_P(board_repeats, AreActedOnOnce) {
    const board_repeat_case c = GetParam();
    event_log log;
    fs::create_directories(sim_->home() / c.name);
    config_json_file store(sim_->home() / c.name / "repeat_config.json", fac_config_defaults());
    store.set_values(json{{"bron_slot", 2}, {"rf_check", false}});
    fs::copy_file(image_, layout::UP_FILE_SAVED_PATH(), fs::copy_options::overwrite_existing);
    factory_devices_loader loader(log.bus, store);
    log.bus.write(event_type::bron_com_polling, json{{testing::fixture_port(sim_->dir(), 0), "TZ0000A"},
                                                     {testing::fixture_port(sim_->dir(), 1), "TZ0000B"}});
    ASSERT_EQ(loader.valid_slots(), (std::vector<int>{0, 1}));
    const std::size_t board_from = board_log().size();
    if (!c.after_ready) sim_->run(std::string("fixture-fault ") + c.fault);
    loader.start(board_description, json{0, 1}, false, job_parameters_of(store.get_all()));
    if (c.after_ready) {
        // The loader waits 500 ms after READY's answer before slot 0's power-off.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && board_commands(board_from).empty())
            std::this_thread::sleep_for(5ms);
        sim_->run(std::string("fixture-fault ") + c.fault);
    }
    ASSERT_TRUE(log.wait([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return is_final(e, 0); }) &&
               std::any_of(events.begin(), events.end(), [](const auto& e) { return is_final(e, 1); });
    }));
    loader.finish(0);
    loader.finish(1);
    ASSERT_TRUE(log.wait([](const auto& events) { return std::any_of(events.begin(), events.end(), is_total_finish); }));
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        int powered = 0, finals = 0;
        for (const auto& e : log.snapshot()) {
            if (e.first != event_type::start_bron_update || e.second.value("index", -1) != slot) continue;
            if (e.second.value("power", json()) == json(true)) ++powered;
            if (is_final(e, slot)) {
                ++finals;
                EXPECT_EQ(e.second["error_code"], 0) << e.second.dump();
            }
        }
        EXPECT_EQ(powered, 1);
        EXPECT_EQ(finals, 1);
        // Powered off first, never after its power-on.
        const auto commands = board_commands(board_from);
        const std::string off = "REQUEST_POWEROFF slot=" + std::to_string(slot);
        const auto on = std::find(commands.begin(), commands.end(), "REQUEST_POWERON slot=" + std::to_string(slot));
        ASSERT_NE(on, commands.end());
        EXPECT_EQ(std::count(commands.begin(), on, "REQUEST_POWERON slot=" + std::to_string(slot)), 0);
        EXPECT_NE(std::find(commands.begin(), on, off), on);
        EXPECT_EQ(std::find(on, commands.end(), off), commands.end());
    }
    const auto lines = board_log();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<long>(board_from), lines.end(),
                            [&](const std::string& line) { return line.find(c.mark) != std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(factory_loader, board_repeats,
                         ::testing::Values(board_repeat_case{"bad_crc", "board:bad-crc", false, "last answer sent again"},
                                           board_repeat_case{"pardon", "board:pardon", true, "fault=pardon"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(factory_loader, AStartWithoutTheImageEndsAtOnceWith1014) {
    event_log log;
    // A folder of its own: its burn records (and so the addresses it gave out) are its own.
    fs::create_directories(sim_->home() / "missing");
    config_json_file store(sim_->home() / "missing" / "missing_config.json", fac_config_defaults());
    factory_devices_loader loader(log.bus, store);
    fs::remove(layout::UP_FILE_SAVED_PATH());
    loader.start(board_description, json{0}, false, job_parameters_of(store.get_all()));
    ASSERT_TRUE(log.wait([](const auto& events) { return std::any_of(events.begin(), events.end(), is_total_finish); },
                         10s));
    for (const auto& e : log.snapshot())
        if (is_total_finish(e)) {
            EXPECT_EQ(e.second["error_code"], error_code::image_missing);
        }
    EXPECT_FALSE(loader.running());
}

// ---- the factory manager ------------------------------------------------------------

// A client of a factory manager built in this process.
struct manager_client {
    // Declared before manager, because the manager's callback puts into this queue: the queue has
    // to exist first and be destroyed last.
    blocking_queue<json> responses;
    factory::burn_manager manager{[this](const std::string& text) { responses.put(json::parse(text)); },
                                  [](const std::string&) {}, "6.9.5"};

    // Sends one request and waits for the response of the same name, throwing away others that
    // arrive meanwhile. Matching is by name alone, so one request of a name should be answered
    // before the next is sent. The limit covers the whole wait, so stray responses do not prolong
    // it. On a time-out the result is null, which is_object tells from an answer.
    json ask(const std::string& name, json payload = json::object(), std::chrono::seconds limit = 30s) {
        manager.request(json{{"request", name}, {"payload", std::move(payload)}}.dump());
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto response = responses.get_for(deadline - std::chrono::steady_clock::now()))
            if ((*response)["response"] == name) return (*response)["payload"];
        return nullptr;
    }
};

TEST(factory_manager, ANewAddressBaseRestartsTheCounter) {
    manager_client client;
    const json stored = fac_config().read({"firmware_bt_addr"});
    client.ask("set_config", json{{"firmware_bt_addr", stored}, {"firmware_bt_incr", 7}});
    EXPECT_EQ(fac_config().read({"firmware_bt_incr"}), 7);
    client.ask("set_config", json{{"firmware_bt_addr", "11:22:33:44:55:00"}, {"firmware_bt_incr", 7}});
    EXPECT_EQ(fac_config().read({"firmware_bt_incr"}), 0);
    EXPECT_EQ(fac_config().read({"firmware_bt_addr"}), "11:22:33:44:55:00");
    // The same base spelled otherwise is the same base, kept in one spelling.
    const struct {
        const char* given;
        const char* stored;
        json counter;
    } spellings[] = {
        {"11:22:33:44:55:00", "11:22:33:44:55:00", 7},
        {"aa:bb:cc:dd:ee:0f", "AA:BB:CC:DD:EE:0F", 0},
        {"aa:bb:cc:dd:ee:0f", "AA:BB:CC:DD:EE:0F", 7},
        {"Aa:bB:CC:dd:EE:0f", "AA:BB:CC:DD:EE:0F", 7},
        {"AA:BB:CC:DD:EE:10", "AA:BB:CC:DD:EE:10", 0},
    };
    for (const auto& c : spellings) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(client.ask("set_config", json{{"firmware_bt_addr", c.given}, {"firmware_bt_incr", 7}})["error_code"], 0);
        EXPECT_EQ(fac_config().read({"firmware_bt_addr"}), c.stored);
        EXPECT_EQ(fac_config().read({"firmware_bt_incr"}), c.counter);
    }
}

// An image address that is no text is refused like any ill-typed value: the
// installed image and every setting of the request stay as they were.
TEST(factory_manager, AnImageAddressThatIsNoTextChangesNothing) {
    manager_client client;
    const std::vector<std::uint8_t> installed(100, 0x42);
    write_bytes(layout::UP_FILE_SAVED_PATH(), installed);
    const json before = client.ask("get_config");
    ASSERT_TRUE(before.is_object());
    for (const json& url : {json(5), json::array(), json::object(), json(true), json(1.5)}) {
        SCOPED_TRACE(url.dump());
        const json answer = client.ask("set_config", json{{"bron_up_file_url", url}, {"bron_threading", 2}});
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["error_code"], error_code::request_incomplete);
        EXPECT_EQ(answer["error_message"].get<std::string>().rfind("bad value for bron_up_file_url: " + url.dump(), 0), 0u)
            << answer.dump();
        EXPECT_EQ(testing::read_file(layout::UP_FILE_SAVED_PATH()), installed);
        EXPECT_EQ(client.ask("get_config"), before);
    }
}

struct fetch_case {
    const char* name;
    std::string url;  // "" is the empty address
    int code;
    bool installed;  // download.up holds the served image afterwards
    bool kept;       // download.up holds the previous file afterwards
    const char* served = "factory.up";  // the file an installed download.up equals
};

TEST(factory_manager, ImageFetchInstallsOnlyWholeImages) {
    manager_client client;
    const std::vector<std::uint8_t> previous(100, 0x42);
    const std::vector<fetch_case> cases{
        {"served image", http_url("factory.up"), 0, true, false},
        {"percent-encoded", http_url("factory%2Eup"), 0, true, false},
        {"an HTML page", http_url("factory.up?fault=html"), error_code::invalid_up_file, false, true},
        {"a package packed by GNU tar", http_url("tarred.upex"), 0, true, false, "tarred.upex"},
        {"a package without restore.up", http_url("no_image.upex"), error_code::invalid_up_file, false, true},
        {"a package whose restore.up is no image", http_url("bad_image.upex"), error_code::invalid_up_file,
         false, true},
        {"an image for another chip", http_url("other_chip.up"), error_code::invalid_up_file, false, true},
        {"status 500", http_url("factory.up?fault=500"), error_code::image_missing, false, true},
        {"cut mid-body", http_url("factory.up?fault=cut"), error_code::image_missing, false, true},
        {"not found", http_url("nothing.up"), error_code::image_missing, false, true},
        {"unreachable", "http://127.0.0.1:1/factory.up", error_code::image_missing, false, true},
        {"not http", "file://" + image_.string(), error_code::image_missing, false, true},
        {"empty address", "", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(layout::UP_FILE_SAVED_PATH(), previous);
        const json answer = client.ask("set_config", json{{"bron_up_file_url", c.url}});
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["error_code"], c.code);
        if (c.code == error_code::image_missing) {
            EXPECT_NE(answer["error_message"].get<std::string>().find(".cpp"), std::string::npos);
        }
        if (c.code == error_code::invalid_up_file) {
            EXPECT_EQ(answer["error_message"], "Invalid up file format!");
        }
        const bool exists = fs::exists(layout::UP_FILE_SAVED_PATH());
        EXPECT_EQ(exists, c.installed || c.kept);
        if (c.installed) {
            EXPECT_EQ(testing::read_file(layout::UP_FILE_SAVED_PATH()), testing::read_file(sim_->dir() / c.served));
        }
        if (c.kept) {
            EXPECT_EQ(testing::read_file(layout::UP_FILE_SAVED_PATH()), previous);
        }
    }
}

// The factory manager checks values against its own table, and stores
// nothing of a request with one that does not fit (not its image either).
TEST(factory_manager, SetConfigRefusesValuesThatDoNotFit) {
    manager_client client;
    const json before = client.ask("get_config");
    ASSERT_TRUE(before.is_object());
    struct refusal {
        json payload;
        std::string message;
    } refusals[] = {
        {{{"bron_threading", 9}},
         "bad value for bron_threading: 9 (expected a whole number from 1 to 8)"},
        {{{"bron_up_file_url", http_url("factory.up")}, {"firmware_bt_addr", "12:34"}},
         "bad value for firmware_bt_addr: \"12:34\" (expected an address such as "
         "AA:BB:CC:DD:EE:FF)"},
        {{{"cfg_mode", "dev"}},
         "bad value for cfg_mode: \"dev\" (expected its present value \"fac\": cfg_mode cannot be "
         "changed)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.payload.dump());
        const json answer = client.ask("set_config", r.payload);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["error_code"], error_code::request_incomplete);
        EXPECT_EQ(answer["error_message"], r.message);
    }
    EXPECT_EQ(client.ask("get_config"), before);
    EXPECT_EQ(client.ask("set_config", json{{"bron_threading", 2}})["error_code"], 0);
    EXPECT_EQ(client.ask("set_config", json{{"bron_threading",
                                             before["bron_threading"]["current"]}})["error_code"],
              0);
}

TEST(factory_manager, RequestsWithoutWhatTheyNeedAndTheVersion) {
    manager_client client;
    // The request has slots but no control_com, which the whole run below does send. The refusal
    // carries total_finish, so a client waiting for the end of a run is released by it.
    const json refused = client.ask("start_bron", json{{"slot_list", {0}}});
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["error_code"], error_code::request_incomplete);
    EXPECT_EQ(refused["total_finish"], true);
    EXPECT_EQ(refused["item"], json::object());
    const json first = client.ask("get_version");
    const json second = client.ask("get_version");
    EXPECT_EQ(first["version"], "6.9.5");
    EXPECT_EQ(first["client_identifier"], second["client_identifier"]);
    EXPECT_FALSE(first.contains("version_description"));
}

// A request goes to the console as one line: control characters escaped, a
// long text cut.
TEST(factory_manager, RequestTextsReachTheConsoleEscapedAndCut) {
    manager_client client;
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    set_console_sink([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    const std::string text = "{\"request\": \"get_version\",\n\"payload\": {\"pad\": \"\x1b[2J" +
                             std::string(1024 * 1024, 'x') + "\"}}";
    client.manager.request(text);
    set_console_sink({});
    std::lock_guard lock(lines_mutex);
    const auto shown = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("get_version") != std::string::npos; });
    ASSERT_NE(shown, lines.end());
    EXPECT_LT(shown->size(), 1200u);
    EXPECT_EQ(shown->find('\n'), std::string::npos);
    EXPECT_EQ(shown->find('\x1b'), std::string::npos);
    EXPECT_NE(shown->find("\\x0A\"payload\": {\"pad\": \"\\x1B[2J"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("bytes in all)"), std::string::npos);
}

// ---- one whole run --------------------------------------------------------------------

class run_client : public response_listener {
public:
    // Only passes the response to a queue, so that judging it is left to the test's own thread.
    void SignalWin(const json& response) override { received.put(response); }
    blocking_queue<json> received;
};

TEST(factory_run, EightSlotsWithFaultsVerdictsAndOneTotalFinish) {
    run_client client;
    burn_client2q service({}, {{&client, {"set_config", "start_bron", "finish_bron", "slot_polling", "com_polling"}}},
                          "fac");
    ASSERT_FALSE(service.refusal());
    auto ask = [&](const std::string& name, json payload) {
        service.do_send(json{{"request", name}, {"payload", std::move(payload)}});
    };
    auto wait_named = [&](const std::string& name) -> json {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (auto response = client.received.get_for(deadline - std::chrono::steady_clock::now()))
            if ((*response)["response"] == name) return (*response)["payload"];
        return nullptr;
    };
    ask("set_config", json{{"bron_slot", 8}, {"rf_check", true}, {"gyroscope_check", true},
                           {"firmware_bt_addr", "AA:BB:CC:02:00:00"}});
    ASSERT_EQ(wait_named("set_config")["error_code"], 0);
    ask("set_config", json{{"bron_up_file_url", http_url("factory.up")}});
    ASSERT_EQ(wait_named("set_config")["error_code"], 0);

    // Slot 3 does not sync; slot 5 vanishes during its burn; the board
    // damages one answer and asks for one command again.
    sim_->run("fixture-fault 3:no-handshake 5:vanish=30 board:bad-crc board:pardon");
    const std::size_t board_from = board_log().size();
    ask("start_bron", json{{"control_com", board_description}, {"slot_list", {0, 1, 2, 3, 4, 5, 6, 7}},
                           {"is_rebron", false}});

    std::map<int, json> finals;
    std::set<int> answered;
    json total;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (total.is_null() && std::chrono::steady_clock::now() < deadline) {
        auto response = client.received.get_for(1s);
        if (!response) continue;
        const json& payload = (*response)["payload"];
        if ((*response)["response"] == "finish_bron") {
            const int slot = payload["index"];
            // The rejected device's answer comes before its erase ends (the
            // board hears of the slot only after the erase).
            if (slot == 6) {
                EXPECT_EQ(payload["error_code"], error_code::client_reported_failure);
                for (const auto& command : board_commands(board_from))
                    EXPECT_NE(command, "PROCESS_RESULT slot=6");
            }
            answered.insert(slot);
            continue;
        }
        if ((*response)["response"] != "start_bron") continue;
        if (payload.value("total_finish", false)) {
            total = payload;
            break;
        }
        const json& item = payload["item"];
        if (!item.value("is_finish", false)) continue;
        const int slot = item["index"];
        if (finals.count(slot)) continue;
        finals[slot] = item;
        // The verdict: good devices pass, slot 6 is rejected whatever it did.
        ask("finish_bron", json{{"index", slot}, {"is_success", slot != 6 && item.value("is_success", false)}});
    }
    ASSERT_FALSE(total.is_null()) << "no total finish";
    EXPECT_EQ(total["error_code"], 0);
    ASSERT_EQ(finals.size(), 8u);

    EXPECT_EQ(finals[3]["error_code"], error_code::no_power_on_answer);
    EXPECT_EQ(finals[3]["power"], false);
    EXPECT_NE(finals[5]["error_code"], 0);
    std::set<std::string> addresses;
    const auto image = testing::read_file(image_);
    const auto area = get_psm_from_flash(up_flash_image(image));
    ASSERT_TRUE(area);
    for (int slot : {0, 1, 2, 4, 6, 7}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const json& item = finals[slot];
        EXPECT_EQ(item["error_code"], 0);
        EXPECT_EQ(item["power"], true);
        addresses.insert(item["bt_addr_with_colon"].get<std::string>());
        const auto flash = testing::fixture_flash(sim_->dir(), slot);
        if (slot == 6) {
            EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
            continue;
        }
        // The image outside its PSM area, and this device's id inside it.
        const auto flash_image = up_flash_image(image);
        EXPECT_TRUE(std::equal(flash_image.begin(), flash_image.begin() + area->address, flash.begin()));
        const std::string id = item["device_id"];
        const auto psm = std::vector<std::uint8_t>(flash.begin() + area->address,
                                                   flash.begin() + area->address + area->area.size());
        EXPECT_NE(std::search(psm.begin(), psm.end(), id.begin(), id.end()), psm.end());
    }
    EXPECT_EQ(addresses.size(), 6u);
    // Each burned address is in the burn records with its burn and the line client's verdict.
    for (int slot : {0, 1, 2, 4, 6, 7}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const auto rows = records_db::process().operations({.address = finals[slot]["bt_addr_with_colon"]});
        ASSERT_TRUE(rows && !rows->empty());
        const record_line& row = rows->back();
        EXPECT_EQ(**row.find("mode"), "fac");
        EXPECT_EQ(**row.find("operation"), "burn");
        EXPECT_EQ(**row.find("error_code"), "0");
        EXPECT_EQ(**row.find("device_id"), finals[slot]["device_id"]);
        EXPECT_EQ(**row.find("rf_result"), "passed");
        EXPECT_TRUE(*row.find("allocation_id"));
        ASSERT_TRUE(*row.find("verdict"));
        EXPECT_EQ(**row.find("verdict"), slot == 6 ? "fail" : "pass");
    }
    // Every slot was answered, and the board heard of each one before FINISH.
    EXPECT_EQ(answered.size(), 8u);
    const auto commands = board_commands(board_from);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "FINISH slot=0");
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_NE(std::find(commands.begin(), commands.end(), "PROCESS_RESULT slot=" + std::to_string(slot)),
                  commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REQUEST_POWEROFF slot=3"), commands.end());
}

// ---- the command line -----------------------------------------------------------------

// A fixture of its own (the run above leaves a vanished port behind); the
// simulator and data folders of this process are back in force afterwards.
class own_fixture {
public:
    // Remembers both folders as they are now. Both variables must be set, because a std::string
    // cannot be built from a null pointer.
    own_fixture() : sim_folder_(std::getenv("CORVANE_SIM")), home_(std::getenv("CORVANE_HOME")) {}
    // Locals are destroyed in reverse order, so a test declares this object before its own
    // sim_process; the variables are then restored after that simulator is gone.
    ~own_fixture() {
        ::setenv("CORVANE_SIM", sim_folder_.c_str(), 1);
        ::setenv("CORVANE_HOME", home_.c_str(), 1);
    }
    own_fixture(const own_fixture&) = delete;
    own_fixture& operator=(const own_fixture&) = delete;

private:
    std::string sim_folder_, home_;
};

TEST(factory_cli, AWholeRunFromTheCommandLine) {
    own_fixture restore;
    testing::sim_process sim("--fixture 8 --fixture-chip tz4101 --timing real --http 0");
    const fs::path image = sim.make_image("cli.up", "--chip tz4101 --flash-kb 256 --seed 12");
    fs::copy_file(image, sim.dir() / "cli.up");
    // http_url reads the shared simulator's registry, so the address of this fixture's own server
    // is read here.
    std::ifstream registry(sim.dir() / "registry.json");
    const std::string url = nlohmann::json::parse(registry)["http"]["url"].get<std::string>() + "cli.up";
    // Quoted for the shell, since the name holds spaces and parentheses.
    const std::string control = "'Corvane Control Board (fixture-board)'";
    const auto run = testing::run_program(
        "corvane-cli", "factory run --image " + url + " --control " + control + " --slots 0,1,2,3,4,5,6,7 --json");
    ASSERT_EQ(run.status, 0) << run.out;
    // The summary is the last line of standard output.
    const auto last = run.out.find_last_of('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
    const json rows = json::parse(run.out.substr(last == std::string::npos ? 0 : last + 1));
    ASSERT_EQ(rows.size(), 8u);
    std::set<std::string> addresses;
    for (const auto& row : rows) {
        EXPECT_EQ(row["verdict"], "pass") << row.dump();
        EXPECT_EQ(row["error_code"], 0) << row.dump();
        addresses.insert(row["bt_addr"].get<std::string>());
    }
    EXPECT_EQ(addresses.size(), 8u);
}

// The same client over the WebSocket: corvane-service serves the factory
// manager, corvane-cli is its line client. One device does not power on (its
// verdict is fail), the others are burned and pass; the service ends by itself
// once its client has gone.
TEST(factory_cli, AWholeRunOverTheWebSocket) {
    own_fixture restore;
    testing::sim_process sim("--fixture 4 --fixture-chip tz4101 --timing real --http 0");
    const fs::path image = sim.make_image("ws.up", "--chip tz4101 --flash-kb 256 --seed 13");
    fs::copy_file(image, sim.dir() / "ws.up");
    sim.run("fixture-fault 2:no-handshake");
    std::ifstream registry(sim.dir() / "registry.json");
    const std::string url = nlohmann::json::parse(registry)["http"]["url"].get<std::string>() + "ws.up";
    testing::service_process service({"--port", "0"}, sim.home() / "service.log");
    ASSERT_NE(service.port(), 0) << service.first_line();
    EXPECT_EQ(service.first_line(),
              "corvane-service: listening on ws://127.0.0.1:" + std::to_string(service.port()) + " (factory mode)");

    const std::string arguments = "factory run --connect ws://127.0.0.1:" + std::to_string(service.port()) +
                                  " --image " + url +
                                  " --control 'Corvane Control Board (fixture-board)' --slots 0,1,2,3 --json";
    // The command is the service's first client and is served.
    const auto run = testing::run_program("corvane-cli", arguments);
    // Not every slot passed.
    ASSERT_EQ(run.status, 1) << run.out;
    const auto last = run.out.find_last_of('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
    const json rows = json::parse(run.out.substr(last == std::string::npos ? 0 : last + 1));
    ASSERT_EQ(rows.size(), 4u);
    const auto bytes = testing::read_file(image);
    const auto flash_image = up_flash_image(bytes);
    const auto area = get_psm_from_flash(flash_image);
    ASSERT_TRUE(area);
    std::set<std::string> addresses;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        const int slot = row["slot"];
        if (slot == 2) {
            EXPECT_EQ(row["verdict"], "fail");
            EXPECT_EQ(row["error_code"], error_code::no_power_on_answer);
            // A device that never answered cannot be erased, and the summary says so.
            EXPECT_EQ(row.value("not_erased", ""), "it did not answer at power-on");
            continue;
        }
        EXPECT_FALSE(row.contains("not_erased"));
        EXPECT_EQ(row["verdict"], "pass");
        EXPECT_EQ(row["error_code"], 0);
        addresses.insert(row["bt_addr"].get<std::string>());
        // The image outside its PSM area, and this device's id inside it.
        const auto flash = testing::fixture_flash(sim.dir(), slot);
        EXPECT_TRUE(std::equal(flash_image.begin(), flash_image.begin() + area->address, flash.begin()));
        const std::string id = row["device_id"];
        const auto psm = std::vector<std::uint8_t>(flash.begin() + area->address,
                                                   flash.begin() + area->address + area->area.size());
        EXPECT_NE(std::search(psm.begin(), psm.end(), id.begin(), id.end()), psm.end());
    }
    EXPECT_EQ(addresses.size(), 3u);
    {
        // Another client comes within the countdown and is served; while it is,
        // the command is refused (1020) and changes nothing.
        testing::ws_test_client other(service.port());
        ASSERT_EQ(other.receive(5s), connection_accepted_text);
        const auto refused = testing::run_program("corvane-cli", arguments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
    }
    // The last client has gone: the service stops after its countdown, with status 0.
    EXPECT_EQ(service.wait(15s), 0);
}

// A run the command leaves early still ends with its summary. Ctrl-C: the
// service ends the run, so each slot's final report (1206) still arrives,
// and the command ends with 130. Timed out: the slots without a final report
// say so, and the command ends with 1.
struct early_leave {
    const char* name;
    const char* options;
    bool interrupt;
    int status;
    int code;
    const char* meaning;
};

class factory_cli_leaves : public ::testing::TestWithParam<early_leave> {};

TEST_P(factory_cli_leaves, WithItsSummary) {
    const early_leave c = GetParam();
    own_fixture restore;
    testing::sim_process sim("--fixture 2 --fixture-chip tz4101 --timing real --http 0");
    const fs::path image = sim.make_image("int.up", "--chip tz4101 --flash-kb 256 --seed 14");
    fs::copy_file(image, sim.dir() / "int.up");
    std::ifstream registry(sim.dir() / "registry.json");
    const std::string url = nlohmann::json::parse(registry)["http"]["url"].get<std::string>() + "int.up";
    const fs::path out = sim.home() / "int.out", err = sim.home() / "int.err";
    std::string script = testing::quoted(testing::program_path("corvane-cli")) + " factory run --image " + url +
                         " --control 'Corvane Control Board (fixture-board)' --slots 0,1 --json " + c.options + " >" +
                         testing::quoted(out) + " 2>" + testing::quoted(err) + " & pid=$!; ";
    // Interrupted once a slot burns.
    if (c.interrupt)
        script += "for i in $(seq 600); do grep -q '0%' " + testing::quoted(err) +
                  " && break; sleep 0.1; done; kill -INT $pid; ";
    script += "wait $pid; echo $?";
    std::string status;
    testing::run_command("bash -c " + testing::quoted(script), &status);
    EXPECT_EQ(status, std::to_string(c.status) + "\n") << testing::read_text(err);
    const std::string text = testing::read_text(out);
    const auto last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const json rows = json::parse(text.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
    ASSERT_TRUE(rows.is_array()) << text;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["error_code"], c.code);
        EXPECT_EQ(row["meaning"], c.meaning);
        EXPECT_EQ(row["verdict"], "none");
    }
}

INSTANTIATE_TEST_SUITE_P(factory_cli, factory_cli_leaves,
                         ::testing::Values(early_leave{"interrupted", "", true, 130, error_code::cancelled, "cancelled"},
                                           early_leave{"timed_out", "--timeout 1", false, 1, -1, "no final report"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(factory_cli, RefusalsNameTheirReason) {
    const std::string control = " --control 'Corvane Control Board (fixture-board)'";
    struct refusal {
        std::string arguments;
        int status;
        std::string said = "";  // on standard error, when given
    };
    const std::vector<refusal> cases{
        {"factory run --image " + http_url("factory.up") + control + " --slots 0,x", 2, "bad slot list: 0,x"},
        {"factory run --image " + http_url("factory.up") + control + " --slots 40", 2, "no slot 40: slots are 0 to 31"},
        // A slot named twice is refused, as burn refuses it: never taken once.
        {"factory run --image " + http_url("factory.up") + control + " --slots 0,1,0", 2, "slot 0 named twice"},
        {"factory run --image " + http_url("factory.up?fault=html") + control + " --slots 0", 1},
        {"factory run --image http://127.0.0.1:1/factory.up" + control + " --slots 0", 1},
        {"factory run --image " + http_url("factory.up") + " --control nowhere --slots 0", 1},
        {"factory run --image " + http_url("factory.up") + control + " --slots 0 --verdict maybe", 2},
        {"factory run --connect http://127.0.0.1:5005 --image " + http_url("factory.up") + control + " --slots 0", 2},
        {"factory run --connect ws://127.0.0.1 --image " + http_url("factory.up") + control + " --slots 0", 2},
        {"factory run --connect ws://127.0.0.1:1 --image " + http_url("factory.up") + control + " --slots 0", 1},
    };
    for (const auto& c : cases) {
        const auto result = c.said.empty() ? testing::run_program("corvane-cli", c.arguments)
                                           : testing::run_program_apart("corvane-cli", c.arguments, 60, sim_->home());
        EXPECT_EQ(result.status, c.status) << c.arguments;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }

    // A local file, existing or not, is no address the service fetches: said
    // at once, before any service starts or anything is stored.
    const auto local = sim_->make_image("local_factory.up", "--chip tz4106 --flash-kb 128");
    for (const std::string& image : std::vector<std::string>{local.string(), "file://" + local.string()}) {
        SCOPED_TRACE(image);
        const auto result =
            testing::run_program_apart("corvane-cli", "factory run --image " + testing::quoted(image) + control +
                                                          " --slots 0", 60, sim_->home());
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find("the factory image must be an http or https address"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("1014"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace corvane
