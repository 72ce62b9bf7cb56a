// Verdicts and the ends of factory runs, driven as a line client drives
// corvane-service over its WebSocket, against a simulated fixture of two
// slots with real device timings: rejects while a device burns and after its
// final report, a pass that comes too early, a new image in mid-run, and a
// service killed mid-run followed by the next run. Each case is checked on
// what the client received, the control board's log and the bytes each
// device's flash holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "burn_service/burns.h"
#include "records/records_db.h"
#include "runtime/protocol.h"
#include "support/fixture_board.h"
#include "support/service_process.h"
#include "support/sim_process.h"
#include "support/ws_test_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* board_description = "Corvane Control Board (fixture-board)";
constexpr int slot_count = 2;

// A fixture (two slots unless told) with real timings, and the image it serves.
struct fixture {
    int slots;
    testing::sim_process sim;
    fs::path image;
    std::string url;
    explicit fixture(int count = slot_count)
        : slots(count), sim("--fixture " + std::to_string(count) + " --fixture-chip tz4101 --timing real --http 0") {
        image = sim.make_image("line.up", "--chip tz4101 --flash-kb 256 --seed 21");
        fs::copy_file(image, sim.dir() / "line.up");
        std::ifstream registry(sim.dir() / "registry.json");
        url = nlohmann::json::parse(registry)["http"]["url"].get<std::string>() + "line.up";
    }
    std::vector<std::string> board_commands() const {
        std::vector<std::string> out;
        for (const auto& line : testing::fixture_board_log(sim.dir())) {
            const auto begin = line.find("received CMD ");
            if (begin == std::string::npos) continue;
            out.push_back(line.substr(begin + 13, line.find(',', begin) - begin - 13));
        }
        return out;
    }
    bool board_heard(const std::string& command) const {
        const auto commands = board_commands();
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    }
    bool erased(int slot) const {
        const auto flash = testing::fixture_flash(sim.dir(), slot);
        return !flash.empty() && std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
    }
    bool holds_image(int slot) const {
        const auto flash = testing::fixture_flash(sim.dir(), slot);
        const auto bytes = testing::read_file(image);
        // The code before the PSM area is the image's own.
        return flash.size() > 4096 && bytes.size() > 256 + 4096 &&
               std::equal(bytes.begin() + 256, bytes.begin() + 256 + 4096, flash.begin());
    }
};

bool is_progress(const json& r, int slot) {
    return r.value("response", "") == "start_bron" && r["payload"].value("total_finish", false) == false &&
           r["payload"]["item"].value("index", -1) == slot;
}
int percent_of(const json& r) { return r["payload"]["item"].value("percent", 0); }
bool is_final(const json& r, int slot) {
    return is_progress(r, slot) && r["payload"]["item"].value("is_finish", false);
}
bool is_total_finish(const json& r) {
    return r.value("response", "") == "start_bron" && r["payload"].value("total_finish", false) == true;
}
bool is_answer(const json& r, const std::string& name) { return r.value("response", "") == name; }

// One corvane-service and its line client.
class line_client {
public:
    explicit line_client(fixture& f) : f_(f) {
        service_ = std::make_unique<testing::service_process>(std::vector<std::string>{"--port", "0"},
                                                              f.sim.home() / "service.log");
        client_ = std::make_unique<testing::ws_test_client>(service_->port());
        EXPECT_EQ(client_->receive(10s), connection_accepted_text);
    }
    ~line_client() {
        // What the service said, for a case that failed.
        if (::testing::Test::HasFailure()) {
            const auto lines = testing::read_lines(f_.sim.home() / "service.log");
            const std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
            for (std::size_t i = from; i < lines.size(); ++i) std::cerr << "service: " << lines[i] << "\n";
        }
    }
    line_client(const line_client&) = delete;
    line_client& operator=(const line_client&) = delete;
    testing::service_process& service() { return *service_; }
    const std::vector<json>& seen() const { return seen_; }

    void send(const std::string& name, json payload) {
        client_->send_request(name, ojson::parse(payload.dump()));
    }
    // Reads responses until `done` holds for one; that one, or null after `limit`.
    json until(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = client_->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!text) break;
            seen_.push_back(json::parse(*text));
            if (done(seen_.back())) return seen_.back();
        }
        return nullptr;
    }
    json ask(const std::string& name, json payload) {
        send(name, std::move(payload));
        return until([&](const json& r) { return is_answer(r, name); }, 30s);
    }
    // Settings, image and the start of a run over both slots.
    void start_run(bool rebron = false, json slot_list = nullptr) {
        if (!rebron) {
            ASSERT_EQ(ask("set_config", json{{"bron_slot", f_.slots}, {"rf_check", false},
                                             {"firmware_bt_addr", "AA:BB:CC:05:00:00"}})["payload"]["error_code"],
                      0);
            ASSERT_EQ(ask("set_config", json{{"bron_up_file_url", f_.url}})["payload"]["error_code"], 0);
            // The new loader's scan names both slots.
            json slots;
            for (int tries = 0; tries < 50; ++tries) {
                slots = ask("slot_polling", json::object())["payload"]["slots"];
                if (slots == all_slots()) break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_EQ(slots, all_slots());
        }
        run_from_ = seen_.size();
        send("start_bron", json{{"control_com", board_description},
                                {"slot_list", slot_list.is_null() ? all_slots() : slot_list},
                                {"is_rebron", rebron}});
    }
    json all_slots() const {
        json list = json::array();
        for (int slot = 0; slot < f_.slots; ++slot) list.push_back(slot);
        return list;
    }
    // Passes every device whose final report came (and is a success), until
    // the run's total finish; that response, or null.
    json pass_the_rest(const std::set<int>& judged = {}) {
        std::set<int> done = judged;
        for (std::size_t i = run_from_; i < seen_.size(); ++i)
            for (int slot = 0; slot < f_.slots; ++slot)
                if (is_final(seen_[i], slot) && !done.count(slot)) {
                    done.insert(slot);
                    send("finish_bron", json{{"index", slot}, {"is_success", true}});
                }
        return until([&](const json& r) {
            for (int slot = 0; slot < f_.slots; ++slot)
                if (is_final(r, slot) && !done.count(slot)) {
                    done.insert(slot);
                    send("finish_bron", json{{"index", slot}, {"is_success", true}});
                }
            return is_total_finish(r);
        });
    }
    // Where the first response of the last run matching `what` is in the
    // order received (-1: none).
    long position(const std::function<bool(const json&)>& what) const {
        auto it = std::find_if(seen_.begin() + static_cast<long>(run_from_), seen_.end(), what);
        return it == seen_.end() ? -1 : it - seen_.begin();
    }

private:
    fixture& f_;
    std::unique_ptr<testing::service_process> service_;
    std::unique_ptr<testing::ws_test_client> client_;
    std::vector<json> seen_;
    std::size_t run_from_ = 0;  // where the last run's responses begin
};

// The lines of a device's log that name `command` ("chip_erase"), by position.
std::vector<std::size_t> log_positions(const fixture& f, int slot, const std::string& command) {
    std::vector<std::size_t> at;
    const auto lines = testing::fixture_log(f.sim.dir(), slot);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("cmd=" + command + " ") != std::string::npos) at.push_back(i);
    return at;
}

// ---- rejects --------------------------------------------------------------------

struct reject_case {
    const char* name;
    int at_percent;  // -1: after the final report
};

class rejects : public ::testing::TestWithParam<reject_case> {};

// Slot 0 is rejected while it burns or after it has finished: the answer
// (1017) comes at once, the burn stops with its final report, the device is
// erased, and only then does the board hear of the slot. Slot 1 passes.
TEST_P(rejects, TheRejectedDeviceLeavesEmptyAndTheBoardHearsOfItAfterTheErase) {
    const reject_case c = GetParam();
    fixture f;
    line_client line(f);
    line.start_run();
    const json moment = line.until([&](const json& r) {
        if (c.at_percent < 0) return is_final(r, 0);
        return is_progress(r, 0) && percent_of(r) >= c.at_percent;
    });
    ASSERT_FALSE(moment.is_null());
    line.send("finish_bron", json{{"index", 0}, {"is_success", false}});
    const json answer = line.until([](const json& r) { return is_answer(r, "finish_bron"); }, 5s);
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["payload"]["error_code"], error_code::client_reported_failure);
    EXPECT_EQ(answer["payload"]["is_success"], false);
    EXPECT_FALSE(f.board_heard("PROCESS_RESULT slot=0"));

    const json total = line.pass_the_rest({0});
    ASSERT_FALSE(total.is_null()) << "no total finish";
    EXPECT_EQ(total["payload"]["error_code"], 0);
    const long final0 = line.position([](const json& r) { return is_final(r, 0); });
    ASSERT_GE(final0, 0);
    const json& report = line.seen()[static_cast<std::size_t>(final0)]["payload"]["item"];
    // A device rejected mid-burn stopped there; one rejected after its end had finished.
    EXPECT_EQ(report["error_code"], c.at_percent < 0 ? 0 : error_code::cancelled) << report.dump();
    EXPECT_LT(final0, line.position(is_total_finish));

    EXPECT_TRUE(f.erased(0));
    EXPECT_TRUE(f.holds_image(1));
    // The erase came after the last piece written, and the board heard of the
    // slot after the erase.
    const auto erases = log_positions(f, 0, "chip_erase");
    const auto writes = log_positions(f, 0, "flash_write");
    ASSERT_FALSE(erases.empty());
    ASSERT_FALSE(writes.empty());
    EXPECT_GT(erases.back(), writes.back());
    EXPECT_GE(erases.size(), 2u);
    const auto commands = f.board_commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "PROCESS_RESULT slot=0"), commands.end());
    EXPECT_EQ(commands.back(), "FINISH slot=0");
    // No erase failure was reported for it.
    for (const auto& r : line.seen())
        if (is_progress(r, 0)) {
            EXPECT_NE(r["payload"]["item"]["error_code"], error_code::uart_chip_erase_failed);
        }
}

INSTANTIATE_TEST_SUITE_P(factory_verdicts, rejects,
                         ::testing::Values(reject_case{"at10", 10}, reject_case{"at50", 50},
                                           reject_case{"after_the_final_report", -1}),
                         [](const auto& test) { return std::string(test.param.name); });

// Rejected devices that cannot be erased: slot 0's port goes away after its
// burn, slot 1 never answers at power-on. Each is reported to the client
// (1006) before the board hears of it, recorded with the verdict on the burn
// it judged, and listed by slot.
TEST(factory_verdicts, ARejectedDeviceThatCannotBeErasedIsReportedRecordedAndListed) {
    fixture f;
    f.sim.run("fixture-fault 1:no-handshake");
    line_client line(f);
    line.start_run();
    std::set<int> rejected;
    const json total = line.until([&](const json& r) {
        for (int slot = 0; slot < slot_count; ++slot)
            if (is_final(r, slot) && !rejected.count(slot)) {
                rejected.insert(slot);
                if (slot == 0) f.sim.run("fixture-fault 0:vanish");
                line.send("finish_bron", json{{"index", slot}, {"is_success", false}});
            }
        return is_total_finish(r);
    });
    ASSERT_FALSE(total.is_null());
    const long end = line.position(is_total_finish);
    for (int slot = 0; slot < slot_count; ++slot) {
        SCOPED_TRACE(slot);
        const long report = line.position([&](const json& r) {
            return is_progress(r, slot) && r["payload"]["item"]["error_code"] == error_code::uart_chip_erase_failed;
        });
        ASSERT_GE(report, 0);
        EXPECT_LT(report, end);
        EXPECT_GT(report, line.position([&](const json& r) {
            return is_answer(r, "finish_bron") && r["payload"]["index"] == slot;
        }));
        const std::string message = line.seen()[static_cast<std::size_t>(report)]["payload"]["item"]["error_message"];
        EXPECT_TRUE(message.starts_with("the rejected device was not erased: ")) << message;
        EXPECT_TRUE(f.board_heard("PROCESS_RESULT slot=" + std::to_string(slot)));
    }
    EXPECT_EQ(line.seen()[static_cast<std::size_t>(line.position([](const json& r) { return is_final(r, 1); }))]
                  ["payload"]["item"]["error_code"],
              error_code::no_power_on_answer);

    // The records: slot 1's failed power-on is a burn row of its own with the
    // verdict; slot 0's burn has the verdict and its erase the failure.
    auto rows = records_db::in_directory(f.sim.home()).operations({});
    ASSERT_TRUE(rows);
    std::vector<std::string> seen;
    for (const auto& row : *rows)
        seen.push_back("slot " + **row.find("slot") + " " + **row.find("operation") + " " + **row.find("error_code") +
                       " " + row.find("verdict")->value_or("-"));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"slot 0 burn 0 fail", "slot 0 erase 1006 -", "slot 1 burn 1012 fail",
                                              "slot 1 erase 1006 -"}));
    // The plain listing names each device by its slot and burn port.
    std::string listing;
    ASSERT_EQ(testing::run_command("CORVANE_HOME=" + testing::quoted(f.sim.home()) + " " +
                                       testing::quoted(testing::program_path("corvane-cli")) + " records --failed",
                                   &listing),
              0);
    for (int slot = 0; slot < slot_count; ++slot)
        EXPECT_NE(listing.find("slot " + std::to_string(slot) + " (" + testing::fixture_port(f.sim.dir(), slot) + ")"),
                  std::string::npos)
            << listing;
}

// A re-burn with the same jobs: the reject given while slot 0 burns again
// judges that burn, not the one of the run before.
TEST(factory_verdicts, InAReburnTheVerdictJudgesTheBurnItCameFor) {
    fixture f;
    line_client line(f);
    line.start_run();
    ASSERT_FALSE(line.pass_the_rest().is_null());
    line.start_run(true);
    ASSERT_FALSE(line.until([](const json& r) { return is_progress(r, 0) && percent_of(r) >= 10; }).is_null());
    line.send("finish_bron", json{{"index", 0}, {"is_success", false}});
    ASSERT_FALSE(line.pass_the_rest({0}).is_null());

    auto rows = records_db::in_directory(f.sim.home()).operations({});
    ASSERT_TRUE(rows);
    std::map<std::string, std::vector<std::string>> by_slot;
    for (const auto& row : *rows)
        by_slot[**row.find("slot")].push_back(**row.find("operation") + " " + **row.find("error_code") + " " +
                                              row.find("verdict")->value_or("-"));
    EXPECT_EQ(by_slot["0"], (std::vector<std::string>{"burn 0 pass", "burn 1206 fail"}));
    EXPECT_EQ(by_slot["1"], (std::vector<std::string>{"burn 0 pass", "burn 0 pass"}));
    EXPECT_TRUE(f.erased(0));
}

// Only a true is_success passes: absent, null, 0 and "true" are fails, and
// each such device is erased. A verdict without an index is refused and
// changes nothing.
TEST(factory_verdicts, AnythingButTrueIsAFailAndAVerdictNeedsItsIndex) {
    fixture f(4);
    line_client line(f);
    line.start_run();
    const std::vector<json> verdicts{json{{"index", 0}}, json{{"index", 1}, {"is_success", nullptr}},
                                     json{{"index", 2}, {"is_success", 0}}, json{{"index", 3}, {"is_success", "true"}}};
    std::set<int> judged;
    const json total = line.until([&](const json& r) {
        for (int slot = 0; slot < f.slots; ++slot)
            if (is_final(r, slot) && !judged.count(slot)) {
                judged.insert(slot);
                if (slot == 0) {
                    line.send("finish_bron", json{{"is_success", false}});
                    line.send("finish_bron", json{{"index", "0"}, {"is_success", false}});
                }
                line.send("finish_bron", verdicts[static_cast<std::size_t>(slot)]);
            }
        return is_total_finish(r);
    });
    ASSERT_FALSE(total.is_null());
    std::vector<json> answers;
    for (const auto& r : line.seen())
        if (is_answer(r, "finish_bron")) answers.push_back(r["payload"]);
    ASSERT_EQ(answers.size(), 6u);
    for (const auto& a : answers) {
        SCOPED_TRACE(a.dump());
        EXPECT_EQ(a["is_success"], false);
        if (!a["index"].is_number_integer()) {
            EXPECT_EQ(a["error_code"], error_code::request_incomplete);
            EXPECT_EQ(a["error_message"], "finish_bron needs the slot's index");
        } else {
            EXPECT_EQ(a["error_code"], error_code::client_reported_failure);
        }
    }
    for (int slot = 0; slot < f.slots; ++slot) {
        SCOPED_TRACE(slot);
        const long at = line.position([&](const json& r) { return is_final(r, slot); });
        ASSERT_GE(at, 0);
        EXPECT_EQ(line.seen()[static_cast<std::size_t>(at)]["payload"]["item"]["error_code"], 0);
        EXPECT_TRUE(f.erased(slot));
    }
}

// A verdict for a slot the fixture does not have is refused, a pass as well as
// a fail: nothing is passed, erased or told to the board.
TEST(factory_verdicts, AVerdictForASlotThatDoesNotExistIsRefused) {
    fixture f;
    line_client line(f);
    for (const long long index : {-1LL, 32LL, 99LL, 4294967296LL}) {
        for (const bool verdict : {true, false}) {
            SCOPED_TRACE(std::to_string(index) + (verdict ? " pass" : " fail"));
            const json answer = line.ask("finish_bron", json{{"index", index}, {"is_success", verdict}});
            ASSERT_FALSE(answer.is_null());
            EXPECT_EQ(answer["payload"]["error_code"], error_code::request_incomplete);
            EXPECT_EQ(answer["payload"]["index"], index);
            EXPECT_NE(answer["payload"]["error_message"].get<std::string>().find("there is no slot"),
                      std::string::npos);
        }
    }
}

// A verdict for a slot of the fixture that the run does not burn (its device
// was burned in an earlier run, or never) is refused, pass or fail: nothing
// is recorded, erased or told to the board; the run's own slot is judged as usual.
TEST(factory_verdicts, AVerdictForASlotOutsideTheRunIsRefused) {
    fixture f;
    line_client line(f);
    line.start_run(false, json::array({0}));
    ASSERT_FALSE(line.until([](const json& r) { return is_final(r, 0); }).is_null());
    for (const bool verdict : {true, false}) {
        SCOPED_TRACE(verdict ? "pass" : "fail");
        const json answer = line.ask("finish_bron", json{{"index", 1}, {"is_success", verdict}});
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["payload"]["error_code"], error_code::request_incomplete);
        EXPECT_NE(answer["payload"]["error_message"].get<std::string>().find("slot 1 is not in this run"),
                  std::string::npos);
    }
    EXPECT_FALSE(f.board_heard("PROCESS_RESULT slot=1"));
    EXPECT_TRUE(log_positions(f, 1, "chip_erase").empty());
    const json passed = line.ask("finish_bron", json{{"index", 0}, {"is_success", true}});
    ASSERT_FALSE(passed.is_null());
    EXPECT_EQ(passed["payload"]["error_code"], 0);
    EXPECT_TRUE(f.holds_image(0));
}

// ---- a pass before the end ----------------------------------------------------------

// A pass for a device still burning is refused: the board is not told, the
// device is not powered off, it finishes and then gets its verdict.
TEST(factory_verdicts, APassBeforeTheFinalReportIsRefusedAndTheDeviceFinishes) {
    fixture f;
    line_client line(f);
    line.start_run();
    ASSERT_FALSE(line.until([](const json& r) { return is_progress(r, 0) && percent_of(r) >= 10; }).is_null());
    line.send("finish_bron", json{{"index", 0}, {"is_success", true}});
    const json answer = line.until([](const json& r) { return is_answer(r, "finish_bron"); }, 5s);
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["payload"]["error_code"], error_code::verdict_too_early);
    EXPECT_NE(answer["payload"]["error_message"].get<std::string>().find("final report"), std::string::npos);

    const json final0 = line.until([](const json& r) { return is_final(r, 0); });
    ASSERT_FALSE(final0.is_null());
    EXPECT_EQ(final0["payload"]["item"]["error_code"], 0);
    // Until its end the board heard nothing of the slot but its power-on.
    EXPECT_FALSE(f.board_heard("PROCESS_RESULT slot=0"));
    const auto commands = f.board_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "REQUEST_POWEROFF slot=0"), 1);  // the one before its power-on

    ASSERT_FALSE(line.pass_the_rest().is_null());
    EXPECT_TRUE(f.holds_image(0));
    EXPECT_TRUE(f.holds_image(1));
}

// ---- runs that end early -------------------------------------------------------------

// Whatever ends a run before its verdicts (a new image, exit, a control
// board that stops answering), every slot's final report reaches the client
// before the run's total finish.
struct early_end {
    const char* name;
    int at_percent;  // slot 0's progress when the run is ended; -1: once it is powered
    std::function<void(fixture&, line_client&)> end;
    int run_code;                                       // error_code of the first total finish
    int slot1_code = error_code::cancelled;             // slot 1's final report
    const char* slot1_fault = nullptr;                  // given before the run
};

class early_ends : public ::testing::TestWithParam<early_end> {};

TEST_P(early_ends, EverySlotReportsBeforeTheTotalFinish) {
    const early_end& c = GetParam();
    fixture f;
    if (c.slot1_fault) f.sim.run(std::string("fixture-fault 1:") + c.slot1_fault);
    line_client line(f);
    line.start_run();
    ASSERT_FALSE(line.until([&](const json& r) {
                         if (c.at_percent < 0) return is_progress(r, 0) && r["payload"]["item"]["power"] == true;
                         return is_progress(r, 0) && percent_of(r) >= c.at_percent;
                     }).is_null());
    c.end(f, line);
    const json total = line.until(is_total_finish);
    ASSERT_FALSE(total.is_null());
    EXPECT_EQ(total["payload"]["error_code"], c.run_code);
    const long end = line.position(is_total_finish);
    for (int slot = 0; slot < slot_count; ++slot) {
        SCOPED_TRACE(slot);
        const long at = line.position([&](const json& r) { return is_final(r, slot); });
        ASSERT_GE(at, 0);
        EXPECT_LT(at, end);
        const json& item = line.seen()[static_cast<std::size_t>(at)]["payload"]["item"];
        // Stopped (1206), or done already when the stop came (a burn goes on
        // while the new image is fetched or the board's silence is waited out).
        if (slot == 1 && c.slot1_code != error_code::cancelled) {
            EXPECT_EQ(item["error_code"], c.slot1_code) << item.dump();
        } else {
            EXPECT_TRUE(item["error_code"] == error_code::cancelled || item["error_code"] == 0) << item.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    factory_verdicts, early_ends,
    ::testing::Values(
        early_end{"a_new_image", 30,
                  [](fixture& f, line_client& line) { line.send("set_config", json{{"bron_up_file_url", f.url}}); }, 0},
        early_end{"exit", 30, [](fixture&, line_client& line) { line.send("exit", json::object()); }, 0},
        // The board stops answering while slot 1 fails its handshake; the
        // run notices at the next command (slot 1's power-off), 2 s later,
        // while slot 0 burns.
        early_end{"a_lost_board", -1,
                  [](fixture& f, line_client&) { f.sim.run("fixture-fault board:drop-answer=50"); },
                  error_code::control_board_failed, error_code::no_power_on_answer, "no-handshake"}),
    [](const auto& test) { return std::string(test.param.name); });

// A service killed mid-run leaves its devices powered in their RAM loaders;
// the next service's run starts every slot from off and burns them all.
TEST(factory_verdicts, AfterAServiceKilledMidRunTheNextRunIsClean) {
    fixture f;
    {
        line_client line(f);
        line.start_run();
        ASSERT_FALSE(line.until([](const json& r) { return is_progress(r, 1) && percent_of(r) >= 30; }).is_null());
        line.service().signal(SIGKILL);
        EXPECT_EQ(line.service().wait(10s), 128 + SIGKILL);
    }
    const std::size_t from = f.board_commands().size();
    line_client line(f);
    line.start_run();
    ASSERT_FALSE(line.pass_the_rest().is_null());
    for (int slot = 0; slot < slot_count; ++slot) {
        SCOPED_TRACE(slot);
        const long at = line.position([&](const json& r) { return is_final(r, slot); });
        ASSERT_GE(at, 0);
        const json& item = line.seen()[static_cast<std::size_t>(at)]["payload"]["item"];
        EXPECT_EQ(item["error_code"], 0) << item.dump();
        EXPECT_TRUE(f.holds_image(slot));
    }
    // Each slot was powered off before its power-on.
    auto commands = f.board_commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<long>(from));
    for (int slot = 0; slot < slot_count; ++slot) {
        const auto off = std::find(commands.begin(), commands.end(), "REQUEST_POWEROFF slot=" + std::to_string(slot));
        const auto on = std::find(commands.begin(), commands.end(), "REQUEST_POWERON slot=" + std::to_string(slot));
        EXPECT_LT(off, on) << slot;
    }
}

}  // namespace
}  // namespace corvane
