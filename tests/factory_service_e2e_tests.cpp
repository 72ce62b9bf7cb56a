// corvane-service in factory mode driven over its WebSocket as a hostile or
// careless line client would: images that cannot be burned whole, clients that
// leave with requests pending, refused and flooding connections. Each test
// runs its own simulated fixture and service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <thread>

#include "burn_service/burns.h"
#include "image/up_file.h"
#include "runtime/protocol.h"
#include "support/fixture_board.h"
#include "support/image_variants.h"
#include "support/service_process.h"
#include "support/slow_http_server.h"
#include "support/sim_process.h"
#include "support/ws_test_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* board_description = "Corvane Control Board (fixture-board)";

std::string http_url(const testing::sim_process& sim, const std::string& path) {
    std::ifstream in(sim.dir() / "registry.json");
    return nlohmann::json::parse(in)["http"]["url"].get<std::string>() + path;
}

// A simulator with a fixture of `slots` and its HTTP service, the service
// beside it, and one accepted client.
struct served_fixture {
    explicit served_fixture(int slots, const std::string& extra = "")
        : sim("--fixture " + std::to_string(slots) + " --fixture-chip tz4101 --http 0" + extra),
          service({"--port", "0"}, sim.home() / "service.log") {}

    std::unique_ptr<testing::ws_test_client> connect() {
        auto client = std::make_unique<testing::ws_test_client>(service.port());
        EXPECT_EQ(client->receive(5s), connection_accepted_text);
        return client;
    }
    std::string log() const { return testing::read_text(sim.home() / "service.log"); }

    testing::sim_process sim;
    testing::service_process service;
};

ojson ask(testing::ws_test_client& client, const std::string& name, const ojson& payload = ojson::object(),
          std::chrono::milliseconds limit = 30s) {
    client.send_request(name, payload);
    auto answer = client.wait_for(name, limit);
    return answer ? (*answer)["payload"] : ojson();
}

// An image cut short or with its PSM area over the program is refused by
// set_config (the installed image stays); one cut short that is in place when
// a run starts is burned into no device, and no address is spent on it.
TEST(factory_service, ImagesThatCannotBeBurnedWholeAreRefusedAndSpendNothing) {
    served_fixture fixture(2);
    auto& sim = fixture.sim;
    const fs::path good_path = sim.make_image("good.up", "--chip tz4101 --flash-kb 128 --seed 21");
    const bytes good = testing::read_file(good_path);
    const bytes cut = testing::truncated_copy(good);
    testing::write_bytes(sim.dir() / "good.up", good);
    testing::write_bytes(sim.dir() / "cut.up", cut);
    testing::write_bytes(sim.dir() / "over.up",
                         testing::with_psm_entry(good, testing::partition_address(good, "CODE") + 0x1000, 0x2000));
    auto client = fixture.connect();
    ASSERT_EQ(ask(*client, "set_config", {{"bron_up_file_url", http_url(sim, "good.up")}})["error_code"], 0);
    const fs::path installed = sim.home() / "download.up";
    ASSERT_EQ(testing::read_file(installed), good);

    for (const char* name : {"cut.up", "over.up"}) {
        SCOPED_TRACE(name);
        const ojson answer = ask(*client, "set_config", {{"bron_up_file_url", http_url(sim, name)}});
        EXPECT_EQ(answer["error_code"], error_code::invalid_up_file);
        EXPECT_EQ(answer["error_message"], "Invalid up file format!");
        EXPECT_EQ(testing::read_file(installed), good);
    }
    // The console says why.
    EXPECT_NE(fixture.log().find("cut.up not installed: the image is truncated: its header gives an image length of"),
              std::string::npos);
    EXPECT_NE(fixture.log().find("over.up not installed: its PSM area lies over"), std::string::npos);

    // Put in place behind the service's back: every job refuses it.
    testing::write_bytes(installed, cut);
    const ojson counter_before = ask(*client, "get_config")["firmware_bt_incr"];
    const auto flash_before = testing::fixture_flash(sim.dir(), 0);
    client->send_request("start_bron", {{"control_com", board_description}, {"slot_list", {0, 1}}, {"is_rebron", false}});
    std::set<int> finished;
    while (finished.size() < 2) {
        auto progress = client->wait_for("start_bron", 30s);
        ASSERT_TRUE(progress);
        const ojson& item = (*progress)["payload"]["item"];
        ASSERT_FALSE((*progress)["payload"]["total_finish"].get<bool>()) << progress->dump();
        if (!item.value("is_finish", false)) continue;
        EXPECT_EQ(item["error_code"], error_code::invalid_up_file);
        EXPECT_EQ(item["bt_addr_incr"], "");
        finished.insert(item["index"].get<int>());
    }
    EXPECT_EQ(testing::fixture_flash(sim.dir(), 0), flash_before);
    for (int slot : {0, 1}) {
        for (const auto& line : testing::fixture_log(sim.dir(), slot))
            EXPECT_EQ(line.find("chip_erase"), std::string::npos) << line;
        client->send_request("finish_bron", {{"index", slot}, {"is_success", false}});
    }
    for (;;) {
        auto progress = client->wait_for("start_bron", 30s);
        ASSERT_TRUE(progress);
        if ((*progress)["payload"]["total_finish"] == true) break;
    }
    EXPECT_EQ(ask(*client, "get_config")["firmware_bt_incr"], counter_before);
}

// Connects until the service accepts (a client that has just left may still
// be counted for a moment).
std::unique_ptr<testing::ws_test_client> connect_when_free(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto client = std::make_unique<testing::ws_test_client>(port);
        if (client->receive(5s) == std::string(connection_accepted_text)) return client;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

// Runs slots `slots` to their total finish, passing every device that
// succeeded; the final reports by slot.
std::map<int, ojson> run_to_the_end(testing::ws_test_client& client, const std::vector<int>& slots) {
    client.send_request("start_bron", {{"control_com", board_description}, {"slot_list", slots}, {"is_rebron", false}});
    std::map<int, ojson> finals;
    for (;;) {
        auto progress = client.wait_for("start_bron", 60s);
        if (!progress) break;
        const ojson& payload = (*progress)["payload"];
        if (payload["total_finish"] == true) break;
        const ojson& item = payload["item"];
        if (!item.value("is_finish", false)) continue;
        finals[item["index"].get<int>()] = item;
        client.send_request("finish_bron", {{"index", item["index"]}, {"is_success", item["is_success"]}});
    }
    return finals;
}

// Client A asks for an image from a slow server and leaves with a request
// still queued; client B then runs the fixture. A's fetch is abandoned (the
// server sees it hang up), its queued request is dropped with a console line,
// and B's run burns the image B found installed.
TEST(factory_service, ADepartedClientsRequestsNeverActForTheNextClient) {
    served_fixture fixture(2, " --timing real");
    auto& sim = fixture.sim;
    const fs::path first_path = sim.make_image("first.up", "--chip tz4101 --flash-kb 64 --seed 31");
    testing::write_bytes(sim.dir() / "first.up", testing::read_file(first_path));
    const bytes second = testing::read_file(sim.make_image("second.up", "--chip tz4101 --flash-kb 64 --seed 32"));
    // The whole image in about two seconds, after half a second.
    testing::slow_http_server slow(second, 500ms, second.size() / 20, 100ms);

    auto a = fixture.connect();
    ASSERT_EQ(ask(*a, "set_config", {{"bron_up_file_url", http_url(sim, "first.up")}})["error_code"], 0);
    a->send_request("set_config", {{"bron_up_file_url", slow.url("second.up")}});
    a->send_request("set_config", {{"bron_slot", 1}});
    while (slow.requests() == 0) std::this_thread::sleep_for(10ms);
    a->close();
    a.reset();

    auto b = connect_when_free(fixture.service.port());
    ASSERT_TRUE(b);
    const auto finals = run_to_the_end(*b, {0, 1});
    ASSERT_EQ(finals.size(), 2u);
    for (const auto& [slot, item] : finals) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(item["error_code"], 0) << item.dump();
        const auto flash = testing::fixture_flash(sim.dir(), slot);
        const bytes first = testing::read_file(first_path);
        // The program area of the image B found installed (before the PSM area).
        const std::size_t psm = testing::partition_address(first, "PSMP");
        EXPECT_TRUE(std::equal(first.begin() + up_header_size, first.begin() + up_header_size + psm, flash.begin()));
    }
    EXPECT_EQ(slow.completed(), 0);
    EXPECT_EQ(slow.abandoned(), 1);
    EXPECT_EQ(testing::read_file(sim.home() / "download.up"), testing::read_file(first_path));
    EXPECT_EQ(ask(*b, "get_config")["bron_slot"]["current"], 6);
    const std::string log = fixture.log();
    EXPECT_NE(log.find("dropped 1 waiting request of a client that has gone, the first: {\"request\":\"set_config\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("not installed: the client that asked for it has gone"), std::string::npos) << log;
}

// Refused connections are told why and closed; hundreds of them leave the
// service serving its client. A run that can burn none of its slots says so.
TEST(factory_service, RefusedConnectionsAreClosedAndAnEmptyRunIsAnError) {
    served_fixture fixture(1);
    auto client = fixture.connect();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        testing::ws_test_client refused(fixture.service.port());
        ASSERT_EQ(refused.receive(5s), std::string(connection_refused_text));
        ASSERT_EQ(refused.receive(5s), std::nullopt);
        ASSERT_TRUE(refused.closed());
        ASSERT_EQ(refused.close_code(), burns_refused_close_code);
    }
    ASSERT_EQ(ask(*client, "get_version")["error_code"], 0);

    const fs::path image = fixture.sim.make_image("empty-run.up", "--chip tz4101 --flash-kb 64 --seed 41");
    testing::write_bytes(fixture.sim.dir() / "empty-run.up", testing::read_file(image));
    ASSERT_EQ(ask(*client, "set_config", {{"bron_up_file_url", http_url(fixture.sim, "empty-run.up")}})["error_code"], 0);
    // Slot 3 has no burn port on a fixture of one.
    client->send_request("start_bron", {{"control_com", board_description}, {"slot_list", {3}}, {"is_rebron", false}});
    const auto end = client->wait_for("start_bron", 30s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["payload"]["total_finish"], true);
    EXPECT_EQ((*end)["payload"]["error_code"], error_code::request_incomplete);
    EXPECT_NE(fixture.log().find("none of the requested slots has a burn port"), std::string::npos);
}

// A client that sends and never reads is closed with the code that says so
// once it has more waiting than it may; the service then serves the next one.
TEST(factory_service, AClientThatNeverReadsIsClosedAndTheServiceGoesOn) {
    served_fixture fixture(1);
    auto flood = fixture.connect();
    for (int i = 0; i < 20000 && !flood->closed(); ++i) flood->send_request("get_config");
    // Reading only now: what was sent before the close, then the close.
    while (flood->receive(10s)) {
    }
    EXPECT_TRUE(flood->closed());
    EXPECT_EQ(flood->close_code(), burns_overflow_close_code) << fixture.log().substr(0, 3000);
    flood.reset();
    auto next = connect_when_free(fixture.service.port());
    ASSERT_TRUE(next);
    EXPECT_EQ(ask(*next, "get_version")["error_code"], 0);
    EXPECT_NE(fixture.log().find("closed the client's connection with 1008: more than"), std::string::npos);
}

}  // namespace
}  // namespace corvane
