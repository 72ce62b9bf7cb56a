// The serial console path end to end: corvane-sim's console devices found by
// the port poller, talked to through the serial channel, then unplugged.

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/port_poller.h"
#include "corvane/serial_channel.h"
#include "serial_test_support.h"
#include "support/sim_process.h"

using namespace corvane;
using corvane::testing::event_log;
using corvane::testing::sim_process;

namespace {

constexpr const char* console1 = "Corvane Console Device 1 (console1)";
constexpr const char* console2 = "Corvane Console Device 2 (console2)";

// Events without a string under com_data, such as those carrying only com_status, are skipped, so
// the whole log can be searched. The fragment has to lie within one event; text split over two is
// not found.
bool has_line(const std::vector<notify_event>& events, std::string_view fragment) {
    return std::any_of(events.begin(), events.end(), [&](const notify_event& event) {
        auto data = event.second.find("com_data");
        return data != event.second.end() && data->is_string() &&
               data->get<std::string>().find(fragment) != std::string::npos;
    });
}

}  // namespace

TEST(ConsoleEndToEnd, TalkToASimulatedConsoleThenUnplugIt) {
    sim_process sim("--console 2");
    data_notifyer bus;
    // Both logs are created before the poller and the channel, so the first scan and the first
    // "open" status are not missed.
    event_log ports(bus, {event_type::com_polling});
    event_log serial(bus, {event_type::start_serial});
    PortPoller poller(bus);
    // There is no wait here: the poller must already know both consoles when its constructor
    // returns.
    EXPECT_TRUE(poller.device_for(console1));
    EXPECT_TRUE(poller.device_for(console2));

    SerialChannel channel(bus, poller);
    channel.setConfig(console1, 115200, 'N', 1);
    channel.start();
    ASSERT_TRUE(channel.opened());

    // Periodic log lines arrive as text lines with their colour sequences.
    EXPECT_TRUE(serial.wait_until([](const auto& events) { return has_line(events, "\x1b[0m"); }));

    ASSERT_TRUE(channel.send("reboot"));
    // The two fragments may sit in different events, and their order is not checked.
    EXPECT_TRUE(serial.wait_until([](const auto& events) {
        return has_line(events, "> reboot") && has_line(events, "*** Corvane console device 1 ***");
    }));
    ASSERT_TRUE(channel.send("help"));
    EXPECT_TRUE(serial.wait_until([](const auto& events) { return has_line(events, "reboot  restart"); }));

    sim.run("unplug-port console1");
    // Only the newest event counts; the empty default lets events without com_status pass as not
    // yet closed.
    ASSERT_TRUE(serial.wait_until([](const auto& events) {
        return !events.empty() && events.back().second.value("com_status", "") == "close";
    }));
    auto statuses = serial.statuses();
    EXPECT_EQ(statuses.front(), "open");
    // Guards the index below: with open, pull, close the size is 3 and size() - 2 picks entry 1,
    // "pull".
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[statuses.size() - 2], "pull");
    EXPECT_FALSE(channel.opened());
    EXPECT_FALSE(channel.send("help"));

    // The next scan no longer lists it; the other console stays.
    EXPECT_TRUE(ports.wait_until([](const auto& events) {
        // Earlier scans in the log still list console1, so only the latest one is examined.
        return !events.empty() && !events.back().second["controls"].contains(console1);
    }));
    EXPECT_TRUE(poller.device_for(console2));
}
