/*
 * Turns rows of burn counts into figures for the whole line and for each group of station, slot
 * and image. read_line_stats runs two queries under the same filter and passes their rows to
 * compute_line_stats, which adds every count row to two tallies, its group's and the line's. Rows
 * may come in any order, because a tally sorts its causes and works out shares only in done(),
 * which uses the tally up. Yields and rates with nothing to divide by come back empty instead of
 * zero.
 */
#include "records/records_stats.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>

#include "runtime/protocol.h"

namespace corvane {
namespace {

std::string text_of(const record_line& line, const std::string& name) {
    const auto* value = line.find(name);
    return value && *value ? **value : "";
}

// The whole text must be a decimal number: "12" gives 12 and "12x" gives nothing. Empty text is
// turned away first, because strtoll would stop at its terminator and it would pass for a 0.
std::optional<long long> integer_of(const record_line& line, const std::string& name) {
    const auto* value = line.find(name);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    char* end = nullptr;
    const long long number = std::strtoll((*value)->c_str(), &end, 10);
    if (*end != '\0') return std::nullopt;
    return number;
}

// Burns of one group, hour, cause and kind (first burns or retries).
struct counted_burns {
    std::string hour;
    int code = 0;
    bool rejected = false;  // succeeded, but the line client's verdict was "fail"
    bool first_burn = false;
    long long burns = 0;
    bool passed() const { return code == 0 && !rejected; }
};

// The figures while they are added up.
struct tally {
    burn_figures figures;
    // False sorts before true, so codes come in ascending order and the rejected entry last. The
    // stable sort in done() relies on this order for ties.
    std::map<std::pair<bool, int>, failure_count> failures;  // (rejected, code)
    std::map<std::string, hour_count> hours;

    void add(const counted_burns& c) {
        // Retries add to the burns but not to the devices, so a device that fails once and then
        // passes raises passed and leaves first_pass alone.
        if (c.first_burn) {
            figures.devices += c.burns;
            if (c.passed()) figures.first_pass += c.burns;
        }
        figures.burns += c.burns;
        hour_count& hour = hours[c.hour];
        hour.hour = c.hour;
        hour.burns += c.burns;
        if (c.passed()) {
            figures.passed += c.burns;
            hour.passed += c.burns;
            return;
        }
        figures.failed += c.burns;
        failure_count& cause = failures[{c.rejected, c.code}];
        cause.code = c.code;
        cause.rejected = c.rejected;
        cause.meaning =
            c.rejected ? "rejected by the line client" : std::string(error_meaning(c.code));
        cause.count += c.burns;
    }

    burn_figures done() && {
        for (auto& [key, cause] : failures) figures.failures.push_back(std::move(cause));
        // Count descending; a tie in code order, rejected devices after the codes.
        std::stable_sort(
            figures.failures.begin(), figures.failures.end(),
            [](const failure_count& a, const failure_count& b) { return a.count > b.count; });
        long long so_far = 0;
        // The counts add up to figures.failed, so the last cumulative value is 1. Counts of 3, 2,
        // 1 and 1 out of 7 give cumulative shares of 3/7, 5/7, 6/7 and 7/7.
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
    // Divides by the hours that have a count row, so idle hours do not lower the rate: 5 passed
    // burns in 3 such hours give about 1.67.
    return static_cast<double>(passed) / static_cast<double>(hours.size());
}

line_stats compute_line_stats(const std::vector<record_line>& counts,
                              const std::vector<record_line>& failed) {
    using group_key = std::tuple<std::string, std::optional<long long>, std::string>;
    std::map<group_key, tally> groups;
    tally line;
    for (const record_line& row : counts) {
        counted_burns c;
        c.hour = text_of(row, "hour");
        // A missing or unreadable code becomes -1, which counts as a failure and never as a pass.
        c.code = static_cast<int>(integer_of(row, "error_code").value_or(-1));
        c.rejected = integer_of(row, "rejected").value_or(0) != 0;
        c.first_burn = integer_of(row, "first_burn").value_or(0) != 0;
        c.burns = integer_of(row, "burns").value_or(0);
        // A row without a slot gets a group of its own, which sorts before the numbered slots of
        // the same station.
        groups[{text_of(row, "station"), integer_of(row, "slot"), text_of(row, "image_path")}].add(
            c);
        line.add(c);
    }
    line_stats out;
    for (auto& [key, counted] : groups)
        out.groups.push_back(
            {std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(counted).done()});
    out.line = std::move(line).done();
    for (const record_line& row : failed) {
        const int code = static_cast<int>(integer_of(row, "error_code").value_or(-1));
        // A row is marked as rejected only when its code is 0, so a burn that failed by itself
        // keeps its code as the cause even if its verdict is "fail".
        out.latest_failures.push_back(
            {text_of(row, "ended"), text_of(row, "station"), integer_of(row, "slot"),
             text_of(row, "device"), text_of(row, "device_id"), text_of(row, "address"),
             text_of(row, "image_path"), code, code == 0 && text_of(row, "verdict") == "fail",
             text_of(row, "error_message")});
    }
    return out;
}

std::optional<line_stats> read_line_stats(records_db& db, const stats_filter& filter,
                                          std::string* why) {
    const auto counts = db.burn_counts(filter, why);
    if (!counts) return std::nullopt;
    const auto failed = db.latest_failed_burns(filter, why);
    if (!failed) return std::nullopt;
    return compute_line_stats(*counts, *failed);
}

}  // namespace corvane
