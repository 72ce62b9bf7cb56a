// A line's stations on one PostgreSQL server end to end: each station a
// corvane-cli process with its own data directory and its own simulator,
// burning at once from one address base through leases of the server. Four
// stations give 32 different addresses, each in its device's flash and on
// the server; the server stopped mid-run, they finish within their leases and
// their outboxes reach the server once it is back, nothing twice; a lease
// spent while the server is away is refused with 1201 and nothing burned;
// two stations restored from one backup give no address twice.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "records/records_db.h"
#include "runtime/config_json_file.h"
#include "runtime/console_sink.h"
#include "runtime/protocol.h"
#include "support/burned_identity.h"
#include "support/engine_burn.h"
#include "support/private_postgresql.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::quoted;

// One station: its simulator, its data directory (the simulator's home) with
// a developer store at AA:AA:AA:AA:A1:23 and station.json naming the server.
struct station {
    std::unique_ptr<testing::sim_process> sim;
    fs::path home;
    fs::path image;
    std::vector<std::string> volumes;
};

struct run_result {
    int status = -1;
    std::string out, err;
};

class line : public testing::postgresql_test {
protected:
    void SetUp() override {
        ::unsetenv("CORVANE_RECORDS_URL");
        postgresql_test::SetUp();
    }
    void TearDown() override {
        // A test that failed with the server paused leaves it running for the next.
        if (server) server->resume();
    }

    station make_station(const std::string& name, long long lease_size, int devices,
                         const std::string& serve_args = "") {
        station made;
        made.sim = std::make_unique<testing::sim_process>(serve_args);
        made.home = made.sim->home();
        testing::write_identity_store(made.home / "dev_config.json", dev_config_defaults());
        std::ofstream(made.home / "station.json")
            << json{{"records_url", url_}, {"station", name}, {"lease_size", lease_size}}.dump();
        made.image = made.sim->make_image("line.up", "--chip tz4101 --flash-kb 128");
        for (int i = 0; i < devices; ++i) made.volumes.push_back(made.sim->plug("--chip tz4101 --flash-kb 128"));
        return made;
    }

    // corvane-cli with the station's data directory and simulator.
    static run_result cli(const station& at, const std::string& arguments) {
        static std::atomic<int> runs{0};
        const fs::path err = at.home / ("stderr-" + std::to_string(runs++) + ".txt");
        run_result run;
        run.status = testing::run_command("CORVANE_SIM=" + quoted(at.sim->dir()) + " CORVANE_HOME=" +
                                              quoted(at.home) + " timeout 120 " +
                                              quoted(testing::program_path("corvane-cli")) + " " + arguments +
                                              " </dev/null 2>" + quoted(err),
                                          &run.out);
        run.err = testing::read_text(err);
        return run;
    }
    static run_result burn(const station& at) {
        return cli(at, "--verbose burn --image " + quoted(at.image) + " --wait-devices " +
                           std::to_string(at.volumes.size()) + " --json");
    }
    // The stations' burns, all at once.
    static std::vector<run_result> burn_at_once(const std::vector<station*>& stations) {
        std::vector<run_result> results(stations.size());
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < stations.size(); ++i)
            runs.emplace_back([&, i] { results[i] = burn(*stations[i]); });
        for (auto& run : runs) run.join();
        return results;
    }

    // One number the server answers (-1 when it does not).
    long long on_server(const std::string& sql) const {
        PGconn* connection = PQconnectdb(url_.c_str());
        PGresult* answer = PQexec(connection, sql.c_str());
        long long value = -1;
        if (PQresultStatus(answer) == PGRES_TUPLES_OK && PQntuples(answer) == 1) value = std::stoll(PQgetvalue(answer, 0, 0));
        PQclear(answer);
        PQfinish(connection);
        return value;
    }
    records_location server_location() const { return {records_location::postgresql, {}, url_, {}}; }

    // Every address of the stations' devices, as their flash holds it; each once.
    static std::set<std::string> burned_addresses(const std::vector<station*>& stations) {
        std::set<std::string> addresses;
        std::size_t devices = 0;
        for (const auto* at : stations)
            for (const auto& volume : at->volumes) {
                const std::string address = testing::burned_address(*at->sim, volume, at->image);
                EXPECT_FALSE(address.empty()) << volume;
                addresses.insert(address);
                ++devices;
            }
        EXPECT_EQ(addresses.size(), devices) << "an address was burned twice";
        return addresses;
    }

    // The server holds one allocation and one successful burn for each
    // address, and nothing given out twice.
    void expect_on_server(const std::set<std::string>& addresses) {
        records_db db(server_location());
        std::string why;
        const auto allocations = db.table("allocations", &why);
        ASSERT_TRUE(allocations) << why;
        std::multiset<std::string> allocated, burned;
        for (const auto& row : *allocations) allocated.insert(row.find("address")->value_or(""));
        const auto operations = db.operations({}, &why);
        ASSERT_TRUE(operations) << why;
        for (const auto& row : *operations) {
            EXPECT_EQ(row.find("error_code")->value_or(""), "0");
            EXPECT_TRUE(row.find("allocation_id")->has_value());
            burned.insert(row.find("address")->value_or(""));
        }
        EXPECT_EQ(allocated, std::multiset<std::string>(addresses.begin(), addresses.end()));
        EXPECT_EQ(burned, std::multiset<std::string>(addresses.begin(), addresses.end()));
        const auto duplicates = db.duplicates(&why);
        ASSERT_TRUE(duplicates) << why;
        EXPECT_TRUE(duplicates->empty());
        EXPECT_EQ(on_server("SELECT COUNT(*) FROM reuses"), 0);
    }

    static long long waiting_in_outbox(const station& at) {
        records_db own(at.home / "records.sqlite");
        return own.queued_count().value_or(-1);
    }

};

TEST_F(line, FourStationsBurningEightDevicesEachAtOnceGiveThirtyTwoAddresses) {
    std::vector<station> stations;
    for (int i = 0; i < 4; ++i) stations.push_back(make_station("station" + std::to_string(i), 8, 8));
    std::vector<station*> all;
    for (auto& at : stations) all.push_back(&at);
    const auto results = burn_at_once(all);
    for (const auto& result : results) ASSERT_EQ(result.status, 0) << result.out << result.err;

    const auto addresses = burned_addresses(all);
    EXPECT_EQ(addresses.size(), 32u);
    expect_on_server(addresses);
    // One lease of eight per station, side by side from the base.
    EXPECT_EQ(on_server("SELECT COUNT(DISTINCT station) FROM leases"), 4);
    EXPECT_EQ(on_server("SELECT MAX(first_counter + size) FROM leases"), 32);
    EXPECT_EQ(*addresses.begin(), "AA:AA:AA:AA:A1:23");
    for (const auto& at : stations) EXPECT_EQ(waiting_in_outbox(at), 0);
    // The counter of a station without a server is not what a line uses.
    config_json_file store(stations[0].home / "dev_config.json", dev_config_defaults());
    EXPECT_EQ(read_counter(store.read({"firmware_bt_incr"})), 0);
    const auto checked = cli(stations[0], "records check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(line, TheServerStoppedMidRunStationsFinishAndTheirRecordsReachItOnce) {
    std::vector<station> stations;
    // Device latencies as a real desk has them, so the run is still going when the server stops.
    for (int i = 0; i < 4; ++i) stations.push_back(make_station("station" + std::to_string(i), 8, 8, "--timing real"));
    std::vector<station*> all;
    for (auto& at : stations) all.push_back(&at);
    std::vector<run_result> results;
    std::thread runs([&] { results = burn_at_once(all); });
    // Each station holds its lease once it allocated its first address: then the server stops.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (on_server("SELECT COUNT(*) FROM leases") < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool paused = server->pause();
    runs.join();
    ASSERT_TRUE(paused);
    for (const auto& result : results) ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto addresses = burned_addresses(all);
    EXPECT_EQ(addresses.size(), 32u);

    long long waiting = 0;
    for (const auto& at : stations) waiting += waiting_in_outbox(at);
    EXPECT_GT(waiting, 0) << "every record reached the server before it stopped";
    const auto away = cli(stations[0], "records send");
    EXPECT_EQ(away.status, 1) << away.out;
    EXPECT_NE(away.err.find("records wait in"), std::string::npos) << away.err;

    ASSERT_TRUE(server->resume());
    for (int twice = 0; twice < 2; ++twice)
        for (const auto& at : stations) {
            const auto sent = cli(at, "records send");
            EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
            EXPECT_EQ(waiting_in_outbox(at), 0);
        }
    expect_on_server(addresses);
}

TEST_F(line, ALeaseSpentWhileTheServerIsAwayIsRefusedWith1201AndNothingIsBurned) {
    station at = make_station("station1", 2, 3);
    // The engine in this process is the station: it keeps its lease from burn to burn.
    ::setenv("CORVANE_SIM", at.sim->dir().c_str(), 1);
    config_json_file store(at.home / "dev_config.json", dev_config_defaults());
    for (int i = 0; i < 2; ++i) {
        const json burned = testing::burn_in_process(store, at.volumes[static_cast<std::size_t>(i)], at.image);
        ASSERT_EQ(burned.value("error_code", -1), 0) << burned;
    }
    ASSERT_TRUE(server->pause());
    std::mutex mutex;
    std::string console;
    set_console_sink([&](std::string_view text) {
        std::lock_guard lock(mutex);
        console += std::string(text) + "\n";
    });
    const json refused = testing::burn_in_process(store, at.volumes[2], at.image);
    set_console_sink({});
    EXPECT_EQ(refused.value("error_code", -1), error_code::identity_failed) << refused;
    EXPECT_EQ(testing::touched(*at.sim, at.volumes[2]), "");
    EXPECT_NE(console.find("no address allocated for device"), std::string::npos) << console;
    EXPECT_NE(console.find("is spent and no new one can be had"), std::string::npos) << console;
    ASSERT_TRUE(server->resume());
    // Back: the two burns and the refusal reach the server; no address went to the refused device.
    EXPECT_EQ(cli(at, "records send").status, 0);
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM allocations"), 2);
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM operations WHERE error_code = 0 AND allocation_id IS NOT NULL"), 2);
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM operations WHERE error_code = 1201 AND address = ''"), 1);
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM leases"), 1);
}

TEST_F(line, TwoStationsRestoredFromOneBackupGiveNoAddressTwice) {
    station first = make_station("station1", 4, 2);
    ASSERT_EQ(burn(first).status, 0);
    // Its data directory backed up now, while half of its lease is unused,
    // and restored onto two stations.
    station restored[2] = {make_station("other", 4, 2), make_station("other", 4, 2)};
    for (auto& at : restored)
        for (const auto& entry : fs::directory_iterator(first.home))
            if (entry.is_regular_file() && entry.path().extension() != ".up")
                fs::copy_file(entry.path(), at.home / entry.path().filename(), fs::copy_options::overwrite_existing);
    const auto results = burn_at_once({&restored[0], &restored[1]});
    for (const auto& result : results) ASSERT_EQ(result.status, 0) << result.out << result.err;

    const auto addresses = burned_addresses({&first, &restored[0], &restored[1]});
    EXPECT_EQ(addresses.size(), 6u);
    expect_on_server(addresses);
    // Each restored station leased anew; the rest of the first lease is abandoned.
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM leases"), 3);
    EXPECT_EQ(on_server("SELECT COUNT(*) FROM allocations WHERE counter IN (2, 3)"), 0);
}

}  // namespace
}  // namespace corvane
