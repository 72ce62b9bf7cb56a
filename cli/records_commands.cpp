// records [--since DATE] [--failed] [--address ADDR] [--csv|--json],
// records check, records export --csv DIR, records stats, records report
// --html FILE: the burn records of the data directory, read straight from its
// database (no burn service needed).

#include "records_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "command_support.h"
#include "commands.h"
#include "output_checks.h"
#include "records/records_db.h"
#include "records/records_stats.h"
#include "records/station_records.h"
#include "records_report.h"
#include "runtime/files.h"
#include "runtime/json.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// The records of the data directory (the process's one connection, which a
// burn service in this process shares): its SQLite file, or the line's
// server; null when the file does not exist yet. Reading never creates a
// SQLite database.
records_db* open_records() {
    // Only a missing SQLite file gives null here; any other location goes on to the connection,
    // and a failure there ends the command through fail. Callers treat null as "nothing recorded
    // yet", not as an error.
    const records_location location = locate_records(layout::data_dir());
    std::error_code ec;
    // With ec given, exists does not throw: a lookup that fails returns false and so counts as no
    // file.
    if (location.what == records_location::sqlite && !fs::exists(location.file, ec)) return nullptr;
    records_db& db = records_db::process();
    std::string why;
    if (!db.ready(&why)) fail("cannot read the burn records: " + why);
    return &db;
}

// Unwraps a query's result or ends the command. `why` is taken by reference, so in a call like
// or_fail(db->operations(filter, &why), why) the text is read only after the query has filled it,
// whatever order the arguments are evaluated in. The last line relies on fail not returning, since
// it dereferences the optional.
template <typename T>
T or_fail(std::optional<T> value, const std::string& why) {
    if (!value) fail("cannot read the burn records: " + why);
    return std::move(*value);
}

// ---- output forms -------------------------------------------------------------------

// How CSV cells are written: exactly (RFC 4180, for a bulk load or any
// program: every byte of the text, as stored), or for a spreadsheet, where
// text that would be taken for a formula gets a leading "'" so a device id or
// a path cannot run one (and so no longer reads back as it was).
enum class csv_form { exact, spreadsheet };

// One CSV cell (RFC 4180 quoting). A null is an empty field and empty text a
// quoted one (""), as PostgreSQL's CSV loader tells them apart.
std::string csv_cell(const std::optional<std::string>& value, bool integer, csv_form form) {
    // Null leaves at once with no quotes, which keeps it apart from empty text: that falls through
    // to the quoting below and comes out as "".
    if (!value) return "";
    std::string text = *value;
    // Integer cells are exempt, so a negative number such as -5 stays a number in the spreadsheet.
    // The mark goes in before the quoting test, so it ends up inside the quotes when the cell
    // needs them.
    if (form == csv_form::spreadsheet && !integer && !text.empty() &&
        std::string("=+-@\t\r").find(text[0]) != std::string::npos)
        text.insert(0, "'");
    // Plain text goes out bare; a comma, a quote, CR or LF forces quotes. In the spreadsheet form
    // =a"b first becomes '=a"b and is then written as "'=a""b", each inner quote doubled.
    if (!text.empty() && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Builds the whole CSV text, header first, with CRLF after each row. The column names come from
// the first line, so the lines must share the same columns in the same order; `header_if_empty` is
// used only when there are no lines, so that even an empty result has a header row.
std::string csv_text(const std::vector<record_line>& lines,
                     const std::vector<std::string>& header_if_empty, csv_form form) {
    std::string out;
    auto add_row = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
        out += "\r\n";
    };
    std::vector<std::string> header = header_if_empty;
    if (!lines.empty()) {
        header.clear();
        for (const auto& [name, value] : lines.front().columns) header.push_back(name);
    }
    add_row(header);
    for (const auto& line : lines) {
        std::vector<std::string> cells;
        // `integer` runs parallel to `columns`: entry i tells whether column i holds a number,
        // which csv_cell needs to know before it guards a leading sign.
        for (size_t i = 0; i < line.columns.size(); ++i)
            cells.push_back(csv_cell(line.columns[i].second, line.integer[i], form));
        add_row(cells);
    }
    return out;
}

// Turns one record into a JSON object keyed by column name. A null stays a JSON null, and a column
// flagged as integer becomes a number instead of a string.
json json_of(const record_line& line) {
    json object = json::object();
    for (size_t i = 0; i < line.columns.size(); ++i) {
        const auto& [name, value] = line.columns[i];
        if (!value) {
            object[name] = nullptr;
        } else if (line.integer[i]) {
            // Values are held as text, so a flagged column must parse as a long long; stoll throws
            // on text that is no number or is out of range.
            object[name] = std::stoll(*value);
        } else {
            object[name] = *value;
        }
    }
    return object;
}

// Folds three cases into "": no such column, a null value and empty text. Callers that print or
// compare need no null checks, but cannot tell these cases apart; csv_cell and json_of read the
// columns directly because they must.
std::string text_of(const record_line& line, const std::string& name) {
    const auto* value = line.find(name);
    return value && *value ? **value : "";
}

// ---- records ---------------------------------------------------------------------------

// "2026-12-18", "2026-12-18T08:00", "2026-12-18 08:00:00" (UTC) as the records
// write times; null when it is no such date.
std::optional<std::string> since_text(const std::string& date) {
    // Static, so the pattern is compiled on the first call only. Both the time and the seconds are
    // optional, and a trailing Z is accepted only after a time.
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?Z?)?)");
    if (!std::regex_match(date, form)) return std::nullopt;
    std::string text = date;
    // A bare date has exactly 10 characters, so anything longer has a separator at index 10.
    // "2026-12-18 08:00:00Z" gets its T there and loses the Z below, giving "2026-12-18T08:00:00";
    // "2026-12-18" passes through unchanged.
    if (text.size() > 10) text[10] = 'T';
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text;
}

// "aa:aa:aa:aa:a1:23", "AAAAAAAAA123" or "aa-aa-..." as "AA:AA:AA:AA:A1:23";
// null when it is no address.
std::optional<std::string> address_text(const std::string& address) {
    // Separators are dropped wherever they stand and the rest is upper-cased, so the different
    // spellings meet in one form. The casts to unsigned char are needed because toupper and
    // isxdigit are undefined for negative char values.
    std::string digits;
    for (char c : address)
        if (c != ':' && c != '-') digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (digits.size() != 12 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    std::string out;
    // Walks the 12 digits in pairs, at i = 0, 2, ... 10, and puts a colon before each pair but the
    // first.
    for (size_t i = 0; i < 12; i += 2) out += (i ? ":" : "") + digits.substr(i, 2);
    return out;
}

// The two as parse checks: a bad value is bad usage (status 2).
CLI::Validator text_check(std::optional<std::string> (*parse)(const std::string&),
                          const std::string& what) {
    // For CLI11 an empty result means the value is accepted, and other text is the error shown.
    // The value is only tested, not rewritten, so the option keeps what the user typed and the run
    // functions parse it again. `parse` and `what` are captured by copy because the validator
    // outlives this call.
    return CLI::Validator(
        [parse, what](std::string& value) -> std::string {
            if (parse(value)) return "";
            return "not " + what + ": " + escape_for_display(value);
        },
        what);
}

// Filled by CLI11 while it parses the command line and read by run_list from the callback. An
// empty `since` or `address` means no such filter.
struct list_options {
    std::string since, address;
    bool failed = false, csv = false, as_json = false, spreadsheet = false;
};

csv_form form_of(bool spreadsheet) { return spreadsheet ? csv_form::spreadsheet : csv_form::exact; }

// Lists the operations in one of three forms: JSON, CSV or one text line each. Without a database
// `lines` stays empty and each form still prints its own empty result: [], a header row with "id",
// or a sentence.
void run_list(const list_options& options) {
    operation_filter filter;
    // The option check has already refused text that does not parse, so value_or is only a
    // fallback. The second parse is what puts the value into the stored form.
    if (!options.since.empty()) filter.since = since_text(options.since).value_or("");
    if (!options.address.empty()) filter.address = address_text(options.address).value_or("");
    filter.failed = options.failed;
    std::vector<record_line> lines;
    if (auto db = open_records()) {
        std::string why;
        lines = or_fail(db->operations(filter, &why), why);
    }
    if (options.as_json) {
        json rows = json::array();
        for (const auto& line : lines) rows.push_back(json_of(line));
        // -1 keeps the array on one line. With `replace`, bytes that are not valid UTF-8 come out
        // as the replacement character; the default handler would throw and lose the whole
        // listing.
        std::cout << rows.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        return;
    }
    if (options.csv) {
        // No line end is added, since csv_text closes each row itself.
        std::cout << csv_text(lines, {"id"}, form_of(options.spreadsheet));
        return;
    }
    // Also printed when records exist but the filter leaves none of them.
    if (lines.empty()) std::cout << "no operations recorded" << std::endl;
    for (const auto& line : lines) {
        const std::string code = text_of(line, "error_code");
        const std::string verdict = text_of(line, "verdict");
        // A fixture's device is named by its slot; its burn port alone names no device.
        const std::string device = text_of(line, "mode") == "fac" && !text_of(line, "slot").empty()
                                       ? "slot " + text_of(line, "slot") + " (" + text_of(line, "device") + ")"
                                       : text_of(line, "device");
        // Code "0" shows as "0 (success)"; another code shows the stored message in the brackets.
        // An empty address is printed as "-", and the verdict is added only when there is one.
        // Text from outside, such as paths and device ids, is escaped so that it cannot disturb
        // the terminal.
        std::cout << text_of(line, "ended") << "  " << text_of(line, "operation") << "  "
                  << escape_for_display(device) << "  "
                  << (text_of(line, "address").empty() ? "-" : text_of(line, "address")) << "  "
                  << escape_for_display(text_of(line, "device_id")) << "  "
                  << escape_for_display(text_of(line, "image_path")) << "  " << code << " ("
                  << (code == "0" ? "success" : escape_for_display(text_of(line, "error_message")))
                  << ")" << (verdict.empty() ? "" : "  verdict " + verdict) << std::endl;
    }
}

// ---- check ---------------------------------------------------------------------------------

void run_check() {
    // Prints each value given out more than once with the records that used it, then ends with
    // status 1 if there was any. Without a database there are no lines, and so no duplicates.
    std::vector<record_line> lines;
    if (auto db = open_records()) {
        std::string why;
        lines = or_fail(db->duplicates(&why), why);
    }
    // Keyed by kind and value, so an address and a device id with the same text stay apart. The
    // groups hold pointers into `lines`, which must not be changed or moved from after this point.
    std::map<std::pair<std::string, std::string>, std::vector<const record_line*>> groups;
    for (const auto& line : lines)
        groups[{text_of(line, "kind"), text_of(line, "value")}].push_back(&line);
    // The kind "address" adds to the first counter, and whatever other kind a row has is counted
    // and printed as a device id.
    int addresses = 0, device_ids = 0;
    for (const auto& [key, given] : groups) {
        (key.first == "address" ? addresses : device_ids)++;
        // A set, so a station with several of the records is named once. One entry prints as "at
        // station A", two as "across the stations A, B"; records with an empty station together
        // count as one entry, "(no station)".
        std::set<std::string> stations;
        for (const auto* line : given) stations.insert(text_of(*line, "station"));
        std::string across;
        for (const auto& station : stations)
            across += (across.empty() ? "" : ", ") + (station.empty() ? "(no station)" : escape_for_display(station));
        std::cout << (key.first == "address" ? "address " : "device id ")
                  << escape_for_display(key.second) << " given out " << given.size() << " times"
                  << (stations.size() > 1 ? " across the stations " + across : " at station " + across) << ":"
                  << std::endl;
        for (const auto* line : given)
            std::cout << "  " << text_of(*line, "time") << "  " << text_of(*line, "source") << " "
                      << text_of(*line, "id") << "  " << text_of(*line, "mode") << "  address "
                      << escape_for_display(text_of(*line, "address")) << "  device "
                      << escape_for_display(text_of(*line, "device_id")) << "  station "
                      << (text_of(*line, "station").empty() ? "(no station)"
                                                             : escape_for_display(text_of(*line, "station")))
                      << "  " << escape_for_display(text_of(*line, "process")) << std::endl;
    }
    if (groups.empty()) {
        std::cout << "no address and no device id given out more than once" << std::endl;
        return;
    }
    // The summary goes to stderr, so stdout holds only the list of duplicates for a program that
    // reads it.
    std::cerr << "corvane-cli: " << addresses << " address(es) and " << device_ids
              << " device id(s) given out more than once" << std::endl;
    // Carries exit code 1 out through CLI11 without a further error text. It comes last, after
    // everything is printed.
    throw CLI::RuntimeError(1);
}

// ---- send ----------------------------------------------------------------------------------

// A line station's outbox to its server, now.
void run_send() {
    // Looks at the location itself instead of calling open_records, since the outbox belongs to
    // the station's own records object and not to the connection used for reading.
    const records_location location = locate_records(layout::data_dir());
    // Tested before the next check, which would otherwise take an invalid location for a local one
    // and report that there is nothing to send.
    if (location.what == records_location::invalid) fail("cannot send the burn records: " + location.why);
    // Records kept locally have no server to go to, so this is a normal end and not a failure.
    if (location.what != records_location::postgresql) {
        std::cout << "nothing to send: the records are kept in " << location.shown() << std::endl;
        return;
    }
    station_records& station = station_records::in_directory(layout::data_dir());
    std::string why;
    // On failure the command ends here, and the success line below is printed only after
    // send_outbox has reported success.
    if (!station.send_outbox(&why)) fail("the outbox is not sent: " + why);
    std::cout << "the outbox is sent: every record is on " << station.where() << std::endl;
}

// ---- export --------------------------------------------------------------------------------

void run_export(const std::string& folder, csv_form form) {
    // The result of create_directories is not used, because it is also false when the folder
    // already exists. The is_directory test decides instead, and also catches a plain file of that
    // name.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) fail(folder + ": cannot make the folder");
    auto db = open_records();
    // The name serves as both the table asked for and the stem of the file written, so "reuses"
    // becomes reuses.csv. The header is the one csv_text falls back to for an empty table.
    struct table {
        const char* name;
        std::vector<std::string> header;
    } tables[] = {{"operations", {"id"}}, {"allocations", {"id"}}, {"reuses", {"id"}}};
    for (const auto& t : tables) {
        // Without a database the lines stay empty and all three files are still written, each with
        // just its header row.
        std::vector<record_line> lines;
        std::string why;
        if (db) {
            // Operations come from the same query as the plain listing, here with an empty filter;
            // the other two are read whole by table name.
            lines = std::string(t.name) == "operations" ? or_fail(db->operations({}, &why), why)
                                                        : or_fail(db->table(t.name, &why), why);
        }
        const fs::path file = fs::path(folder) / (std::string(t.name) + ".csv");
        // The files are written one after the other, so a failure on the second leaves the first
        // in place. The path is printed only once its file is written.
        if (!write_file_atomically(file, csv_text(lines, t.header, form), &why))
            fail(file.string() + ": " + why);
        std::cout << file.string() << std::endl;
    }
}


// ---- stats and report ----------------------------------------------------------------------

struct stats_options {
    // Shared by the stats and report commands. The report registers no --json flag, so `as_json`
    // stays false there. Empty strings mean no filter.
    std::string since, station, image;
    bool as_json = false;
};

stats_filter filter_of(const stats_options& options) {
    // The values are given by position, so their order must follow the member order of
    // stats_filter: since, station, image.
    return {options.since.empty() ? "" : since_text(options.since).value_or(""), options.station, options.image};
}

// With no database the figures are computed from empty input, so the callers get an ordinary
// line_stats without groups and need no case of their own.
line_stats read_stats(const stats_filter& filter) {
    auto db = open_records();
    if (!db) return compute_line_stats({}, {});
    std::string why;
    return or_fail(read_line_stats(*db, filter, &why), why);
}

// A figure that cannot be given becomes null instead of 0, so a reader can tell "no value" from a
// true zero.
json json_of(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }
json json_of(const std::optional<long long>& value) { return value ? json(*value) : json(nullptr); }

// The braced lists turn into JSON objects because each element is a pair that starts with a
// string. Shares and the yield are passed on as unformatted numbers; only the text output and the
// page turn them into percentages.
json json_of(const burn_figures& f) {
    json failures = json::array();
    for (const auto& cause : f.failures)
        failures.push_back({{"code", cause.code}, {"rejected", cause.rejected}, {"count", cause.count},
                            {"share", cause.share}, {"cumulative_share", cause.cumulative},
                            {"meaning", cause.meaning}});
    json hours = json::array();
    for (const auto& hour : f.hours)
        hours.push_back({{"hour", hour.hour}, {"burns", hour.burns}, {"passed", hour.passed}});
    return {{"devices", f.devices},   {"first_pass", f.first_pass},
            {"first_pass_yield", json_of(f.first_pass_yield())},
            {"burns", f.burns},       {"passed", f.passed},
            {"failed", f.failed},     {"passed_per_hour", json_of(f.passed_per_hour())},
            {"failures", failures},   {"hours", hours}};
}

json json_of(const line_stats& stats) {
    json groups = json::array();
    for (const auto& group : stats.groups) {
        json object = {{"station", group.station}, {"slot", json_of(group.slot)}, {"image_path", group.image_path}};
        // update merges the figures into the group's own object, so they sit beside station, slot
        // and image_path instead of in a nested object. It overwrites equal keys, so a new figure
        // must not reuse one of those three names.
        object.update(json_of(group.figures));
        groups.push_back(std::move(object));
    }
    json latest = json::array();
    for (const auto& failed : stats.latest_failures)
        latest.push_back({{"ended", failed.ended}, {"station", failed.station}, {"slot", json_of(failed.slot)},
                          {"device", failed.device}, {"device_id", failed.device_id}, {"address", failed.address},
                          {"image_path", failed.image_path}, {"code", failed.code}, {"rejected", failed.rejected},
                          {"message", failed.message}});
    return {{"groups", groups}, {"line", json_of(stats.line)}, {"latest_failures", latest}};
}

// Takes a fraction, not a percentage: 0.975 gives "97.5%". No value gives "-", which differs from
// "0.0%".
std::string percent_text(std::optional<double> share) {
    if (!share) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", *share * 100.0);
    return text;
}

// Joins the causes in the order given, for example "7 x3, rejected x1". A rejected burn is shown
// by the word and not by its code.
std::string failures_text(const burn_figures& f) {
    std::string out;
    for (const auto& cause : f.failures)
        out += (out.empty() ? "" : ", ") + (cause.rejected ? std::string("rejected") : std::to_string(cause.code)) +
               " x" + std::to_string(cause.count);
    return out.empty() ? "-" : out;
}

// Rows of cells as columns padded to their widest cell.
void print_columns(const std::vector<std::vector<std::string>>& rows, const std::string& indent = "") {
    // Two passes: the first finds the widest cell of each column, the second prints. Rows may
    // differ in length, as `widths` grows by one whenever a row reaches a new column.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto& row : rows) {
        std::string line = indent;
        // Each cell is filled up to its column's width plus two blanks, except the last in a row,
        // which gets no trailing blanks. In a column of width 4, "ab" is followed by 4 - 2 + 2 = 4
        // blanks.
        for (std::size_t i = 0; i < row.size(); ++i)
            line += row[i] + (i + 1 < row.size() ? std::string(widths[i] - row[i].size() + 2, ' ') : "");
        std::cout << line << std::endl;
    }
}

// Gives eight cells that must stay in the order of the last eight headings in run_stats, from
// "devices" to "failures". Both the group rows and the closing line row are built from it.
std::vector<std::string> figure_cells(const burn_figures& f) {
    const auto per_hour = f.passed_per_hour();
    char hourly[32] = "-";
    if (per_hour) std::snprintf(hourly, sizeof hourly, "%.1f", *per_hour);
    return {std::to_string(f.devices), std::to_string(f.first_pass), percent_text(f.first_pass_yield()),
            std::to_string(f.burns), std::to_string(f.passed), std::to_string(f.failed), hourly,
            failures_text(f)};
}

void run_stats(const stats_options& options) {
    const line_stats stats = read_stats(filter_of(options));
    // JSON is handled before the test for no groups, so a program gets the full object even when
    // nothing was burned.
    if (options.as_json) {
        std::cout << json_of(stats).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        return;
    }
    if (stats.groups.empty()) {
        std::cout << "no burns recorded" << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows = {{"station", "slot", "image", "devices", "first pass", "yield",
                                                   "burns", "passed", "failed", "passed/h", "failures"}};
    for (const auto& group : stats.groups) {
        std::vector<std::string> row = {group.station.empty() ? "-" : escape_for_display(group.station),
                                        group.slot ? std::to_string(*group.slot) : "-",
                                        escape_for_display(group.image_path)};
        for (auto& value : figure_cells(group.figures)) row.push_back(std::move(value));
        rows.push_back(std::move(row));
    }
    // The label and two blank cells take the places of station, slot and image, so the line's
    // figures fall under the same headings as those of the groups.
    std::vector<std::string> line = {"line", "", ""};
    for (auto& value : figure_cells(stats.line)) line.push_back(std::move(value));
    rows.push_back(std::move(line));
    print_columns(rows);
    // The table of causes is left out when nothing failed; the hourly table below is printed in
    // either case.
    if (!stats.line.failures.empty()) {
        std::cout << std::endl << "failures by code (the line):" << std::endl;
        std::vector<std::vector<std::string>> causes = {{"code", "failed burns", "share", "cumulative", "meaning"}};
        for (const auto& cause : stats.line.failures)
            causes.push_back({cause.rejected ? "rejected" : std::to_string(cause.code), std::to_string(cause.count),
                              percent_text(cause.share), percent_text(cause.cumulative),
                              cause.meaning});
        print_columns(causes, "  ");
    }
    std::cout << std::endl << "throughput per hour (UTC, the line):" << std::endl;
    std::vector<std::vector<std::string>> hours = {{"hour", "burns", "passed"}};
    for (const auto& hour : stats.line.hours)
        hours.push_back({hour.hour + ":00", std::to_string(hour.burns), std::to_string(hour.passed)});
    print_columns(hours, "  ");
}

void run_report(const stats_options& options, const std::string& file) {
    // Never over the records, through a link, or into a folder.
    if (const auto why = output_file_refusal(records_db::file_in(layout::data_dir()).string(), file))
        fail(*why);
    // The filter is kept because it is used twice: to select the burns and to state in the page's
    // heading what was selected.
    const stats_filter filter = filter_of(options);
    const line_stats stats = read_stats(filter);
    const std::string html =
        records_report_html(stats, {locate_records(layout::data_dir()).shown(), record_time_now(), filter});
    // The writer refuses a link or a folder in the file's place again, at the moment it writes.
    std::string why;
    // The page is complete in memory before the file is touched, so a failure to read the records
    // leaves an earlier page as it was.
    if (!write_file_atomically(file, html, &why)) fail("cannot write " + file + ": " + why);
    std::cout << file << std::endl;
}

}  // namespace

// No database means nothing has failed yet, so the set is empty and the caller sees no error.
std::set<std::string> devices_whose_last_burn_failed(const std::string& image_path) {
    std::set<std::string> failed;
    auto db = open_records();
    if (!db) return failed;
    std::string why;
    auto lines = or_fail(db->operations({.image_path = image_path, .operation = "burn"}, &why), why);
    std::map<std::string, bool> last_failed;  // oldest first: the last one stays
    // Later lines overwrite earlier ones for the same device: codes 7 then 0 end as false, 0 then
    // 7 as true. A missing or null code reads as "" and therefore counts as failed.
    for (const auto& line : lines)
        last_failed[text_of(line, "device")] = text_of(line, "error_code") != "0";
    for (const auto& [device, did_fail] : last_failed)
        if (did_fail) failed.insert(device);
    return failed;
}

// Registers the records command with its subcommands. CLI11 binds options by reference and runs
// the callbacks after this function has returned, so the option values live in shared pointers
// that the callbacks hold by copy; local variables would be gone by then.
void add_records_commands(CLI::App& app) {
    static const char* spreadsheet_help =
        "for a spreadsheet: text cells that start with =, +, -, @, tab or CR get a leading '";
    auto* records = app.add_subcommand(
        "records", "List the burn records (operations with their allocation), oldest first");
    auto options = std::make_shared<list_options>();
    records
        ->add_option("--since", options->since,
                     "only operations ended at or after DATE (YYYY-MM-DD[THH:MM[:SS]], UTC)")
        ->check(text_check(since_text, "a date"));
    records->add_flag("--failed", options->failed, "only failed operations");
    records->add_option("--address", options->address, "only operations with this address")
        ->check(text_check(address_text, "a Bluetooth address"));
    auto* csv = records->add_flag("--csv", options->csv, "CSV output");
    // --json and --csv shut each other out, and --spreadsheet is accepted only along with --csv,
    // because it changes nothing but how CSV cells are written.
    records->add_flag("--json", options->as_json, "JSON output")->excludes(csv);
    records->add_flag("--spreadsheet", options->spreadsheet, spreadsheet_help)->needs(csv);
    // Zero subcommands must be allowed, since a bare "records" is the listing; more than one is
    // refused.
    records->require_subcommand(0, 1);

    auto* check = records->add_subcommand(
        "check", "List every address and device id given out more than once (status 1 if any)");
    check->callback(run_check);

    records
        ->add_subcommand("send",
                         "Send the records in this station's outbox to the line's server (status 1 while they wait)")
        ->callback(run_send);

    auto* exporting = records->add_subcommand(
        "export", "Write operations.csv, allocations.csv and reuses.csv into a folder");
    auto folder = std::make_shared<std::string>();
    auto spreadsheet = std::make_shared<bool>(false);
    // Here --csv takes a folder and is required, unlike the flag of the same name on the listing,
    // so --spreadsheet needs no tie to it.
    exporting->add_option("--csv", *folder, "the folder")->required()->check(folder_argument());
    exporting->add_flag("--spreadsheet", *spreadsheet, spreadsheet_help);
    exporting->callback([folder, spreadsheet] { run_export(*folder, form_of(*spreadsheet)); });

    // Gives stats and report the same three filters. The fields of `o` are bound by reference, so
    // the caller must pass an object that lives until parsing and the callback are over.
    const auto add_stats_filters = [](CLI::App* command, stats_options& o) {
        command
            ->add_option("--since", o.since, "only burns ended at or after DATE (YYYY-MM-DD[THH:MM[:SS]], UTC)")
            ->check(text_check(since_text, "a date"));
        command->add_option("--station", o.station, "only the station NAME (as station.json names it)");
        command->add_option("--image", o.image, "only burns of the image PATH (as the records hold it)");
    };
    auto* stats = records->add_subcommand(
        "stats", "Per station, slot and image: devices, first-pass yield, failures by code, throughput per hour");
    auto stats_opts = std::make_shared<stats_options>();
    add_stats_filters(stats, *stats_opts);
    stats->add_flag("--json", stats_opts->as_json, "JSON output");
    stats->callback([stats_opts] { run_stats(*stats_opts); });

    auto* report = records->add_subcommand(
        "report", "Write the stats as one self-contained HTML page with charts (no outside references)");
    auto report_opts = std::make_shared<stats_options>();
    auto report_file = std::make_shared<std::string>();
    report->add_option("--html", *report_file, "the page to write")->required()->check(file_argument());
    add_stats_filters(report, *report_opts);
    report->callback([report_opts, report_file] { run_report(*report_opts, *report_file); });

    // CLI11 runs this callback for the parent command even when a subcommand was given, so without
    // the test "records stats" would print the listing too. The raw pointer is fine to capture
    // because the app owns the subcommand.
    records->callback([records, options] {
        if (!records->get_subcommands().empty()) return;
        run_list(*options);
    });
}

}  // namespace corvane::cli
