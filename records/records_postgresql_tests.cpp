// The records on a PostgreSQL server: a private server started here
// (support/private_postgresql.h), stopped and removed at the end.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "records/records_db.h"
#include "records/records_stats.h"
#include "records/station_records.h"
#include "records_stats_fixture.h"
#include "runtime/json.h"
#include "support/private_postgresql.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Gives each test a server URL in url_ from the base fixture and a directory of its own for local
// files, settings and pages. Tests may change url_ before calling on_server, for example to add a
// password.
class postgresql_records_test : public testing::postgresql_test {
protected:
    void SetUp() override {
        postgresql_test::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be asked for here. dir_ then stays empty, which TearDown takes as nothing to remove.
        if (IsSkipped() || HasFatalFailure()) return;
        // The process id and test name keep test runs side by side out of each other's files. A
        // leftover directory of the same name is removed first, so the checks that no
        // records.sqlite exists start from an empty place.
        dir_ = fs::temp_directory_path() / ("corvane-pg-records-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Built anew on each call from the current url_. Tests that need a station name or lease size
    // set it on the returned copy before opening a records_db with it.
    records_location on_server() const { return {records_location::postgresql, {}, url_, {}}; }

    fs::path dir_;
};

// The base is fixed and the address is not derived from it: callers choose address and counter
// independently, so the two need not add up.
allocation_row row_for(const std::string& address, const std::string& device_id,
                       long long counter = 0) {
    return {address, device_id, "AA:AA:AA:AA:A1:23", counter, "fac"};
}

// Fills the row with values that are easy to lose on the way to a database: a size past 32 bits, a
// negative trim, non-ASCII text, empty text next to a null. Callers change single fields for their
// own case.
operation_row operation_for(std::optional<std::int64_t> allocation, const std::string& address) {
    operation_row op;
    op.started = "2026-12-18T09:41:05.000Z";
    op.ended = "2026-12-18T09:41:07.512Z";
    op.duration_ms = 2512;
    op.mode = "fac";
    op.operation = "burn";
    op.slot = 3;
    op.device = "/dev/ttyUSB3";
    op.chip = "tz4106";
    op.usb_serial = "";
    // Quotes, a semicolon and a comment mark: the path reads back unchanged only if it is passed
    // as data and not pasted into the statement.
    op.image_path = "/work/it's \"quoted\"; DROP TABLE operations; --.up";
    op.image_size = 5'000'000'000LL;  // past 32 bits
    op.image_fingerprint = "sha256:00ff";
    op.allocation_id = allocation;
    op.address = address;
    op.device_id = "-dev-\xe2\x82\xac";
    op.psm_names = "bt_addr,device_id";
    op.rf_result = "passed";
    op.dcxo_trim = -17;
    op.freq_drift = 3;
    // Null here, while usb_serial and error_message are empty text. comparable() shows the two
    // differently, so a back end that turned one into the other would differ from its peer.
    op.rf_power = std::nullopt;
    op.gyro = R"({"gx":1,"gy":-2})";
    op.verification = "passed";
    op.error_code = 0;
    op.error_message = "";
    op.process = "station:1";
    return op;
}

// The same work on a records database: an allocation, a reuse, a refusal,
// two operations (one with a verdict, one failed without an allocation).
void write_the_same(records_db& db) {
    // The second argument decides what happens to an address already given out: false records a
    // reuse, true refuses. An ASSERT in this helper ends the helper but not the calling test,
    // which goes on to its own checks.
    const auto first =
        db.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-1", 1), false, [] { return true; });
    ASSERT_EQ(first.what, allocation_outcome::recorded) << first.why;
    EXPECT_EQ(
        db.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-2", 1), false, [] { return true; }).what,
        allocation_outcome::reused);
    // The refusal names the device of the first allocation, -dev-1, and not -dev-2 of the reuse in
    // between.
    const auto refused =
        db.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-3", 1), true, [] { return true; });
    EXPECT_EQ(refused.what, allocation_outcome::refused);
    EXPECT_EQ(refused.earlier_device_id, "-dev-1");
    // The callback stands for saving the counter. When it returns false the allocation must leave
    // no row, so the allocations table ends with one row and not two.
    EXPECT_EQ(
        db.allocate(row_for("AA:AA:AA:AA:A1:25", "-dev-4", 2), true, [] { return false; }).what,
        allocation_outcome::not_saved);
    std::string why;
    const auto id = db.add_operation(operation_for(first.id, "AA:AA:AA:AA:A1:24"), &why);
    ASSERT_TRUE(id) << why;
    ASSERT_TRUE(db.set_verdict(*id, "pass", &why)) << why;
    // The second operation has neither allocation nor image size, and slot -1, so nulls and a
    // negative number are read back too.
    operation_row failed = operation_for(std::nullopt, "");
    failed.error_code = 1201;
    failed.error_message = "refused: AA:AA:AA:AA:A1:24 went to -dev-1";
    failed.image_size.reset();
    failed.slot = -1;
    ASSERT_TRUE(db.add_operation(failed, &why)) << why;
}

// Every column of every row as text; the times of writing masked.
std::vector<std::map<std::string, std::string>> comparable(
    const std::optional<std::vector<record_line>>& rows) {
    std::vector<std::map<std::string, std::string>> out;
    // A failed read looks like no rows here. Two failed reads would compare equal, which is why
    // callers also check the number of rows on one side.
    if (!rows) return out;
    for (const auto& row : *rows) {
        std::map<std::string, std::string> line;
        for (std::size_t i = 0; i < row.columns.size(); ++i) {
            const auto& [name, value] = row.columns[i];
            // Text is put in quotes, integers get a suffix and null stands bare, so the text '5',
            // the integer 5 and a null cannot pass for each other.
            std::string shown =
                value ? "'" + *value + "'" + (row.integer[i] ? " integer" : "") : "null";
            // The two databases are written at different moments, so the times cannot match. A
            // value of 24 characters, the length of 2026-12-18T09:41:05.000Z, is masked; one of
            // another length stays visible and makes the comparison fail.
            if ((name == "time" || name == "allocated") && value)
                shown = value->size() == 24 ? "a time" : *value;
            line[name] = shown;
        }
        out.push_back(std::move(line));
    }
    return out;
}

TEST_F(postgresql_records_test, TheSameRecordsReadBackTheSameOnBothBackEnds) {
    // Both back ends go through the same class and the same helper, so a difference found below
    // comes from the back end and not from the work done on it.
    records_db local(dir_ / "records.sqlite");
    records_db line(on_server());
    write_the_same(local);
    write_the_same(line);
    for (const char* table : {"allocations", "reuses"}) {
        SCOPED_TRACE(table);
        const auto there = comparable(line.table(table));
        // One allocation and one reuse: the refused and the unsaved attempts of write_the_same
        // left nothing in either table.
        EXPECT_EQ(there.size(), 1u);
        EXPECT_EQ(comparable(local.table(table)), there);
    }
    const auto there = comparable(line.operations({}));
    ASSERT_EQ(there.size(), 2u);
    EXPECT_EQ(comparable(local.operations({})), there);
    // 5000000000 is above 4294967296, so a 32-bit column could not hold it. Row 0 is the operation
    // written first, the one with the verdict.
    EXPECT_EQ(there[0].at("image_size"), "'5000000000' integer");
    EXPECT_EQ(there[0].at("verdict"), "'pass'");
    // operation_for sets no address_base; the value is the base in the allocation's row, so it
    // shows that the operation was matched to its allocation.
    EXPECT_EQ(there[0].at("address_base"), "'AA:AA:AA:AA:A1:23'");
    // Every filter, and the duplicates of `records check`.
    const operation_filter filters[] = {
        {.since = "2026-12-18T09:41:07.512Z"},
        {.failed = true},
        {.address = "AA:AA:AA:AA:A1:24"},
        {.image_path = operation_for({}, "").image_path, .operation = "burn"},
        {.since = "2027"}};
    // Compares the back ends with each other and not with fixed rows, so a filter that is wrong in
    // the same way on both would pass here.
    for (const auto& filter : filters)
        EXPECT_EQ(comparable(local.operations(filter)), comparable(line.operations(filter)));
    // The two rows are the allocation and the reuse of the one address.
    const auto duplicates = comparable(line.duplicates());
    EXPECT_EQ(duplicates.size(), 2u);
    EXPECT_EQ(comparable(local.duplicates()), duplicates);
    // A second connection (another station) finds the schema in place.
    records_db other(on_server());
    std::string why;
    EXPECT_TRUE(other.ready(&why)) << why;
    EXPECT_EQ(other.operations({})->size(), 2u);
}

// The figures of `records stats` on the server: the same fixture, the same
// figures as on SQLite, filter by filter.
TEST_F(postgresql_records_test, LineFiguresAreTheSameAsOnSqlite) {
    // The fixture asks for a location by station name, so its records are written under several
    // stations into the one server database.
    testing_fixture::write_fixture([&](const std::string& station) {
        records_location location = on_server();
        location.station = station;
        return location;
    });
    records_db line(on_server());
    testing_fixture::expect_fixture_figures(line);
    // corvane-cli on the server: the same figures, the page names the server without its password.
    std::ofstream(station_settings_file(dir_)) << json{{"records_url", url_ + "&password=s3cret-word"}}.dump();
    // Runs the program on this test's directory and joins its error output to the rest, so a
    // failure shows its message. A status other than 0 fails the test but still returns the
    // output.
    const auto cli = [&](const std::string& arguments) {
        std::string out;
        const int status = testing::run_command("CORVANE_HOME='" + dir_.string() + "' '" +
                                                    testing::program_path("corvane-cli").string() + "' " +
                                                    arguments + " 2>&1",
                                                &out);
        EXPECT_EQ(status, 0) << out;
        return out;
    };
    const json stats = json::parse(cli("records stats --json"), nullptr, false);
    EXPECT_EQ(stats["line"]["devices"], 9) << stats;
    EXPECT_EQ(stats["groups"].size(), 4u) << stats;
    cli("records report --html '" + (dir_ / "line.html").string() + "'");
    std::ifstream in(dir_ / "line.html");
    const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string shown = url_;  // as HTML text: "&" as "&amp;"
    // Each search starts one past the ampersand just escaped; starting at the same place would
    // find it again and never end.
    for (auto at = shown.find('&'); at != std::string::npos; at = shown.find('&', at + 1)) shown.insert(at + 1, "amp;");
    // Compared with url_, which was never given the password, so the page must show the server's
    // address with that one parameter gone and the others in place.
    EXPECT_NE(page.find("Records: " + shown + "<br>"), std::string::npos) << page.substr(0, 2000);
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
    // With a server named in the settings, neither command may fall back to a local file.
    EXPECT_FALSE(fs::exists(dir_ / "records.sqlite"));
}

// `records check` on the server: an address given out by two stations
// names both stations.
TEST_F(postgresql_records_test, CheckNamesTheStationsThatGaveOutOneAddress) {
    records_location first = on_server(), second = on_server();
    first.station = "line1-st1";
    second.station = "line1-st2";
    records_db one(first), two(second);
    // Reuse is allowed in these four calls (false), as a refusal would leave no second record for
    // the check to find.
    ASSERT_EQ(one.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-1", 1), false, [] { return true; }).what,
              allocation_outcome::recorded);
    ASSERT_EQ(two.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-2", 1), false, [] { return true; }).what,
              allocation_outcome::reused);
    // The second address is given out twice by the same station, the case in which the message
    // names one station and not a list.
    ASSERT_EQ(two.allocate(row_for("AA:AA:AA:AA:A1:30", "-dev-3", 7), false, [] { return true; }).what,
              allocation_outcome::recorded);
    ASSERT_EQ(two.allocate(row_for("AA:AA:AA:AA:A1:30", "-dev-4", 7), false, [] { return true; }).what,
              allocation_outcome::reused);
    // The check runs as a third station that gave out nothing, so what it reports must come from
    // the records of the others.
    std::ofstream(station_settings_file(dir_)) << json{{"records_url", url_}, {"station", "line1-st3"}}.dump();
    std::string out;
    const int status = testing::run_command("CORVANE_HOME='" + dir_.string() + "' '" +
                                                testing::program_path("corvane-cli").string() + "' records check 2>&1",
                                            &out);
    // Status 1 is the answer for duplicates found, not for a failed run; the texts below tell the
    // two apart.
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("address AA:AA:AA:AA:A1:24 given out 2 times across the stations line1-st1, line1-st2:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("address AA:AA:AA:AA:A1:30 given out 2 times at station line1-st2:"), std::string::npos)
        << out;
    EXPECT_NE(out.find("device -dev-1  station line1-st1"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_ / "records.sqlite"));
}

// corvane-cli on the records of a data directory whose station.json names
// the server: the records commands read the server, no file is made, and
// the password in the URL is never printed.
TEST_F(postgresql_records_test, TheCliRecordsCommandsReadTheServerOfStationJson) {
    // The server is opened and the settings are written with the same URL, password included, so
    // the program has a password it could leak in its output.
    const std::string url = url_ + "&password=s3cret-word";
    records_db line(records_location{records_location::postgresql, {}, url, {}});
    write_the_same(line);
    std::ofstream(station_settings_file(dir_)) << json{{"records_url", url}}.dump();
    const auto cli = [&](const std::string& arguments) {
        std::string out;
        const int status = testing::run_command("CORVANE_HOME='" + dir_.string() + "' '" +
                                                    testing::program_path("corvane-cli").string() +
                                                    "' " + arguments + " 2>&1",
                                                &out);
        // Checked inside the helper, so the normal output and the error text of each command run
        // through it are both covered, the failing one at the end included.
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
        return std::pair{status, out};
    };
    const auto [listed, rows] = cli("records --json");
    ASSERT_EQ(listed, 0) << rows;
    const json operations = json::parse(rows, nullptr, false);
    ASSERT_TRUE(operations.is_array()) << rows;
    EXPECT_EQ(operations.size(), 2u);
    const auto [checked, found] = cli("records check");
    EXPECT_EQ(checked, 1) << found;  // the reuse of AA:AA:AA:AA:A1:24
    EXPECT_NE(found.find("AA:AA:AA:AA:A1:24"), std::string::npos) << found;
    const auto [shown, paths] = cli("config path --json");
    ASSERT_EQ(shown, 0) << paths;
    // Ties the printed path to url_without_password: the program has to show the server in the
    // same form as the library's own messages.
    EXPECT_EQ(json::parse(paths, nullptr, false).value("records", ""), url_without_password(url))
        << paths;
    EXPECT_FALSE(fs::exists(dir_ / "records.sqlite"));

    // With the server paused the command must fail and say which server it could not reach,
    // instead of showing an empty list.
    ASSERT_TRUE(server->pause());
    const auto [away, why] = cli("records");
    EXPECT_NE(away, 0);
    EXPECT_NE(why.find(url_without_password(url)), std::string::npos) << why;
    ASSERT_TRUE(server->resume());
}

// The station role of docs/records.md: the owner made the schema; the
// station's rights are enough for all a station does, and no more.
TEST_F(postgresql_records_test, AStationRoleWithTheDocumentedRightsRecordsEverything) {
    records_db owner(on_server());
    std::string why;
    // The owner comes first because ready() puts the tables in place, and rights can be granted
    // only on tables that exist.
    ASSERT_TRUE(owner.ready(&why)) << why;
    // Cuts the name out from between /// and ?. With /// at position 11 and ? at 16, the name
    // starts at 14 and is 16 - 11 - 3 = 2 characters long.
    const std::string database =
        url_.substr(url_.find("///") + 3, url_.find('?') - url_.find("///") - 3);
    // The rights as docs/records.md grants them, on this test's database.
    std::ifstream doc(std::string(CORVANE_DOCS_DIR) + "/records.md");
    std::string line, rights = "CREATE ROLE station1 LOGIN;";
    // The rights are read from the document, so text and test cannot drift apart. Each statement
    // has to stand on one line and start with GRANT or REVOKE in capitals; other lines are
    // skipped.
    while (std::getline(doc, line)) {
        if (!line.starts_with("GRANT ") && !line.starts_with("REVOKE ")) continue;
        // Replaces the 16 characters of "DATABASE corvane" and keeps the space after them. The
        // search includes that space, so a longer name that begins the same way is left alone.
        if (const auto at = line.find("DATABASE corvane "); at != std::string::npos)
            line.replace(at, 16, "DATABASE " + database);
        rights += " " + line;
    }
    // Guards against a document that was not found or was reworded: rights would then hold little
    // more than the role, and later failures would point at the wrong cause.
    ASSERT_NE(rights.find("GRANT SELECT, INSERT"), std::string::npos) << rights;
    ASSERT_TRUE(server->run_sql(database, rights, &why)) << why << rights;
    records_db station(
        records_location{records_location::postgresql, {}, server->url(database, "station1"), {}});
    // The same work as the owner could do, now over the station's own login: allocation, reuse,
    // refusal, operations and a verdict have to succeed with the granted rights.
    write_the_same(station);
    EXPECT_EQ(station.operations({})->size(), 2u);
    const auto lease = station.lease_addresses("AA:AA:AA:AA:A1:23", 64, "station1", &why);
    ASSERT_TRUE(lease) << why;
    // write_the_same used counter 1 of this base outside any lease. A lease starting at 0 or 1
    // could give that address out again, so the first free counter is 2 and the lease covers 2 to
    // 65.
    EXPECT_EQ(lease->first_counter, 2);  // past the allocation of counter 1
    // A station's leased allocation, operation and verdict through its outbox.
    records_location at{records_location::postgresql, {}, server->url(database, "station1"), {}};
    at.station = "station1";
    station_records line_station(station, at, dir_ / "records.sqlite");
    // The callback turns the counter chosen by the lease into the row to record, so the address is
    // not known before the call and is read from leased.row afterwards.
    const auto leased = line_station.allocate_leased("AA:AA:AA:AA:A1:23", true, [](long long counter) {
        return std::optional<allocation_row>(
            {"AA:AA:AA:AA:B0:" + std::to_string(10 + counter), "-leased", "AA:AA:AA:AA:A1:23", counter, "fac"});
    });
    ASSERT_EQ(leased.outcome.what, allocation_outcome::recorded) << leased.outcome.why;
    EXPECT_FALSE(leased.queued);
    const auto operation = line_station.add_operation(operation_for(leased.outcome.id, leased.row.address), &why);
    ASSERT_TRUE(operation) << why;
    ASSERT_TRUE(line_station.set_verdict(*operation, "fail", &why)) << why;  // sent again: the verdict
    // 0 means that nothing waits any more, so the verdict is on the server before the next line
    // reads it back from there.
    EXPECT_EQ(line_station.send_outbox(&why), 0) << why;
    EXPECT_EQ(station.operations({.address = leased.row.address})->front().find("verdict")->value_or(""), "fail");
    // What it may not: change a record, remove one, change the schema.
    for (const char* forbidden :
         {"UPDATE operations SET error_code = 0", "DELETE FROM allocations", "DELETE FROM leases",
          "CREATE TABLE mine (x INTEGER)", "UPDATE corvane_schema SET version = 9"}) {
        // Goes through libpq directly, since these statements are not work that a station does.
        // The result and the connection belong to the caller and are released in each round.
        PGconn* as_station = PQconnectdb(server->url(database, "station1").c_str());
        PGresult* done = PQexec(as_station, forbidden);
        EXPECT_EQ(PQresultStatus(done), PGRES_FATAL_ERROR) << forbidden;
        PQclear(done);
        PQfinish(as_station);
    }
}

TEST_F(postgresql_records_test, TwoProcessesWritingAtOnceLoseNothingAndShareNoAddress) {
    constexpr int each = 40;
    std::vector<pid_t> children;
    for (int station = 0; station < 2; ++station) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Opened after the fork, so each process has a connection of its own; two processes
            // talking over one inherited socket would mix up their messages.
            records_db db(on_server());
            // A failed gtest check in the child would not reach the parent, so failures are
            // counted and returned as the exit status. Leaving through _exit also keeps the child
            // out of the fixture's cleanup, which would remove the parent's directory.
            int failures = 0;
            for (int i = 0; i < each; ++i) {
                // Both ask for the same addresses: each is recorded once, the other refused.
                char address[32];
                // The address depends on i and not on the station, which makes the two processes
                // compete for each one: i = 39 gives AA:AA:AA:AA:00:27 in both.
                std::snprintf(address, sizeof address, "AA:AA:AA:AA:%02X:%02X", i / 256, i % 256);
                const auto got = db.allocate(
                    row_for(address, "-dev-" + std::to_string(station) + "-" + std::to_string(i)),
                    true, [] { return true; });
                if (got.what != allocation_outcome::recorded &&
                    got.what != allocation_outcome::refused)
                    ++failures;
                // The loser of an address still records its operation, with the address but
                // without an allocation. That is why 40 allocations go with 80 operations below.
                operation_row op = operation_for(
                    got.what == allocation_outcome::recorded ? std::optional(got.id) : std::nullopt,
                    address);
                op.process = "station" + std::to_string(station);
                if (!db.add_operation(op)) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    // Both children have to end before the counts are read; otherwise rows still being written
    // would be missed.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    records_db db(on_server());
    const auto allocations = db.table("allocations");
    ASSERT_TRUE(allocations);
    EXPECT_EQ(allocations->size(), static_cast<std::size_t>(each));
    EXPECT_EQ(db.operations({})->size(), static_cast<std::size_t>(2 * each));
    // A refusal is not stored as a reuse, so even with each address asked for twice there is
    // nothing to report.
    EXPECT_TRUE(db.duplicates()->empty());
}

// An address base plus a counter, "AA:AA:AA:AA:A1:23" + 1 = "AA:AA:AA:AA:A1:24".
std::string address_of(const std::string& base, long long counter) {
    std::string digits;
    for (char c : base)
        if (c != ':') digits += c;
    // Adds as one 48-bit number, so a carry moves into the next byte: A1:FF plus 1 gives A2:00.
    // The mask makes the last address wrap round to 00:00:00:00:00:00.
    const unsigned long long value =
        (std::stoull(digits, nullptr, 16) + static_cast<unsigned long long>(counter)) &
        0xFFFF'FFFF'FFFFULL;
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02llX:%02llX:%02llX:%02llX:%02llX:%02llX", value >> 40 & 255,
                  value >> 32 & 255, value >> 24 & 255, value >> 16 & 255, value >> 8 & 255,
                  value & 255);
    return text;
}

// Four stations (four processes) lease blocks of one base at once and hand
// out every address of their leases: no address twice, no lease overlapping.
TEST_F(postgresql_records_test, FourStationsLeasingFromOneBaseNeverShareAnAddress) {
    const std::string base = "AA:AA:AA:AA:A1:23";
    constexpr int stations = 4, leases = 3, lease_size = 8;
    std::vector<pid_t> children;
    for (int station = 0; station < stations; ++station) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            records_db db(on_server());
            const std::string name = "station" + std::to_string(station);
            int failures = 0;
            for (int l = 0; l < leases; ++l) {
                // The processes ask at the same time, so leases of the different stations can
                // interleave. Which station gets which block is left open; only the blocks
                // together are checked.
                auto lease = db.lease_addresses(base, lease_size, name);
                if (!lease) {
                    ++failures;
                    continue;
                }
                // take() hands out the counters one by one until the lease is spent. The loop
                // tests whether there is a counter and not its value, so counter 0 is used like
                // the others.
                while (const auto counter = lease->take()) {
                    const auto got =
                        db.allocate({address_of(base, *counter),
                                     name + "-" + std::to_string(*counter), base, *counter, "fac"},
                                    true, [] { return true; });
                    // With reuse refused, an address that was already given out shows up here as a
                    // failure in the process that came second.
                    if (got.what != allocation_outcome::recorded) ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a station was refused an address";
    }
    records_db db(on_server());
    const auto allocations = db.table("allocations");
    ASSERT_TRUE(allocations);
    // 4 stations with 3 leases of 8 make 96 addresses.
    ASSERT_EQ(allocations->size(), static_cast<std::size_t>(stations * leases * lease_size));
    std::set<std::string> addresses;
    for (const auto& row : *allocations) addresses.insert(row.find("address")->value_or(""));
    EXPECT_EQ(addresses.size(), allocations->size());
    // Upper-case hex of fixed width sorts as text in the order of its numbers. With 96 different
    // addresses, the lowest at counter 0 and the highest at 95 (A1:82), the leases must have
    // covered the range without a gap.
    EXPECT_EQ(*addresses.begin(), address_of(base, 0));
    EXPECT_EQ(*addresses.rbegin(), address_of(base, stations * leases * lease_size - 1));
    EXPECT_TRUE(db.duplicates()->empty());
}

// Counts of a server's table (fixed names of the test's own).
long long count_of(records_db& db, const std::string& table) {
    // Tables that table() does not give are tried as operations. A failed read returns -1, which
    // no expected count can equal.
    const auto rows = db.table(table);
    if (rows) return static_cast<long long>(rows->size());
    auto operations = db.operations({});
    return table == "operations" && operations ? static_cast<long long>(operations->size()) : -1;
}

// A station on the server: its addresses come from leases of 3; while the
// server is away it burns on from its lease into its outbox and, the lease
// spent, is refused; back, the outbox reaches the server once, also when a
// restored copy of the station's folder sends it again; a restarted station
// abandons the rest of its lease.
TEST_F(postgresql_records_test, AStationBurnsFromItsLeaseIntoItsOutboxWhileTheServerIsAway) {
    const std::string base = "AA:AA:AA:AA:A1:23";
    records_location location = on_server();
    location.station = "station1";
    location.lease_size = 3;
    // The server's records as the station opens them (as station_records::in_directory does).
    records_db line(location);
    const fs::path own = dir_ / "records.sqlite";
    auto station = std::make_unique<station_records>(line, location, own);
    ASSERT_TRUE(station->on_line());
    // Address and device id both follow from the counter, so a row shows which place in which
    // lease it came from.
    auto row_at = [&](long long counter) {
        return std::optional<allocation_row>(
            {address_of(base, counter), "-dev-" + std::to_string(counter), base, counter, "fac"});
    };
    // One burn as a station does it: take an address, then record the operation under the
    // allocation's id. When no address is granted it returns before the operation, and the caller
    // looks at the outcome.
    auto burn = [&](station_records& at) {
        const auto leased = at.allocate_leased(base, true, row_at);
        if (leased.outcome.what != allocation_outcome::recorded) return leased;
        operation_row op = operation_for(leased.outcome.id, leased.row.address);
        op.device_id = leased.row.device_id;
        std::string why;
        EXPECT_TRUE(at.add_operation(op, &why)) << why;
        return leased;
    };
    const auto first = burn(*station);
    ASSERT_EQ(first.outcome.what, allocation_outcome::recorded) << first.outcome.why;
    EXPECT_FALSE(first.queued);
    EXPECT_EQ(first.row.counter, 0);
    EXPECT_EQ(count_of(line, "operations"), 1);  // sent at once

    ASSERT_TRUE(server->pause());
    // The lease of 3 covers counters 0, 1 and 2. The first burn used 0 with the server present;
    // these two use what is left without asking the server.
    for (long long counter : {1, 2}) {
        const auto away = burn(*station);
        ASSERT_EQ(away.outcome.what, allocation_outcome::recorded) << away.outcome.why;
        EXPECT_TRUE(away.queued);
        EXPECT_EQ(away.row.counter, counter);
    }
    std::string why;
    // The first operation's verdict comes while the server is away.
    ASSERT_TRUE(station->set_verdict(1, "pass", &why)) << why;
    // A fourth address would need a new lease, which only the server can give. The message has to
    // name both the spent lease and the server that is out of reach.
    const auto spent = station->allocate_leased(base, true, row_at);
    EXPECT_EQ(spent.outcome.what, allocation_outcome::unavailable);
    EXPECT_NE(spent.outcome.why.find("is spent"), std::string::npos) << spent.outcome.why;
    EXPECT_NE(spent.outcome.why.find(line.where()), std::string::npos) << spent.outcome.why;
    EXPECT_FALSE(station->send_outbox(&why));
    EXPECT_NE(why.find("records wait in"), std::string::npos) << why;

    // A backup of the station's folder, restored elsewhere.
    const fs::path copy = dir_ / "restored";
    // Copied while two burns and a verdict still wait, so the copy has the same outbox to send.
    // Taking regular files only leaves out the restored directory itself, which lies inside the
    // one being read.
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), copy / entry.path().filename());

    ASSERT_TRUE(server->resume());
    // The original sends first, the copy then sends the same rows, and the original tries once
    // more with nothing new. The counts stay at 3, so the server must recognise rows it already
    // has.
    EXPECT_EQ(station->send_outbox(&why), 0) << why;
    station_records restored(line, location, copy / "records.sqlite");
    EXPECT_EQ(restored.send_outbox(&why), 0) << why;
    EXPECT_EQ(station->send_outbox(&why), 0) << why;
    EXPECT_EQ(count_of(line, "allocations"), 3);
    const auto operations = line.operations({}, &why);
    ASSERT_TRUE(operations) << why;
    ASSERT_EQ(operations->size(), 3u);
    // The verdict given during the outage has reached the operation that was sent before it.
    EXPECT_EQ(operations->front().find("verdict")->value_or(""), "pass");
    // The link to the allocation has to survive the trip: an operation from the outbox must point
    // to a row on the server, as one sent at once does.
    for (const auto& op : *operations) EXPECT_TRUE(op.find("allocation_id")->has_value());
    // Sent at once or from the outbox, every row keeps the station's name.
    for (const auto& op : *operations) EXPECT_EQ(op.find("station")->value_or(""), "station1");
    const auto allocations = line.table("allocations", &why);
    ASSERT_TRUE(allocations) << why;
    for (const auto& allocation : *allocations) EXPECT_EQ(allocation.find("station")->value_or(""), "station1");
    EXPECT_TRUE(line.duplicates()->empty());

    // The restored copy and a restarted station each lease anew: the rest of
    // a lease of an earlier process is never used.
    const auto next = burn(*station);
    EXPECT_EQ(next.row.counter, 3) << next.outcome.why;
    station = std::make_unique<station_records>(line, location, own);
    EXPECT_EQ(burn(*station).row.counter, 6);
    EXPECT_EQ(burn(restored).row.counter, 9);
    EXPECT_EQ(count_of(line, "allocations"), 6);
    EXPECT_TRUE(line.duplicates()->empty());
    // Opens the station's own file directly to see that nothing is left waiting in it.
    records_db kept(own);
    const auto leases = kept.queued(10, &why);
    ASSERT_TRUE(leases) << why;
    EXPECT_TRUE(leases->empty());

    // A second station of the line burns, also while the server is away; `records
    // stats` on the server counts the burns of both stations, each its own.
    records_location second_location = location;
    second_location.station = "station2";
    // The second station needs a file of its own: an outbox and a lease belong to one station.
    fs::create_directories(dir_ / "second");
    records_db second_line(second_location);
    station_records second(second_line, second_location, dir_ / "second" / "records.sqlite");
    // The first burn fetches a lease while the server is there; without it the burn after the
    // pause would have no address to use.
    EXPECT_FALSE(burn(second).queued);
    ASSERT_TRUE(server->pause());
    EXPECT_TRUE(burn(second).queued);
    ASSERT_TRUE(server->resume());
    EXPECT_EQ(second.send_outbox(&why), 0) << why;
    const auto stats = read_line_stats(second_line, {}, &why);
    ASSERT_TRUE(stats) << why;
    std::map<std::string, long long> burns;
    // A station may appear in several groups, so its burns are added up. station1 has 3 from the
    // first lease and 3 from the later ones, the restored copy included since it runs under the
    // same name; station2 has 2.
    for (const auto& group : stats->groups) burns[group.station] += group.figures.burns;
    EXPECT_EQ(burns, (std::map<std::string, long long>{{"station1", 6}, {"station2", 2}}));
    EXPECT_EQ(stats->line.burns, 8);
}

// An address of an outbox that another station gave out meanwhile (one
// outside the leases) is kept on the server as a reuse, which check finds.
TEST_F(postgresql_records_test, AnOutboxAddressThatAnotherGaveOutIsStoredAsAReuse) {
    records_db line(on_server());
    records_db own(dir_ / "records.sqlite");
    allocation_row row = row_for("AA:AA:AA:AA:A1:24", "-dev-1");
    row.origin = new_record_origin();
    std::string why;
    // Keeps the allocation in the local file without asking the server, as a station does when it
    // is cut off.
    ASSERT_TRUE(own.keep_allocation(row, true, &why)) << why;
    // The server gives the same address to -dev-2 first. Reuse is refused in this call, and it is
    // still recorded, because the server knows nothing yet of the row waiting in the local file.
    ASSERT_EQ(line.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-2"), true, [] { return true; }).what,
              allocation_outcome::recorded);
    // Nothing here marks the batch as sent, so the second round delivers the same row again. The
    // single reuse counted below shows that the repeat added nothing.
    for (int twice = 0; twice < 2; ++twice) {
        const auto batch = own.queued(10, &why);
        ASSERT_TRUE(batch) << why;
        ASSERT_TRUE(line.receive(*batch, &why)) << why;
    }
    EXPECT_EQ(count_of(line, "allocations"), 1);
    EXPECT_EQ(count_of(line, "reuses"), 1);
    // Both devices are listed, the one on record and the one that came late; refusing the late row
    // would have hidden that the address is in use twice.
    EXPECT_EQ(line.duplicates()->size(), 2u);
}

TEST_F(postgresql_records_test, TheServerAwayIsAClearFailureAndItsReturnIsNoticed) {
    // A password in the URL never shows in a message (the private server does not ask for one).
    url_ += "&password=s3cret-word";
    // Opened after the change to url_, so this connection and the messages made from it start out
    // with the password.
    records_db db(on_server());
    std::string why;
    const auto first =
        db.allocate(row_for("AA:AA:AA:AA:A1:24", "-dev-1"), true, [] { return true; });
    ASSERT_EQ(first.what, allocation_outcome::recorded) << first.why;
    ASSERT_TRUE(db.add_operation(operation_for(first.id, "AA:AA:AA:AA:A1:24"), &why)) << why;
    EXPECT_EQ(db.where().find("s3cret"), std::string::npos) << db.where();

    ASSERT_TRUE(server->pause());
    // Records whether the callback ran. It must not, because a counter saved without a record
    // would skip an address.
    bool saved = false;
    const auto away =
        db.allocate(row_for("AA:AA:AA:AA:A1:25", "-dev-2"), true, [&] { return saved = true; });
    EXPECT_EQ(away.what, allocation_outcome::unavailable);
    EXPECT_FALSE(saved);  // the counter does not move without a record
    EXPECT_NE(away.why.find(db.where()), std::string::npos) << away.why;
    EXPECT_EQ(away.why.find("s3cret"), std::string::npos) << away.why;
    // Emptied so that the text checked next can come from this call alone.
    why.clear();
    EXPECT_FALSE(db.add_operation(operation_for(std::nullopt, ""), &why));
    EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    EXPECT_FALSE(db.operations({}, &why));

    ASSERT_TRUE(server->resume());
    // The same object is used again without being reopened, so it has to connect anew by itself.
    // The address refused during the outage is recorded now, which shows that the failed attempt
    // left no row behind.
    const auto back =
        db.allocate(row_for("AA:AA:AA:AA:A1:25", "-dev-2"), true, [] { return true; });
    EXPECT_EQ(back.what, allocation_outcome::recorded) << back.why;
    const auto operations = db.operations({}, &why);
    ASSERT_TRUE(operations) << why;
    // The operation attempted during the outage is not stored later: records_db reports the
    // failure and keeps nothing back. Holding records for later is the work of station_records and
    // its outbox.
    EXPECT_EQ(operations->size(), 1u);
}

}  // namespace
}  // namespace corvane
