#pragma once
// The burns of a small line (two stations, two images, retries, a rejected
// device, a device without identity, an erase) and the figures `records stats`
// gives of them, table by table: written and checked the same on SQLite and
// on a PostgreSQL server.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/records_db.h"
#include "records/records_stats.h"

namespace corvane::testing_fixture {

struct fixture_burn {
    const char* station;
    int slot;
    const char* image;
    const char* ended;  // 2026-12-18T...
    const char* usb_serial;
    const char* device_id;
    int code;
    const char* verdict = nullptr;  // null: none
    const char* operation = "burn";
};

// One line's burns, in the order they were recorded.
inline const std::vector<fixture_burn>& fixture_burns() {
    static const std::vector<fixture_burn> burns = {
        {"st1", 0, "/fw/a.up", "09:05", "", "D1", 0},
        {"st1", 0, "/fw/a.up", "09:10", "", "D2", 1008},
        {"st1", 0, "/fw/a.up", "09:15", "", "D2", 1006, nullptr, "erase"},  // no burn
        {"st1", 0, "/fw/a.up", "09:20", "", "D2", 0},                       // a retry
        {"st1", 1, "/fw/a.up", "09:30", "", "D3", 1201},
        {"st1", 1, "/fw/a.up", "10:05", "", "D4", 1008},
        {"st2", 0, "/fw/a.up", "10:10", "", "D3", 0},          // a retry on another station
        {"st2", 0, "/fw/a.up", "10:15", "", "D5", 0, "fail"},  // rejected by the line client
        {"st2", 0, "/fw/a.up", "10:20", "", "D6", 1201},
        {"st2", 0, "/fw/b.up", "10:25", "", "D1", 0},   // D1's first burn of another image
        {"st2", 0, "/fw/a.up", "11:40", "", "", 1008},  // no identity: a device of its own
        {"st1", 0, "/fw/a.up", "11:00", "S7", "D7", 1003},
        {"st1", 0, "/fw/a.up", "11:10", "S7", "D8", 0},  // the same USB device, a new device id
    };
    return burns;
}

// Writes the fixture, each station through its own connection.
inline void write_fixture(
    const std::function<records_location(const std::string& station)>& location_of) {
    std::map<std::string, std::unique_ptr<records_db>> stations;
    for (const auto& b : fixture_burns()) {
        auto& db = stations[b.station];
        if (!db) db = std::make_unique<records_db>(location_of(b.station));
        operation_row row;
        row.ended = std::string("2026-12-18T") + b.ended + ":00.000Z";
        row.started = row.ended;
        row.mode = "fac";
        row.operation = b.operation;
        row.slot = b.slot;
        row.device = "/dev/ttyUSB" + std::to_string(b.slot);
        row.chip = "tz4106";
        row.usb_serial = b.usb_serial;
        row.image_path = b.image;
        row.device_id = b.device_id;
        row.address = *b.device_id ? std::string("AA:AA:AA:AA:00:") + b.device_id : "";
        row.error_code = b.code;
        row.error_message = b.code ? "failed with " + std::to_string(b.code) : "";
        row.process = "test";
        std::string why;
        const auto id = db->add_operation(row, &why);
        ASSERT_TRUE(id) << why;
        if (b.verdict) {
            ASSERT_TRUE(db->set_verdict(*id, b.verdict, &why)) << why;
        }
    }
}

// A group's figures in one line: "st1 0 /fw/a.up: devices 3 first 1, burns 5
// passed 3 failed 2, failures 1003:1 1008:1, hours 09:3/2 11:2/1".
inline std::string figures_text(const burn_figures& f) {
    std::string out = "devices " + std::to_string(f.devices) + " first " +
                      std::to_string(f.first_pass) + ", burns " + std::to_string(f.burns) +
                      " passed " + std::to_string(f.passed) + " failed " +
                      std::to_string(f.failed) + ", failures";
    for (const auto& cause : f.failures)
        out += " " + (cause.rejected ? std::string("rejected") : std::to_string(cause.code)) + ":" +
               std::to_string(cause.count);
    out += ", hours";
    for (const auto& hour : f.hours)
        out += " " + hour.hour.substr(11) + ":" + std::to_string(hour.burns) + "/" +
               std::to_string(hour.passed);
    return out;
}

inline std::vector<std::string> groups_text(const line_stats& stats) {
    std::vector<std::string> out;
    for (const auto& g : stats.groups)
        out.push_back(g.station + " " + (g.slot ? std::to_string(*g.slot) : "-") + " " +
                      g.image_path + ": " + figures_text(g.figures));
    return out;
}

struct stats_case {
    const char* name;
    stats_filter filter;
    std::vector<std::string> groups;
    std::string line;
};

inline const std::vector<stats_case>& stats_cases() {
    static const std::vector<stats_case> cases = {
        {"everything",
         {},
         {"st1 0 /fw/a.up: devices 3 first 1, burns 5 passed 3 failed 2, failures 1003:1 1008:1, "
          "hours 09:3/2 11:2/1",
          "st1 1 /fw/a.up: devices 2 first 0, burns 2 passed 0 failed 2, failures 1008:1 1201:1, "
          "hours 09:1/0 10:1/0",
          "st2 0 /fw/a.up: devices 3 first 0, burns 4 passed 1 failed 3, failures 1008:1 1201:1 "
          "rejected:1, "
          "hours 10:3/1 11:1/0",
          "st2 0 /fw/b.up: devices 1 first 1, burns 1 passed 1 failed 0, failures, hours 10:1/1"},
         "devices 9 first 2, burns 12 passed 5 failed 7, failures 1008:3 1201:2 1003:1 rejected:1, "
         "hours 09:4/2 10:5/2 11:3/1"},
        // D3's burn at 10:10 is still a retry: its first burn was before --since.
        {"--since",
         {.since = "2026-12-18T10:00"},
         {"st1 0 /fw/a.up: devices 1 first 0, burns 2 passed 1 failed 1, failures 1003:1, hours "
          "11:2/1",
          "st1 1 /fw/a.up: devices 1 first 0, burns 1 passed 0 failed 1, failures 1008:1, hours "
          "10:1/0",
          "st2 0 /fw/a.up: devices 3 first 0, burns 4 passed 1 failed 3, failures 1008:1 1201:1 "
          "rejected:1, "
          "hours 10:3/1 11:1/0",
          "st2 0 /fw/b.up: devices 1 first 1, burns 1 passed 1 failed 0, failures, hours 10:1/1"},
         "devices 6 first 1, burns 8 passed 3 failed 5, failures 1008:2 1003:1 1201:1 rejected:1, "
         "hours 10:5/2 11:3/1"},
        // D3's retry on st2 is no device of st2: its first burn was on st1.
        {"--station",
         {.station = "st2"},
         {"st2 0 /fw/a.up: devices 3 first 0, burns 4 passed 1 failed 3, failures 1008:1 1201:1 "
          "rejected:1, "
          "hours 10:3/1 11:1/0",
          "st2 0 /fw/b.up: devices 1 first 1, burns 1 passed 1 failed 0, failures, hours 10:1/1"},
         "devices 4 first 1, burns 5 passed 2 failed 3, failures 1008:1 1201:1 rejected:1, hours "
         "10:4/2 11:1/0"},
        {"--image",
         {.image_path = "/fw/b.up"},
         {"st2 0 /fw/b.up: devices 1 first 1, burns 1 passed 1 failed 0, failures, hours 10:1/1"},
         "devices 1 first 1, burns 1 passed 1 failed 0, failures, hours 10:1/1"},
        {"all three",
         {.since = "2026-12-18T10:12", .station = "st2", .image_path = "/fw/a.up"},
         {"st2 0 /fw/a.up: devices 3 first 0, burns 3 passed 0 failed 3, failures 1008:1 1201:1 "
          "rejected:1, "
          "hours 10:2/0 11:1/0"},
         "devices 3 first 0, burns 3 passed 0 failed 3, failures 1008:1 1201:1 rejected:1, hours "
         "10:2/0 11:1/0"},
        {"nothing matches",
         {.station = "st9"},
         {},
         "devices 0 first 0, burns 0 passed 0 failed 0, failures, hours"},
    };
    return cases;
}

// Every case's figures from the records of `db`.
inline void expect_fixture_figures(records_db& db) {
    for (const auto& c : stats_cases()) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto stats = read_line_stats(db, c.filter, &why);
        ASSERT_TRUE(stats) << why;
        EXPECT_EQ(groups_text(*stats), c.groups);
        EXPECT_EQ(figures_text(stats->line), c.line);
    }
}

}  // namespace corvane::testing_fixture
