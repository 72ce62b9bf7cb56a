#pragma once
// The figures of a line's burns (`corvane-cli records stats`, `records report`):
// per station, fixture slot and image the devices and their first-pass yield,
// the failures by code as a Pareto and the throughput per hour. docs/records.md
// defines each figure; they are computed here from the burns the records hold,
// the same on either back end: the records count the burns (one query), and
// the counts are added up here.

#include <optional>
#include <string>
#include <vector>

#include "records/records_db.h"

namespace corvane {

// One row of a Pareto: the failed burns of one cause.
struct failure_count {
    int code = 0;           // the final report's error code (0 for a rejected device)
    bool rejected = false;  // the burn succeeded but the line client's verdict was "fail"
    std::string meaning;    // what the code means
    long long count = 0;
    double share = 0;       // of all failed burns of the group, 0..1
    double cumulative = 0;  // this row's share and all before it
};

// The burns that ended in one clock hour (UTC).
struct hour_count {
    std::string hour;  // "2026-12-18T09"
    long long burns = 0;
    long long passed = 0;
};

struct burn_figures {
    long long devices = 0;     // devices whose first burn of the image is counted here
    long long first_pass = 0;  // of those, the ones whose first burn passed
    std::optional<double> first_pass_yield() const;  // first_pass / devices, 0..1
    long long burns = 0, passed = 0, failed = 0;
    std::vector<failure_count> failures;  // the Pareto: count descending
    std::vector<hour_count> hours;        // oldest first, only hours with a burn
    // Passed burns per hour in which there was a burn (null without burns).
    std::optional<double> passed_per_hour() const;
};

struct burn_group {
    std::string station;
    std::optional<long long> slot;
    std::string image_path;
    burn_figures figures;
};

// One failed burn, for the list of the latest.
struct failed_burn {
    std::string ended, station;
    std::optional<long long> slot;
    std::string device, device_id, address, image_path;
    int code = 0;
    bool rejected = false;
    std::string message;
};

struct line_stats {
    std::vector<burn_group> groups;            // by station, slot, image
    burn_figures line;                         // every group together
    std::vector<failed_burn> latest_failures;  // newest first (records_db::latest_failed_burns)
};

// The figures of the counted burns (the rows of records_db::burn_counts) and
// the newest failed burns (of records_db::latest_failed_burns).
line_stats compute_line_stats(const std::vector<record_line>& counts,
                              const std::vector<record_line>& failed);

// The figures of the records; null with the reason.
std::optional<line_stats> read_line_stats(records_db& db, const stats_filter& filter,
                                          std::string* why = nullptr);

}  // namespace corvane
