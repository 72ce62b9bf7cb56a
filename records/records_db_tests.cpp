#include "records/records_db.h"
#include "records/records_stats.h"
#include "records/station_records.h"
#include "records_stats_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class records : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and the test name keeps the tests of
        // one process apart.
        dir_ = fs::temp_directory_path() / ("corvane-records-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run can leave a directory whose process id is later reused; old rows in it
        // would upset the counts checked below.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "records.sqlite"; }

    // One value from a second, independent connection.
    std::string query_one(const std::string& sql) const {
        sqlite3* db = nullptr;
        // Stays empty if the open, the prepare or the first step fails, or if the value is NULL.
        // The tests compare with non-empty text, so such a failure shows up as a mismatch.
        std::string out;
        if (sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            // Finalizing comes before closing because sqlite3_close refuses while a statement is
            // outstanding. Both calls accept a null pointer.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    // The first row of `sql` from a second, independent connection: column
    // name to text (null columns absent).
    std::map<std::string, std::string> query_row(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::map<std::string, std::string> out;
        if (sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                    if (sqlite3_column_type(stmt, i) != SQLITE_NULL)
                        out[sqlite3_column_name(stmt, i)] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    fs::path dir_;
};

allocation_row row_for(const std::string& address, const std::string& device_id, long long counter = 0) {
    return {address, device_id, "AA:AA:AA:AA:A1:23", counter, "dev"};
}

TEST_F(records, NewDatabaseHasTheSchemaVersionAndWalMode) {
    records_db db(file());
    ASSERT_TRUE(db.ready());
    EXPECT_EQ(query_one("PRAGMA user_version"), std::to_string(records_db::schema_version()));
    // WAL mode is a property of the database file, so a connection that did not set it still
    // reports it.
    EXPECT_EQ(query_one("PRAGMA journal_mode"), "wal");
    // A second connection (another process) opens the same database without migrating again.
    records_db other(file());
    EXPECT_TRUE(other.ready());
}

TEST_F(records, ADatabaseOfANewerProgramIsNotTouched) {
    {
        // The inner scope closes this connection before the version is raised through the raw
        // handle.
        records_db db(file());
        ASSERT_TRUE(db.ready());
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    const std::string newer = "PRAGMA user_version=" + std::to_string(records_db::schema_version() + 1);
    ASSERT_EQ(sqlite3_exec(raw, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    records_db db(file());
    std::string why;
    EXPECT_FALSE(db.ready(&why));
    EXPECT_NE(why.find("newer"), std::string::npos) << why;
    bool saved = false;
    // The lambda sets the flag and returns true in one expression, so saved tells whether the
    // callback ran at all. An unusable database must not use up a counter value.
    auto outcome = db.allocate(row_for("AA:AA:AA:AA:A1:23", "D1"), true, [&] { return saved = true; });
    EXPECT_EQ(outcome.what, allocation_outcome::unavailable);
    EXPECT_FALSE(saved);
}

// The reuse rule, and the counter saved only together with the record.
TEST_F(records, AnAddressGivenOutAgainIsRecordedAsAReuseOrRefused) {
    records_db db(file());
    int saves = 0;
    auto save = [&] { ++saves; return true; };
    auto first = db.allocate(row_for("AA:AA:AA:AA:A1:23", "D1"), true, save);
    ASSERT_EQ(first.what, allocation_outcome::recorded);
    EXPECT_GT(first.id, 0);

    // The cases share one database, so their order matters. The refused attempt must leave saves
    // at 1 and reuses at 0; the permitted one then raises them to 2 and 1.
    struct Case {
        bool refuse;
        allocation_outcome::kind expected;
        int saves_after;
        const char* reuses;
    } cases[] = {
        {true, allocation_outcome::refused, 1, "0"},
        {false, allocation_outcome::reused, 2, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        auto again = db.allocate(row_for("AA:AA:AA:AA:A1:23", "D2"), c.refuse, save);
        EXPECT_EQ(again.what, c.expected);
        EXPECT_EQ(again.earlier_device_id, "D1");
        EXPECT_FALSE(again.earlier_time.empty());
        EXPECT_EQ(saves, c.saves_after);
        EXPECT_EQ(query_one("SELECT COUNT(*) FROM reuses"), c.reuses);
    }
    // The permitted reuse went to the reuses table, so allocations still holds just the first row.
    EXPECT_EQ(query_one("SELECT COUNT(*) FROM allocations"), "1");

    // `records check`'s question: the address twice, and no device id twice.
    auto twice = db.duplicates();
    ASSERT_TRUE(twice);
    // Three attempts were made but two lines come back: the refused one left no trace.
    ASSERT_EQ(twice->size(), 2u);
    for (const auto& line : *twice) {
        // The first star reaches the column and the second its value, which may be absent for a
        // NULL.
        EXPECT_EQ(**line.find("kind"), "address");
        EXPECT_EQ(**line.find("value"), "AA:AA:AA:AA:A1:23");
    }
}

TEST_F(records, ACounterThatCannotBeSavedLeavesNoRecord) {
    records_db db(file());
    // A callback returning false must undo the whole allocation, not merely report the failure.
    auto outcome = db.allocate(row_for("AA:AA:AA:AA:A1:23", "D1"), true, [] { return false; });
    EXPECT_EQ(outcome.what, allocation_outcome::not_saved);
    EXPECT_EQ(query_one("SELECT COUNT(*) FROM allocations"), "0");
    // The address is free for the next attempt.
    EXPECT_EQ(db.allocate(row_for("AA:AA:AA:AA:A1:23", "D1"), true, [] { return true; }).what,
              allocation_outcome::recorded);
}

// Text from devices, files and settings is stored as it stands, never run.
TEST_F(records, HostileTextIsStoredVerbatim) {
    records_db db(file());
    // The quote and parenthesis would end a literal in an INSERT built by concatenation, and the
    // dashes would comment out the rest.
    const std::string hostile = "x'); DROP TABLE allocations; --";
    ASSERT_EQ(db.allocate(row_for(hostile, hostile), false, [] { return true; }).what,
              allocation_outcome::recorded);
    operation_row op;
    op.operation = "burn";
    op.image_path = hostile;
    op.address = hostile;
    ASSERT_TRUE(db.add_operation(op));
    // The same text now serves as a filter value, so the query side is tested as well as the
    // insert.
    auto found = db.operations({.address = hostile});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(**(*found)[0].find("image_path"), hostile);
    EXPECT_EQ(query_one("SELECT address FROM allocations"), hostile);
    EXPECT_FALSE(db.table("allocations; DROP TABLE operations"));
}

TEST_F(records, OperationsAreFilteredAndJoinedWithTheirAllocation) {
    records_db db(file());
    auto allocated = db.allocate(row_for("AA:AA:AA:AA:A1:24", "D2", 1), false, [] { return true; });
    ASSERT_EQ(allocated.what, allocation_outcome::recorded);
    operation_row ok;
    ok.ended = "2026-12-17T10:00:00.000Z";
    ok.operation = "burn";
    ok.address = "AA:AA:AA:AA:A1:24";
    ok.allocation_id = allocated.id;
    // Copying first gives both rows the same operation, so the filters have to tell them apart by
    // time, address or error code.
    operation_row failed = ok;
    failed.ended = "2026-12-18T10:00:00.000Z";
    failed.error_code = 1008;
    // With no allocation id, this row has nothing to join with.
    failed.allocation_id.reset();
    failed.address = "AA:AA:AA:AA:A1:25";
    ASSERT_TRUE(db.add_operation(ok));
    auto failed_id = db.add_operation(failed);
    ASSERT_TRUE(failed_id);
    ASSERT_TRUE(db.set_verdict(*failed_id, "fail"));

    // The bare date in since works as a lower bound: it admits 2026-12-18T10:00 and leaves out
    // 2026-12-17T10:00.
    struct Case {
        operation_filter filter;
        std::vector<std::string> addresses;
    } cases[] = {
        {{}, {"AA:AA:AA:AA:A1:24", "AA:AA:AA:AA:A1:25"}},
        {{.since = "2026-12-18"}, {"AA:AA:AA:AA:A1:25"}},
        {{.failed = true}, {"AA:AA:AA:AA:A1:25"}},
        {{.address = "AA:AA:AA:AA:A1:24"}, {"AA:AA:AA:AA:A1:24"}},
        {{.operation = "erase"}, {}},
    };
    for (const auto& c : cases) {
        auto found = db.operations(c.filter);
        ASSERT_TRUE(found);
        std::vector<std::string> addresses;
        for (const auto& line : *found) addresses.push_back(**line.find("address"));
        // Comparing whole vectors checks the order too, which the indexes 0 and 1 below rely on.
        EXPECT_EQ(addresses, c.addresses);
    }
    auto all = db.operations({});
    EXPECT_EQ(**(*all)[0].find("counter"), "1");
    EXPECT_EQ(**(*all)[1].find("verdict"), "fail");
    // One star only: the counter column is present but has no value, so an operation without an
    // allocation is still listed.
    EXPECT_FALSE(*(*all)[1].find("counter"));
}

// Every column of an operation holds what the job reported, each in its own
// place: the values all differ, so two columns bound to each other's place
// (rf_power and freq_drift, say) cannot pass. Read back through a second
// connection and through the records' own query.
TEST_F(records, EveryColumnOfAnOperationReadsBackInItsOwnPlace) {
    records_db db(file());
    const auto allocated = db.allocate(row_for("AA:AA:AA:AA:A1:30", "D30", 9), false, [] { return true; });
    ASSERT_EQ(allocated.what, allocation_outcome::recorded);
    operation_row op;
    op.started = "2026-12-18T09:41:01.001Z";
    op.ended = "2026-12-18T09:41:07.512Z";
    op.duration_ms = 6511;
    op.mode = "fac";
    op.operation = "burn";
    op.slot = 5;
    op.device = "/dev/ttyUSB5";
    op.chip = "tz4106";
    op.usb_serial = "20201111000005";
    op.image_path = "/work/firmware.up";
    op.image_size = 1048576;
    op.image_fingerprint = "0DAF4340-06D80A18";
    op.allocation_id = allocated.id;
    op.address = "AA:AA:AA:AA:A1:30";
    op.device_id = "-0001A2B3";
    op.psm_names = "bt_addr,bt_name";
    op.rf_result = "passed";
    op.dcxo_trim = 41;
    op.freq_drift = 3217;
    op.rf_power = 11;
    op.gyro = R"({"gyro_x":1,"gyro_y":2,"gyro_z":3,"accel_x":4,"accel_y":5,"accel_z":6})";
    op.verification = "failed";
    op.error_code = 1008;
    op.error_message = "verify failed at block 3";
    op.process = "station-7:4242";
    const auto id = db.add_operation(op);
    ASSERT_TRUE(id);
    ASSERT_TRUE(db.set_verdict(*id, "fail"));
    const std::map<std::string, std::string> expected{
        {"id", std::to_string(*id)},
        {"started", op.started},
        {"ended", op.ended},
        {"duration_ms", "6511"},
        {"mode", "fac"},
        {"operation", "burn"},
        {"slot", "5"},
        {"device", op.device},
        {"chip", op.chip},
        {"usb_serial", op.usb_serial},
        {"image_path", op.image_path},
        {"image_size", "1048576"},
        {"image_fingerprint", op.image_fingerprint},
        {"allocation_id", std::to_string(allocated.id)},
        {"address", op.address},
        {"device_id", op.device_id},
        {"psm_names", op.psm_names},
        {"rf_result", "passed"},
        {"dcxo_trim", "41"},
        {"freq_drift", "3217"},
        {"rf_power", "11"},
        {"gyro", op.gyro},
        {"verification", "failed"},
        {"error_code", "1008"},
        {"error_message", op.error_message},
        {"verdict", "fail"},
        {"process", op.process},
        {"station", default_station_name()},
    };
    EXPECT_EQ(query_row("SELECT * FROM operations"), expected);

    const auto lines = db.operations({});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    for (const auto& [name, value] : expected) {
        const auto* read = (*lines)[0].find(name);
        ASSERT_TRUE(read && *read) << name;
        EXPECT_EQ(**read, value) << name;
    }
    EXPECT_EQ(**(*lines)[0].find("counter"), "9");
}

// The SQL of the ```sql blocks of docs/records.md, one statement each.
std::vector<std::string> documented_queries() {
    std::ifstream in(std::string(CORVANE_DOCS_DIR) + "/records.md");
    std::vector<std::string> out;
    std::string line, statement;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            inside = line == "```sql";
            continue;
        }
        if (!inside) continue;
        statement += line + "\n";
        if (line.find(';') != std::string::npos) {
            out.push_back(statement);
            statement.clear();
        }
    }
    return out;
}

// Every documented query and every filter of `records` finds its rows through
// an index: no step reads a whole table (a partial index holding only the
// failed operations may be read whole).
TEST_F(records, DocumentedQueriesAndTheListFiltersUseAnIndex) {
    records_db db(file());
    ASSERT_TRUE(db.ready());
    std::vector<std::pair<std::string, std::string>> queries;
    for (const auto& sql : documented_queries()) queries.emplace_back("docs/records.md", sql);
    ASSERT_GE(queries.size(), 5u);  // today's burns, failed verification, a device id (2), retry-failed
    const std::pair<const char*, operation_filter> filters[] = {
        {"--since", {.since = "2026-12-18"}},
        {"--failed", {.failed = true}},
        {"--address", {.address = "AA:AA:AA:AA:A1:23"}},
        {"--since --failed", {.since = "2026-12-18", .failed = true}},
        {"burn --retry-failed", {.image_path = "/work/firmware.up", .operation = "burn"}},
    };
    for (const auto& [name, filter] : filters) queries.emplace_back(name, records_db::operations_sql(filter));
    queries.emplace_back("records stats --image --since --station",
                         records_db::burn_counts_sql({"2026-12-18", "st1", "/work/firmware.up"}, nullptr));
    queries.emplace_back("records report (failed burns)", records_db::failed_burns_sql({}, nullptr));
    for (const auto& [where, sql] : queries) {
        std::string why;
        const auto plan = db.query_plan(sql, &why);
        ASSERT_TRUE(plan) << where << ": " << sql << why;
        std::string shown;
        for (const auto& step : *plan) shown += "\n  " + step;
        for (const auto& step : *plan)
            // (The stats' own intermediate rows are no table.)
            EXPECT_TRUE(!step.starts_with("SCAN ") || step.find("INDEX operations_failed") != std::string::npos ||
                        step.starts_with("SCAN (subquery-") || step == "SCAN burns")
                << where << ": " << sql << shown;
    }
}

// A station's records.sqlite as the released schema (version 2) wrote it,
// made by that program: it migrates, and every value reads back unchanged.
TEST_F(records, ADatabaseOfTheReleasedSchemaOpensUnchangedAndReadsBack) {
    fs::copy_file(fs::path(CORVANE_RECORDS_TESTDATA) / "v2.sqlite", file());
    records_db db(file());
    std::string why;
    ASSERT_TRUE(db.ready(&why)) << why;
    EXPECT_EQ(query_one("PRAGMA user_version"), std::to_string(records_db::schema_version()));
    const auto operations = db.operations({});
    ASSERT_TRUE(operations);
    ASSERT_EQ(operations->size(), 2u);
    const std::map<std::string, std::optional<std::string>> first = {
        {"id", "1"}, {"started", "2026-12-18T09:41:05.000Z"}, {"ended", "2026-12-18T09:41:07.512Z"},
        {"duration_ms", "2512"}, {"mode", "fac"}, {"operation", "burn"}, {"slot", "2"},
        {"device", "/dev/ttyUSB2"}, {"chip", "tz4106"}, {"usb_serial", ""}, {"image_path", "/work/firmware.up"},
        {"image_size", "65536"}, {"image_fingerprint", "sha256:ab12"}, {"address", "AA:AA:AA:AA:A1:24"},
        {"device_id", "-dev-0001"}, {"allocation_id", "1"}, {"address_base", "AA:AA:AA:AA:A1:23"},
        {"counter", "1"}, {"psm_names", "bt_addr,device_id"}, {"rf_result", "passed"}, {"dcxo_trim", "17"},
        {"freq_drift", "-3"}, {"rf_power", "4"}, {"gyro", "{\"gx\":1}"}, {"verification", "passed"},
        {"error_code", "0"}, {"error_message", ""}, {"verdict", "pass"}, {"process", "station1:100"}};
    for (const auto& [name, value] : first) {
        const auto* found = operations->front().find(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(*found, value) << name;
    }
    const auto& second = operations->back();
    EXPECT_EQ(*second.find("error_code"), "1201");
    EXPECT_EQ(*second.find("allocation_id"), std::nullopt);
    EXPECT_EQ(*second.find("dcxo_trim"), std::nullopt);
    EXPECT_EQ(*second.find("verdict"), std::nullopt);
    const auto reuses = db.table("reuses");
    ASSERT_TRUE(reuses);
    ASSERT_EQ(reuses->size(), 1u);
    EXPECT_EQ(*reuses->front().find("earlier_id"), "1");
    // It takes new records beside the old ones.
    const auto next = db.allocate(row_for("AA:AA:AA:AA:A1:25", "-dev-0003", 2), true, [] { return true; });
    EXPECT_EQ(next.what, allocation_outcome::recorded);
    EXPECT_EQ(next.id, 2);
}

// A line station's records.sqlite as the program of schema version 4 (leases
// and the outbox) wrote it: a burn from before the line, a lease, an address
// the server took at once, and an address with its burn and verdict waiting
// in the outbox. It migrates; the old rows name no station, the outbox still
// sends them with their origins, and new rows name the station.
TEST_F(records, ALineStationsDatabaseOfTheOutboxSchemaMigratesAndStillSends) {
    fs::copy_file(fs::path(CORVANE_RECORDS_TESTDATA) / "v4.sqlite", file());
    records_db db(file(), "line1-st1");
    std::string why;
    ASSERT_TRUE(db.ready(&why)) << why;
    EXPECT_EQ(query_one("PRAGMA user_version"), std::to_string(records_db::schema_version()));
    EXPECT_EQ(query_one("SELECT COUNT(*) FROM allocations WHERE station = ''"), "3");
    EXPECT_EQ(query_one("SELECT COUNT(*) FROM operations WHERE station = ''"), "2");
    EXPECT_EQ(query_one("SELECT process FROM leases"), "line1-st1:200");

    const auto batch = db.queued(10, &why);
    ASSERT_TRUE(batch) << why;
    ASSERT_EQ(batch->allocations.size(), 1u);
    ASSERT_EQ(batch->operations.size(), 1u);
    EXPECT_EQ(*batch->allocations[0].find("origin"), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(*batch->allocations[0].find("station"), "");
    EXPECT_EQ(*batch->operations[0].find("origin"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(*batch->operations[0].find("allocation_origin"), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(*batch->operations[0].find("verdict"), "pass");
    // Received twice by a line's records (here a file of its own), stored once, joined.
    records_db server(dir_ / "server.sqlite");
    for (int twice = 0; twice < 2; ++twice) ASSERT_TRUE(server.receive(*batch, &why)) << why;
    const auto received = server.operations({}, &why);
    ASSERT_TRUE(received) << why;
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(*received->front().find("address_base"), "AA:AA:AA:AA:A1:23");
    EXPECT_EQ(*received->front().find("station"), "");
    ASSERT_TRUE(db.dequeue(*batch, &why)) << why;
    EXPECT_EQ(db.queued_count(), 0);

    // New rows beside the old ones name the station.
    allocation_row next = row_for("AA:AA:AA:AA:A1:89", "-dev-0102", 102);
    next.origin = new_record_origin();
    const auto id = db.keep_allocation(next, true, &why);
    ASSERT_TRUE(id) << why;
    EXPECT_EQ(*id, 4);
    const auto sent = db.queued(10, &why);
    ASSERT_TRUE(sent) << why;
    ASSERT_EQ(sent->allocations.size(), 1u);
    EXPECT_EQ(*sent->allocations[0].find("station"), "line1-st1");
}

// Leases of one base follow each other, start past every address already
// recorded from the base, and leave other bases alone.
TEST_F(records, LeasesOfABaseNeverOverlapEachOtherNorRecordedAddresses) {
    records_db db(file());
    ASSERT_EQ(db.allocate(row_for("AA:AA:AA:AA:A1:2D", "-d", 10), true, [] { return true; }).what,
              allocation_outcome::recorded);
    struct case_ {
        std::string base;
        long long size, first;
    };
    const case_ cases[] = {{"AA:AA:AA:AA:A1:23", 4, 11}, {"AA:AA:AA:AA:A1:23", 64, 15},
                           {"BB:BB:BB:BB:00:00", 8, 0}, {"AA:AA:AA:AA:A1:23", 1, 79}};
    for (const auto& c : cases) {
        std::string why;
        auto lease = db.lease_addresses(c.base, c.size, "station1", &why);
        ASSERT_TRUE(lease) << why;
        EXPECT_EQ(lease->first_counter, c.first) << c.base;
        for (long long i = 0; i < c.size; ++i) EXPECT_EQ(lease->take(), c.first + i);
        EXPECT_EQ(lease->take(), std::nullopt);  // spent
    }
    EXPECT_FALSE(db.lease_addresses("AA:AA:AA:AA:A1:23", 0, "station1"));
    EXPECT_EQ(query_one("SELECT COUNT(*) || ' ' || MAX(first_counter) FROM leases"), "4 79");
}

// The figures of `records stats` on a small line's burns, filter by filter.
TEST_F(records, LineFiguresCountFirstBurnsRetriesParetoAndHours) {
    testing_fixture::write_fixture([&](const std::string& station) {
        return records_location{records_location::sqlite, file(), {}, {}, station};
    });
    records_db db(file());
    testing_fixture::expect_fixture_figures(db);
    // The Pareto's shares and the throughput's mean of the whole line.
    const auto stats = read_line_stats(db, {});
    ASSERT_TRUE(stats);
    std::vector<double> cumulative;
    for (const auto& cause : stats->line.failures) cumulative.push_back(cause.cumulative);
    EXPECT_EQ(cumulative, (std::vector<double>{3.0 / 7, 5.0 / 7, 6.0 / 7, 1.0}));
    EXPECT_DOUBLE_EQ(stats->line.failures[1].share, 2.0 / 7);
    EXPECT_DOUBLE_EQ(stats->line.first_pass_yield().value(), 2.0 / 9);
    EXPECT_DOUBLE_EQ(stats->line.passed_per_hour().value(), 5.0 / 3);
    EXPECT_EQ(stats->line.failures[0].meaning, "verification failed (CRC mismatch)");
    EXPECT_EQ(stats->line.failures[3].meaning, "rejected by the line client");
    // The latest failures, newest first: the one without identity at 11:40.
    ASSERT_EQ(stats->latest_failures.size(), 7u);
    EXPECT_EQ(stats->latest_failures[0].ended, "2026-12-18T11:40:00.000Z");
    EXPECT_EQ(stats->latest_failures[1].code, 1003);
    EXPECT_EQ(read_line_stats(db, {.since = "2027"})->line.first_pass_yield(), std::nullopt);
    // Every burn of the fixture is kept in the station it was recorded by.
    EXPECT_EQ(query_one("SELECT group_concat(DISTINCT station) FROM operations"), "st1,st2");
}

// Where a data directory's records are: the environment over the station
// settings file over the directory's own SQLite file.
TEST_F(records, TheRecordsLocationIsTheEnvironmentThenTheStationFileThenSqlite) {
    struct case_ {
        const char* environment;  // null: unset
        const char* station;      // null: no station.json
        records_location::kind what;
        std::string shown;        // part of the shown location
        std::string name;         // the station's name (empty: the host name)
        long long lease_size = 64;
    };
    const std::string sqlite_file = file().string();
    const case_ cases[] = {
        {nullptr, nullptr, records_location::sqlite, sqlite_file},
        {nullptr, R"({"other": 1})", records_location::sqlite, sqlite_file},
        {nullptr, R"({"records_url": "postgresql://station@db.line/records"})", records_location::postgresql,
         "postgresql://station@db.line/records"},
        {"postgres://env@db/records", R"({"records_url": "postgresql://file@db/records"})",
         records_location::postgresql, "postgres://env@db/records"},
        {"sqlite:///x", nullptr, records_location::invalid, "not a postgresql:// URL"},
        {nullptr, R"({"records_url": 5})", records_location::invalid, "records_url is not text"},
        {nullptr, "{not json", records_location::invalid, "not a JSON object"},
        {nullptr, R"({"station": "line1 <st2>"})", records_location::sqlite, sqlite_file, "line1 <st2>"},
        {"postgres://env@db/records", R"({"station": "st3", "records_url": "postgresql://file@db/records"})",
         records_location::postgresql, "postgres://env@db/records", "st3"},
        {nullptr, R"({"station": ["st4"]})", records_location::invalid, "station is not text"},
        {"postgres://env@db/records", "[]", records_location::invalid, "not a JSON object"},
        {nullptr, R"({"records_url": "postgresql://s@db/r", "lease_size": 8, "station": "line3-station2"})",
         records_location::postgresql, "postgresql://s@db/r", "line3-station2", 8},
        // The lease settings hold under the environment's URL too.
        {"postgresql://env@db/r", R"({"lease_size": 0})", records_location::invalid, "lease_size is not a whole number"},
        {nullptr, R"({"records_url": "postgresql://s@db/r", "lease_size": 1.5})", records_location::invalid,
         "lease_size is not a whole number"},
        {nullptr, R"({"records_url": "postgresql://s@db/r", "lease_size": 1000001})", records_location::invalid,
         "lease_size is not a whole number"},
        {nullptr, R"({"records_url": "postgresql://s@db/r", "station": ""})", records_location::invalid,
         "station is not a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.environment ? c.environment : "-") + " / " + (c.station ? c.station : "-"));
        fs::remove(station_settings_file(dir_));
        if (c.station) std::ofstream(station_settings_file(dir_)) << c.station;
        if (c.environment) ::setenv("CORVANE_RECORDS_URL", c.environment, 1);
        else ::unsetenv("CORVANE_RECORDS_URL");
        const records_location location = locate_records(dir_);
        EXPECT_EQ(location.what, c.what);
        EXPECT_NE(location.shown().find(c.shown), std::string::npos) << location.shown();
        if (c.what != records_location::invalid) {
            EXPECT_EQ(location.station, c.name.empty() ? default_station_name() : c.name);
            EXPECT_EQ(records_db(location).station(), c.name.empty() ? default_station_name() : c.name);
            EXPECT_EQ(location.lease_size, c.lease_size);
        }
        // An invalid location fails every use with its reason.
        if (c.what == records_location::invalid) {
            records_db db(location);
            std::string why;
            EXPECT_FALSE(db.ready(&why));
            EXPECT_NE(why.find(c.shown), std::string::npos) << why;
            EXPECT_EQ(db.allocate(row_for("AA:AA:AA:AA:A1:24", "d"), true, [] { return true; }).what,
                      allocation_outcome::unavailable);
        }
    }
    ::unsetenv("CORVANE_RECORDS_URL");
    EXPECT_FALSE(fs::exists(file()));
}

TEST(records_url, IsShownWithoutItsPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://station:s3cret@db.line:5432/records?sslmode=verify-full",
         "postgresql://station@db.line:5432/records?sslmode=verify-full"},
        {"postgresql://station@db.line/records", "postgresql://station@db.line/records"},
        {"postgresql://db.line/records?password=s3cret&sslmode=require", "postgresql://db.line/records?sslmode=require"},
        {"postgresql://u:p%40ss@[::1]/r", "postgresql://u@[::1]/r"},
        {"postgresql:///records?host=/run/pg&user=u", "postgresql:///records?host=/run/pg&user=u"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_password(url), shown);
}

TEST(record_time, IsUtcWithMilliseconds) {
    EXPECT_EQ(record_time(0), "1970-01-01T00:00:00.000Z");
    // The last three digits, 123, become the fraction; the zero case above shows that it is padded
    // to three places.
    EXPECT_EQ(record_time(1797595200123), "2026-12-18T12:00:00.123Z");
}

}  // namespace
}  // namespace corvane
