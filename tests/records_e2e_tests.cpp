// Burn records end to end: burns of simulated devices through corvane-cli and
// the engine leave one operation and one allocation per device, matching what
// the devices hold; failed devices are retried alone; a reset counter gives
// reuses in developer mode and refusals in factory mode; two processes at
// once leave every row intact; records that cannot be written never fail a
// developer burn.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "records/records_db.h"
#include "runtime/config_json_file.h"
#include "runtime/protocol.h"
#include "support/burned_identity.h"
#include "support/engine_burn.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests here share this one simulator and plug their own devices into it. The CLI burns name
// no volume, only how many devices to wait for, so each test unplugs its devices at the end to
// keep them out of a later test's burn.
const testing::shared_simulator sim_;

using testing::quoted;

// A data directory of its own for a test, with a store at AA:AA:AA:AA:A1:23.
fs::path fresh_home(const std::string& name, const json& table = dev_config_defaults(),
                    const std::string& file = "dev_config.json") {
    const fs::path home = sim_->home() / name;
    // Removing the folder first drops the records of an earlier run; the tests compare exact row
    // counts and would count those rows too.
    fs::remove_all(home);
    fs::create_directories(home);
    testing::write_identity_store(home / file, table);
    return home;
}

// Sets the counter of a store file back to 0, as a restored old file would.
void reset_counter(const fs::path& store) {
    // Only the counter in the settings store changes. The records database beside it keeps its
    // allocations, so the next burn derives addresses that are already on record.
    json table = json::parse(std::ifstream(store));
    table["firmware_bt_incr"] = 0;
    // The input stream above was a temporary, closed at the end of its statement, so truncating
    // the file here cannot cut off the read.
    std::ofstream(store) << config_file_text(table);
}

// The status starts at -1, which no test accepts as a result.
struct run_result {
    int status = -1;
    std::string out;
};

// corvane-cli with `home` as its data directory; standard error dropped or joined.
run_result cli(const fs::path& home, const std::string& args, bool with_errors = false) {
    run_result run;
    // The variable assignment stands before the program name, so the shell sets it for this one
    // command only. `args` goes in as it is, which is why callers quote the paths they put in it.
    // Dropping standard error by default keeps the output parseable as JSON.
    run.status = testing::run_command("CORVANE_HOME=" + quoted(home) + " " +
                                          quoted(testing::program_path("corvane-cli")) + " " +
                                          args + (with_errors ? " 2>&1" : " 2>/dev/null"),
                                      &run.out);
    return run;
}

// The JSON summary line of `burn --json`.
json summary_of(const std::string& out) {
    // Takes the text from the last line that begins with "[", so progress lines before it do no
    // harm. For "ab\n[1]" the match is at 2 and the text from 3 on, "[1]", is parsed; with no
    // match the whole output is. Bad JSON gives a discarded value instead of an exception, so
    // callers test is_array() first.
    const auto at = out.rfind("\n[");
    return json::parse(out.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
}

// `records --json [filters]`.
json records_of(const fs::path& home, const std::string& filters = "") {
    auto run = cli(home, "records --json " + filters);
    // A function that returns a value cannot use ASSERT_EQ, so a failed command is noted here and
    // the caller goes on with whatever was parsed.
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out, nullptr, false);
}

// The calibration the device reported, from its last finished RF measurement
// in its command log: dcxo_trim, freq_drift, rf_power.
std::map<std::string, long long> reported_calibration(const std::string& volume) {
    std::map<std::string, long long> out;
    // The optional minus sign matters, since trim and drift can be negative. The first group
    // becomes the key and the second the number.
    static const std::regex value(R"((dcxo_trim|freq_drift|rf_power)=(-?\d+))");
    for (const auto& line : sim_->command_log(volume)) {
        // The space after 0x0 is part of the match: without it a status such as 0x05 would count
        // as success.
        if (line.find("cmd=read_rf_check") == std::string::npos || line.find("status=0x0 ") == std::string::npos)
            continue;
        // Later lines overwrite the values of earlier ones name by name, which is what leaves the
        // last measurement in the map.
        for (std::sregex_iterator it(line.begin(), line.end(), value), end; it != end; ++it)
            out[(*it)[1].str()] = std::stoll((*it)[2].str());
    }
    return out;
}

// Groups the rows by their "device" text and keeps their order within a group, so index 1 is the
// second row listed for that device. Looking up a device without rows through operator[] gives an
// empty vector, so the size checks report it instead of throwing.
std::map<std::string, std::vector<json>> by_device(const json& rows) {
    std::map<std::string, std::vector<json>> out;
    for (const auto& row : rows) out[row["device"].get<std::string>()].push_back(row);
    return out;
}

// Compares three independent views of the same burn: the rows that the CLI prints, the simulator's
// flash and command log, and the CSV export.
TEST(records, EveryBurnedDeviceIsTracedFromItsAddressToImageTimeAndOutcome) {
    const fs::path home = fresh_home("eight");
    const fs::path image = sim_->make_image("records-eight.up", "--chip tz4101 --flash-kb 128");
    std::vector<std::string> volumes;
    for (int i = 0; i < 8; ++i) volumes.push_back(sim_->plug("--chip tz4101"));

    auto burned = cli(home, "burn --image " + quoted(image) + " --wait-devices 8 --json");
    ASSERT_EQ(burned.status, 0) << burned.out;
    // The command's whole output is kept, and the recorded fingerprint is later searched for
    // inside it, so other text around the fingerprint does not matter.
    const std::string fingerprint =
        testing::run_program("corvane-cli", "fingerprint " + quoted(image)).out;

    const json rows = records_of(home);
    ASSERT_TRUE(rows.is_array()) << rows;
    ASSERT_EQ(rows.size(), 8u) << rows.dump(1);
    std::set<std::string> addresses;
    auto devices = by_device(rows);
    for (const auto& volume : volumes) {
        SCOPED_TRACE(volume);
        // This has to be an ASSERT, because the next line takes element 0 of the vector.
        ASSERT_EQ(devices[volume].size(), 1u);
        const json& row = devices[volume][0];
        EXPECT_EQ(row["operation"], "burn");
        EXPECT_EQ(row["mode"], "dev");
        EXPECT_EQ(row["error_code"], 0);
        EXPECT_EQ(row["image_path"], image.string());
        EXPECT_NE(fingerprint.find(row["image_fingerprint"].get<std::string>()), std::string::npos)
            << fingerprint;
        EXPECT_EQ(row["verification"], "passed");
        EXPECT_EQ(row["rf_result"], "passed");
        // Each calibration value in its own column, as the device reported it.
        const auto reported = reported_calibration(volume);
        // All three names must have been found; otherwise the loop below would pass while
        // comparing fewer values, or none.
        ASSERT_EQ(reported.size(), 3u);
        for (const auto& [name, number] : reported) EXPECT_EQ(row[name], number) << name;
        EXPECT_EQ(row["chip"], "tz4101");
        EXPECT_TRUE(row["allocation_id"].is_number()) << row;
        // The times are compared as text, which gives time order for a fixed-width form with the
        // largest unit first.
        EXPECT_LE(row["started"].get<std::string>(), row["ended"].get<std::string>());
        // The address recorded is the one the device holds, and --address finds it.
        EXPECT_EQ(row["address"], testing::burned_address(*sim_, volume, image));
        EXPECT_NE(row["psm_names"].get<std::string>().find("bt_addr"), std::string::npos);
        addresses.insert(row["address"].get<std::string>());
        // Exactly one row must come back: two would mean that the address was recorded for more
        // than one burn.
        const json found = records_of(home, "--address " + row["address"].get<std::string>());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["device_id"], row["device_id"]);
    }
    // A set drops duplicates, so eight entries from eight devices prove that the addresses are
    // distinct.
    EXPECT_EQ(addresses.size(), 8u);

    // Eight allocations in the export, and no address given out twice.
    const fs::path out = home / "export";
    ASSERT_EQ(cli(home, "records export --csv " + quoted(out)).status, 0);
    std::ifstream allocations(out / "allocations.csv");
    int lines = 0;
    for (std::string line; std::getline(allocations, line);) ++lines;
    // One header line and eight allocations make nine. Counting lines works as long as no cell
    // holds a line break.
    EXPECT_EQ(lines, 9);
    EXPECT_EQ(cli(home, "records check").status, 0);
    for (const auto& volume : volumes) sim_->unplug(volume);
}

// Burns three devices of which one fails, then retries with all three still plugged in, so the
// retry has to pick out the failed one by itself.
TEST(records, AFailedDeviceCarriesItsCodeAndIsRetriedAlone) {
    const fs::path home = fresh_home("retry");
    const fs::path image = sim_->make_image("records-retry.up", "--chip tz4101 --flash-kb 128");
    const std::vector<std::string> volumes = {sim_->plug("--chip tz4101"),
                                              sim_->plug("--chip tz4101 --fail-write 3"),
                                              sim_->plug("--chip tz4101")};
    const std::string& failing = volumes[1];
    // One failed device is enough to make the whole command exit with 1, although the other two
    // succeed.
    EXPECT_EQ(cli(home, "burn --image " + quoted(image) + " --wait-devices 3 --json").status, 1);

    const json failed = records_of(home, "--failed");
    ASSERT_EQ(failed.size(), 1u) << failed;
    EXPECT_EQ(failed[0]["device"], failing);
    EXPECT_EQ(failed[0]["error_code"], error_code::flash_write_failed);
    EXPECT_EQ(failed[0]["error_message"], std::string(error_meaning(error_code::flash_write_failed)));

    // No image is named here, yet the address check further down reads the flash with the layout
    // of the first burn's image. Waiting for three devices makes the two good ones present and
    // available, so leaving them alone is a real choice.
    auto retried = cli(home, "burn --retry-failed --wait-devices 3 --json");
    ASSERT_EQ(retried.status, 0) << retried.out;
    const json summary = summary_of(retried.out);
    // The size check is the proof that the retry ran on one device only.
    ASSERT_TRUE(summary.is_array() && summary.size() == 1) << retried.out;
    EXPECT_EQ(summary[0]["volume"], failing);

    auto devices = by_device(records_of(home));
    EXPECT_EQ(devices[volumes[0]].size(), 1u);
    EXPECT_EQ(devices[volumes[2]].size(), 1u);
    // A retry adds a row and leaves the failed one in place: index 0 is the failure and index 1
    // the success.
    ASSERT_EQ(devices[failing].size(), 2u);
    EXPECT_EQ(devices[failing][1]["error_code"], 0);
    EXPECT_EQ(devices[failing][1]["address"], testing::burned_address(*sim_, failing, image));

    // Nothing failed last: nothing to retry.
    auto again = cli(home, "burn --retry-failed --wait-devices 3 --json");
    EXPECT_EQ(again.status, 0) << again.out;
    // The row count stays at two, so a retry with nothing to do succeeds and records no further
    // operation.
    EXPECT_EQ(by_device(records_of(home))[failing].size(), 2u);
    for (const auto& volume : volumes) sim_->unplug(volume);
}

// Developer mode lets the repeated addresses through with a warning; the check command is what
// reports them afterwards. The factory test below makes the same reset and expects a refusal.
TEST(records, ACounterResetInDeveloperModeGivesReusesThatCheckFinds) {
    const fs::path home = fresh_home("reset");
    const fs::path image = sim_->make_image("records-reset.up", "--chip tz4101 --flash-kb 128");
    const std::vector<std::string> first = {sim_->plug("--chip tz4101"), sim_->plug("--chip tz4101")};
    ASSERT_EQ(cli(home, "burn --image " + quoted(image) + " --wait-devices 2").status, 0);
    // The first pair must be gone before the second burn, or it would count towards the two
    // devices waited for and could be burned again.
    for (const auto& volume : first) sim_->unplug(volume);

    reset_counter(home / "dev_config.json");
    const std::vector<std::string> second = {sim_->plug("--chip tz4101"), sim_->plug("--chip tz4101")};
    // The service's console lines (the reuse warnings among them) show with --verbose.
    auto burned = cli(home, "--verbose burn --wait-devices 2", true);
    ASSERT_EQ(burned.status, 0) << burned.out;
    EXPECT_NE(burned.out.find("recorded as a reuse"), std::string::npos) << burned.out;

    auto checked = cli(home, "records check", true);
    // Exit status 1 is how the check reports duplicates; the tests with unique addresses expect 0
    // from the same command.
    EXPECT_EQ(checked.status, 1) << checked.out;
    // The store starts at A1:23, so counter values 0 and 1 give A1:23 and A1:24. Both pairs of
    // devices drew these two addresses, hence 2 times each.
    for (const std::string address : {"AA:AA:AA:AA:A1:23", "AA:AA:AA:AA:A1:24"})
        EXPECT_NE(checked.out.find("address " + address + " given out 2 times"), std::string::npos)
            << checked.out;
    for (const auto& volume : second) sim_->unplug(volume);
}

using testing::burn_in_process;

// touched() returns the reason as text, so a failed comparison with "" prints what was changed on
// the device.
void expect_untouched(const std::string& volume) { EXPECT_EQ(testing::touched(*sim_, volume), ""); }

TEST(records, AFactoryCounterResetRefusesTheReusedAddressAndBurnsNothing) {
    const fs::path home = fresh_home("factory", fac_config_defaults(), "fac_config.json");
    const fs::path image = sim_->make_image("records-factory.up", "--chip tz4101 --flash-kb 128");
    // This object stays in use across the reset below, which edits the file directly. The refusal
    // can only happen if the second burn sees the counter from the file and not a remembered one.
    config_json_file config(home / "fac_config.json", fac_config_defaults());

    const std::string first = sim_->plug("--chip tz4101");
    const json burned = burn_in_process(config, first, image);
    ASSERT_EQ(burned["error_code"], 0) << burned;
    // Kept because the refusal has to name the device that already owns the address.
    const std::string first_id = burned["device_id"];

    reset_counter(home / "fac_config.json");
    const std::string second = sim_->plug("--chip tz4101");
    const json refused = burn_in_process(config, second, image);
    EXPECT_EQ(refused["error_code"], error_code::identity_failed) << refused;
    expect_untouched(second);
    // The counter stays where the operator left it, to be set right.
    EXPECT_EQ(read_counter(config.read({"firmware_bt_incr"})), 0);

    const json rows = records_of(home);
    // The refusal is recorded as an operation too, with its error code but an empty address, as
    // none was given out.
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[1]["device"], second);
    EXPECT_EQ(rows[1]["mode"], "fac");
    EXPECT_EQ(rows[1]["error_code"], error_code::identity_failed);
    EXPECT_EQ(rows[1]["address"], "");
    EXPECT_NE(rows[1]["error_message"].get<std::string>().find(first_id), std::string::npos) << rows;
    // The check passes here, unlike after the developer reset, because the refused address was not
    // allocated a second time.
    EXPECT_EQ(cli(home, "records check").status, 0);
    sim_->unplug(first);
    sim_->unplug(second);
}

std::string hex_of(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give a valid index; as a signed
    // char, 0xff shifted right by 4 would be -1. Example: "-3" becomes "2d33", the same lower-case
    // form as Python's hex().
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The rows of a CSV file as Python's csv module reads them, each cell as the
// hex of its bytes.
json read_by_python(const fs::path& file) {
    // newline='' keeps line breaks inside cells unchanged, and surrogateescape carries bytes that
    // are not UTF-8 through decoding and back. With strict=True malformed CSV raises an error,
    // which shows up as a non-zero exit status.
    const std::string script =
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8', errors='surrogateescape') as f:\n"
        "    rows = [[c.encode('utf-8', 'surrogateescape').hex() for c in r] for r in csv.reader(f, strict=True)]\n"
        "print(json.dumps(rows))\n";
    std::string out;
    EXPECT_EQ(testing::run_command("python3 -c " + quoted(fs::path(script)) + " " + quoted(file), &out), 0) << out;
    return json::parse(out, nullptr, false);
}

// A machine-readable export reads back byte for byte in a reader nobody here
// wrote (factory device ids begin with "-"); the spreadsheet form is asked for.
TEST(records, ExportReadsBackByteForByteAndGuardsSpreadsheetsOnlyWhenAsked) {
    const fs::path home = fresh_home("export-exact");
    {
        // The inner block closes this connection before the file is opened again, so what is
        // compared later was read back from disk.
        records_db db(records_db::file_in(home));
        const auto allocated = db.allocate({"AA:BB:CC:00:10:00", "-0001A2B3", "AA:BB:CC:00:10:00", 0, "fac"}, true,
                                           [] { return true; });
        ASSERT_EQ(allocated.what, allocation_outcome::recorded) << allocated.why;
        // Each text below strains a different part of the CSV writing: formula characters at the
        // start, invalid UTF-8, commas and quotes, outer spaces and three kinds of line break.
        operation_row row;
        row.started = row.ended = "2026-12-18T09:41:07.512Z";
        row.mode = "fac";
        row.operation = "burn";
        row.slot = 3;
        row.device = "=cmd|' /C calc'!A0";
        row.chip = "tz\xff\xc3";  // not UTF-8, as a damaged header gives it
        row.usb_serial = "";       // empty text, not null
        row.image_path = "/work/a,b \"quoted\".up";
        row.image_fingerprint = " spaces kept ";
        row.allocation_id = allocated.id;
        row.address = "AA:BB:CC:00:10:00";
        row.device_id = "-0001A2B3";
        row.psm_names = "+bt_name,@bt_addr";
        row.rf_result = "passed";
        row.dcxo_trim = -3;
        row.freq_drift = -12;
        row.rf_power = 7;
        row.error_message = "line one\r\nline two\rthree\n";
        row.process = "\tstation:1";
        ASSERT_TRUE(db.add_operation(row));
        // The second row reuses the first one's fields, so only the device and the three numbers
        // differ.
        row.device = "plain";
        row.dcxo_trim = row.freq_drift = row.rf_power = std::nullopt;  // nulls
        ASSERT_TRUE(db.add_operation(row));
    }
    records_db db(records_db::file_in(home));
    const auto operations = db.operations({}).value();
    const auto allocations = db.table("allocations").value();
    ASSERT_EQ(operations.size(), 2u);
    // Rows of `lines` as hex cells (a null as the empty cell it is written as).
    auto expected = [](const std::vector<record_line>& lines) {
        json rows = json::array();
        json header = json::array();
        // The header comes from the first line's columns, so `lines` must not be empty.
        for (const auto& [name, value] : lines.front().columns) header.push_back(hex_of(name));
        rows.push_back(header);
        for (const auto& line : lines) {
            json cells = json::array();
            for (const auto& [name, value] : line.columns) cells.push_back(hex_of(value.value_or("")));
            rows.push_back(cells);
        }
        return rows;
    };

    const fs::path exact = home / "exact";
    ASSERT_EQ(cli(home, "records export --csv " + quoted(exact)).status, 0);
    EXPECT_EQ(read_by_python(exact / "operations.csv"), expected(operations));
    EXPECT_EQ(read_by_python(exact / "allocations.csv"), expected(allocations));
    // Null and empty text stay apart: an empty field, a quoted empty one.
    const std::string raw = testing::read_text(exact / "operations.csv");
    EXPECT_NE(raw.find(",,"), std::string::npos);
    EXPECT_NE(raw.find(",\"\","), std::string::npos);
    // Printing to standard output and exporting to a file must give identical bytes.
    EXPECT_EQ(cli(home, "records --csv").out, raw);

    const fs::path guarded = home / "spreadsheet";
    ASSERT_EQ(cli(home, "records export --csv " + quoted(guarded) + " --spreadsheet").status, 0);
    const json rows = read_by_python(guarded / "operations.csv");
    ASSERT_EQ(rows.size(), 3u);
    const json header = rows[0];
    // Finds a column by its name in the header, so the order of columns is free, and reads it from
    // the first data row. A missing column gives a JSON null, which equals none of the expected
    // strings.
    auto cell = [&](const std::string& name) {
        const auto at = std::find(header.begin(), header.end(), hex_of(name));
        return at == header.end() ? json() : rows[1][static_cast<std::size_t>(at - header.begin())];
    };
    // The guard is a single quote put before the text. This device id gets one for its leading
    // minus, while the number -3 below, with the same first character, stays bare.
    EXPECT_EQ(cell("device_id"), hex_of("'-0001A2B3"));
    EXPECT_EQ(cell("device"), hex_of("'=cmd|' /C calc'!A0"));
    EXPECT_EQ(cell("psm_names"), hex_of("'+bt_name,@bt_addr"));
    EXPECT_EQ(cell("process"), hex_of("'\tstation:1"));
    EXPECT_EQ(cell("dcxo_trim"), hex_of("-3"));  // numbers are no formulas
    EXPECT_EQ(cli(home, "records --csv --spreadsheet").out, testing::read_text(guarded / "operations.csv"));
}

// Records that cannot be opened (their file's place is a folder): a developer
// burn goes on, a factory allocation fails closed.
TEST(records, UnwritableRecordsNeverFailADeveloperBurnAndStopAFactoryOne) {
    const fs::path image = sim_->make_image("records-unwritable.up", "--chip tz4101 --flash-kb 128");
    // The two cases differ only in mode and settings. A code of 0 also tells the loop below to
    // expect a burned device; any other code means an untouched one.
    struct Case {
        const char* mode;
        const json& table;
        const char* file;
        int code;
    } cases[] = {
        {"dev", dev_config_defaults(), "dev_config.json", 0},
        {"fac", fac_config_defaults(), "fac_config.json", error_code::identity_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path home = fresh_home(std::string("unwritable-") + c.mode, c.table, c.file);
        // A folder at the database's path makes opening it fail. It must be created after
        // fresh_home(), which empties the directory.
        fs::create_directory(home / "records.sqlite");
        config_json_file config(home / c.file, c.table);
        const std::string volume = sim_->plug("--chip tz4101");
        const json final_report = burn_in_process(config, volume, image);
        EXPECT_EQ(final_report["error_code"], c.code) << final_report;
        if (c.code == 0) {
            EXPECT_EQ(final_report["bt_addr_with_colon"], testing::burned_address(*sim_, volume, image));
        } else {
            expect_untouched(volume);
        }
        sim_->unplug(volume);
    }
}

// Two processes sharing one data directory burn four devices each at once.
TEST(records, TwoProcessesBurningAtOnceLeaveEveryRowIntact) {
    const fs::path home = fresh_home("two");
    const fs::path image = sim_->make_image("records-two.up", "--chip tz4101 --flash-kb 128");
    {
        json table = json::parse(std::ifstream(home / "dev_config.json"));
        // The burner is started with volume names only, so it takes its image from this setting.
        table["bron_up_file_url"] = image.string();
        std::ofstream(home / "dev_config.json") << config_file_text(table);
    }
    std::vector<std::string> volumes;
    for (int i = 0; i < 8; ++i) volumes.push_back(sim_->plug("--chip tz4101"));
    const std::string burner =
        "CORVANE_HOME=" + quoted(home) + " " + quoted(testing::program_path("corvane-identity-burner"));
    std::string first, second;
    // Volumes 0 to 3 go to the first process and 4 to 7 to the second, so no device is contested;
    // only the store and the records are shared.
    for (int i = 0; i < 4; ++i) first += " " + volumes[static_cast<size_t>(i)];
    for (int i = 4; i < 8; ++i) second += " " + volumes[static_cast<size_t>(i)];
    // Both commands run in the background, and `wait` holds the shell until they have ended.
    // Without operands it returns 0 whatever they returned, so the outcome of the burns is judged
    // from the rows below.
    const std::string both = burner + first + " >/dev/null 2>&1 & " + burner + second +
                             " >/dev/null 2>&1 & wait";
    ASSERT_EQ(testing::run_command("sh -c \"" + both + "\""), 0);

    const json rows = records_of(home);
    ASSERT_EQ(rows.size(), 8u) << rows.dump(1);
    std::set<std::string> processes, addresses;
    std::set<long long> allocations;
    auto devices = by_device(rows);
    for (const auto& volume : volumes) {
        SCOPED_TRACE(volume);
        ASSERT_EQ(devices[volume].size(), 1u);
        const json& row = devices[volume][0];
        EXPECT_EQ(row["error_code"], 0);
        EXPECT_EQ(row["address"], testing::burned_address(*sim_, volume, image));
        // Must stop the test on a null, because reading one as a number on the next line would
        // throw.
        ASSERT_TRUE(row["allocation_id"].is_number());
        allocations.insert(row["allocation_id"].get<long long>());
        addresses.insert(row["address"].get<std::string>());
        processes.insert(row["process"].get<std::string>());
    }
    EXPECT_EQ(addresses.size(), 8u);
    EXPECT_EQ(allocations.size(), 8u);
    // Two distinct values show that both processes wrote rows, not that one did all the work.
    EXPECT_EQ(processes.size(), 2u);
    EXPECT_EQ(cli(home, "records check").status, 0);
    for (const auto& volume : volumes) sim_->unplug(volume);
}

}  // namespace
}  // namespace corvane
