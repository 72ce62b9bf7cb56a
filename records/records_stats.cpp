#include "records/records_stats.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace corvane {
namespace {

std::string text_of(const record_line& line, const std::string& name) {
    const auto* value = line.find(name);
    return value && *value ? **value : "";
}

std::optional<long long> integer_of(const record_line& line, const std::string& name) {
    const auto* value = line.find(name);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    char* end = nullptr;
    const long long number = std::strtoll((*value)->c_str(), &end, 10);
    if (*end != '\0') return std::nullopt;
    return number;
}

// One burn as the figures see it.
struct burn {
    std::string ended, station, image_path;
    std::optional<long long> slot;
    int code = 0;
    bool rejected = false;  // succeeded, but the line client's verdict was "fail"
    bool passed() const { return code == 0 && !rejected; }
};

// Who the burned device is: its USB serial number, else its device id, else
// its address; a burn that names none of them is a device of its own.
std::string device_of(const record_line& line) {
    if (auto serial = text_of(line, "usb_serial"); !serial.empty()) return "usb " + serial;
    if (auto id = text_of(line, "device_id"); !id.empty()) return "id " + id;
    if (auto address = text_of(line, "address"); !address.empty()) return "address " + address;
    return "operation " + text_of(line, "id");
}

// The figures while they are counted.
struct tally {
    burn_figures figures;
    std::map<std::pair<bool, int>, failure_count> failures;  // (rejected, code)
    std::map<std::string, hour_count> hours;

    void add(const burn& b, bool first_burn, const std::string& message) {
        if (first_burn) {
            ++figures.devices;
            if (b.passed()) ++figures.first_pass;
        }
        ++figures.burns;
        hour_count& hour = hours[b.ended.substr(0, 13)];
        hour.hour = b.ended.substr(0, 13);
        ++hour.burns;
        if (b.passed()) {
            ++figures.passed;
            ++hour.passed;
            return;
        }
        ++figures.failed;
        failure_count& cause = failures[{b.rejected, b.code}];
        cause.code = b.code;
        cause.rejected = b.rejected;
        cause.message = message;  // burns come oldest first: the latest stays
        ++cause.count;
    }

    burn_figures done() && {
        for (auto& [key, cause] : failures) figures.failures.push_back(std::move(cause));
        // Count descending; a tie in code order, rejected devices after the codes.
        std::stable_sort(figures.failures.begin(), figures.failures.end(),
                         [](const failure_count& a, const failure_count& b) { return a.count > b.count; });
        long long so_far = 0;
        for (auto& cause : figures.failures) {
            so_far += cause.count;
            cause.share = static_cast<double>(cause.count) / static_cast<double>(figures.failed);
            cause.cumulative = static_cast<double>(so_far) / static_cast<double>(figures.failed);
        }
        for (auto& [name, hour] : hours) figures.hours.push_back(std::move(hour));
        return std::move(figures);
    }
};

}  // namespace

std::optional<double> burn_figures::first_pass_yield() const {
    if (devices == 0) return std::nullopt;
    return static_cast<double>(first_pass) / static_cast<double>(devices);
}

std::optional<double> burn_figures::passed_per_hour() const {
    if (hours.empty()) return std::nullopt;
    return static_cast<double>(passed) / static_cast<double>(hours.size());
}

line_stats compute_line_stats(const std::vector<record_line>& burns, const stats_filter& filter) {
    using group_key = std::tuple<std::string, std::optional<long long>, std::string>;
    std::map<group_key, tally> groups;
    tally line;
    // Every (image, device) burned so far: a later burn of the pair is a retry,
    // wherever and whenever its first burn was (also before --since and on
    // another station).
    std::set<std::pair<std::string, std::string>> burned;
    std::deque<failed_burn> latest;
    for (const record_line& row : burns) {
        burn b;
        b.ended = text_of(row, "ended");
        b.station = text_of(row, "station");
        b.image_path = text_of(row, "image_path");
        b.slot = integer_of(row, "slot");
        b.code = static_cast<int>(integer_of(row, "error_code").value_or(-1));
        b.rejected = b.code == 0 && text_of(row, "verdict") == "fail";
        if (!filter.image_path.empty() && b.image_path != filter.image_path) continue;
        const bool first_burn = burned.emplace(b.image_path, device_of(row)).second;
        if (!filter.since.empty() && b.ended < filter.since) continue;
        if (!filter.station.empty() && b.station != filter.station) continue;
        const std::string message = text_of(row, "error_message");
        groups[{b.station, b.slot, b.image_path}].add(b, first_burn, message);
        line.add(b, first_burn, message);
        if (b.passed()) continue;
        latest.push_front({b.ended, b.station, b.slot, text_of(row, "device"), text_of(row, "device_id"),
                           text_of(row, "address"), b.image_path, b.code, b.rejected, message});
        if (latest.size() > line_stats::latest_failures_kept) latest.pop_back();
    }
    line_stats out;
    for (auto& [key, counted] : groups)
        out.groups.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(counted).done()});
    out.line = std::move(line).done();
    out.latest_failures.assign(latest.begin(), latest.end());
    return out;
}

std::optional<line_stats> read_line_stats(records_db& db, const stats_filter& filter, std::string* why) {
    const auto rows = db.burns(filter.image_path, why);
    if (!rows) return std::nullopt;
    return compute_line_stats(*rows, filter);
}

}  // namespace corvane
