/*
 * Checks console line decoding, the poller's map from descriptions to devices, and the serial
 * channel end to end over simulated ports. In the channel tests a fake device plays the far end of
 * the line, while an event log on the bus records what the channel reports. Events arrive from
 * other threads, so tests wait for an event count before they look at the contents; counts include
 * the "open" that begins a successful run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "corvane/port_poller.h"
#include "corvane/serial_channel.h"
#include "serial_test_support.h"
#include "runtime/protocol.h"
#include "runtime/virtual_ports.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::event_log;
using corvane::testing::fake_device;
using corvane::testing::sim_folder;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A device registered as a simulator port, a poller that has seen it and a
// channel configured for it.
class ChannelTest : public ::testing::Test {
protected:
    static constexpr const char* description = "Test console (console1)";

    void SetUp() override {
        ASSERT_TRUE(device.valid());
        ASSERT_EQ(register_virtual_port(sim.path(), {"console1", device.path(), description,
                                                     std::nullopt, std::nullopt, ""}),
                  "");
        // The poller scans during construction, so the port has to be registered first or the
        // channel could not find its device yet.
        poller = std::make_unique<PortPoller>(bus);
        channel = std::make_unique<SerialChannel>(bus, *poller);
        channel->setConfig(description, 115200, 'N', 1);
    }
    // Destroying the channel joins its reader, which uses the poller and the bus, while both still
    // exist.
    void TearDown() override { channel.reset(); }

    // Waits for the "open" and returns how many events came so far.
    void start_open() {
        channel->start();
        ASSERT_TRUE(channel->opened());
        // The reader releases start() before it reports "open", so opened() can already be true
        // while the event is still on its way.
        ASSERT_TRUE(log.wait_for_count(1));
        ASSERT_EQ(log.statuses().front(), "open");
    }

    sim_folder sim;
    fake_device device;
    data_notifyer bus;
    // Declared after the bus it listens to, and limited to start_serial so that the poller's own
    // reports do not disturb the counts.
    event_log log{bus, {event_type::start_serial}};
    std::unique_ptr<PortPoller> poller;
    std::unique_ptr<SerialChannel> channel;
};

}  // namespace

TEST(ConsoleLine, DecodingDropsInvalidUtf8AndTrimsSpace) {
    struct line_case {
        std::string raw;
        std::string text;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // split, the "b" after \xff would become part of the escape.
    const line_case cases[] = {
        {"hello\n", "hello"},
        {"  boot ok \r\n", "boot ok"},
        {"\x1b[31merror\x1b[0m\r\n", "\x1b[31merror\x1b[0m"},
        {"a\xff" "b\xc0\xaf" "c\n", "abc"},             // invalid byte, overlong
        {"\xed\xa0\x80x\x80\n", "x"},                   // surrogate, stray continuation
        {"cut \xe8\x93", "cut"},                        // truncated sequence at the end
        {"蓝牙 ✓ \xf0\x9f\x98\x80\n", "蓝牙 ✓ \xf0\x9f\x98\x80"},
        {"\xf4\x90\x80\x80!", "!"},                     // beyond U+10FFFF
        {" \r\n", ""},
    };
    for (const auto& c : cases) {
        auto raw = bytes(c.raw);
        // Trimming follows the dropping of bytes: "cut " plus a truncated sequence first loses its
        // two bad bytes and then the space before them, leaving "cut".
        EXPECT_EQ(decode_console_line(raw), c.text) << c.raw;
    }
}

TEST(PortPollerTest, FirstScanReportsTheMapWithoutBluetoothLinks) {
    sim_folder sim;
    fake_device console, bluetooth;
    ASSERT_TRUE(console.valid() && bluetooth.valid());
    ASSERT_EQ(register_virtual_port(sim.path(), {"console1", console.path(), "Console (console1)",
                                                 std::nullopt, std::nullopt, ""}),
              "");
    ASSERT_EQ(register_virtual_port(sim.path(), {"console2", bluetooth.path(),
                                                 "蓝牙链接上的标准串行 (console2)", std::nullopt,
                                                 std::nullopt, ""}),
              "");
    data_notifyer bus;
    // Has to listen before the poller is built, or the first report would be missed.
    event_log log(bus, {event_type::com_polling});
    PortPoller poller(bus);
    ASSERT_EQ(log.events().size(), 1u);  // reported during construction
    const json controls = log.events()[0].second["controls"];
    EXPECT_EQ(controls["Console (console1)"], console.path());
    for (const auto& [key, value] : controls.items()) {
        EXPECT_EQ(key.find("蓝牙"), std::string::npos);
    }
    EXPECT_EQ(poller.device_for("Console (console1)"), console.path());
    // The port is hidden from lookup as well as from the report, so a channel configured with this
    // description would fail to open.
    EXPECT_FALSE(poller.device_for("蓝牙链接上的标准串行 (console2)"));

    // A port that appears later is reported by the polling thread.
    fake_device later;
    ASSERT_TRUE(later.valid());
    ASSERT_EQ(register_virtual_port(sim.path(), {"console3", later.path(), "Later (console3)",
                                                 std::nullopt, std::nullopt, ""}),
              "");
    ASSERT_TRUE(log.wait_for_count(2));
    EXPECT_EQ(log.events()[1].second["controls"]["Later (console3)"], later.path());
    EXPECT_EQ(poller.device_for("Later (console3)"), later.path());
}

TEST(PortPollerTest, OfTwoPortsWithOneDescriptionTheLaterIsMapped) {
    sim_folder sim;
    fake_device first, second;
    ASSERT_TRUE(first.valid() && second.valid());
    for (auto [name, device] : {std::pair{"console1", &first}, std::pair{"console2", &second}}) {
        ASSERT_EQ(register_virtual_port(sim.path(), {name, device->path(), "Same (console)",
                                                     std::nullopt, std::nullopt, ""}),
                  "");
    }
    data_notifyer bus;
    PortPoller poller(bus);
    EXPECT_EQ(poller.device_for("Same (console)"), second.path());
    auto names = poller.device_names();
    // The first port loses its place under the shared description but is still listed, once, among
    // the device names.
    EXPECT_EQ(std::count(names.begin(), names.end(), first.path()), 1);
}

TEST_F(ChannelTest, TextLineGivesOneDataEventWithoutTheLineFeed) {
    start_open();
    device.send("hello world\n");
    device.send("bad \xff\xfe bytes\r\n");
    // Three events: "open" and one for each line sent.
    ASSERT_TRUE(log.wait_for_count(3));
    auto events = log.events();
    // Compares the whole object, so an extra field would fail too. The hex ends in 64, the "d",
    // with no 0a for the line feed.
    EXPECT_EQ(events[1].second,
              (json{{"com_status", "data"}, {"com_data", "hello world"}, {"com_raw", "68656c6c6f20776f726c64"}}));
    // The two spaces are those on either side of the dropped bytes FF FE.
    EXPECT_EQ(events[2].second["com_data"], "bad  bytes");
    // Every byte as it came, for the consoles to show.
    EXPECT_EQ(events[2].second["com_raw"], "62616420fffe206279746573");
    EXPECT_EQ(console_line_bytes(events[2].second), "bad \xff\xfe bytes");
}

// A device may end its lines with CR, LF or CR LF; the LF of a CR LF may
// come in a later read. Each is one line end (a CR LF never gives an empty
// line); a blank line of the device stays one.
TEST_F(ChannelTest, CrAndLfAndCrLfAllEndALine) {
    start_open();
    device.send("one\rtwo\nthree\r\nfour\r");
    ASSERT_TRUE(log.wait_for_count(5));  // "four" ended by its CR alone; its LF comes later
    // The leading LF completes the CR after "four" and is skipped. The rest gives "five", a blank
    // line and "  six ", which brings the count from 5 to 8.
    device.send("\nfive\n\n  six \r");
    ASSERT_TRUE(log.wait_for_count(8));
    std::vector<std::string> lines;
    // Reads the lines back from the raw field, since com_data is trimmed and would lose the spaces
    // around "six".
    for (const auto& e : log.events())
        if (e.second.value("com_status", "") == "data") lines.push_back(console_line_bytes(e.second));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "five", "", "  six "}));
}

TEST_F(ChannelTest, UnknownDescriptionGivesOneCloseAndStaysClosed) {
    channel->setConfig("No such port", 115200, 'N', 1);
    channel->start();
    EXPECT_FALSE(channel->opened());
    // No wait is needed: on a failed open the reader reports "close" before it lets start()
    // return.
    EXPECT_EQ(log.statuses(), std::vector<std::string>{"close"});
    // Only joins the reader that has already ended, so no second "close" follows.
    channel->stop();
    EXPECT_EQ(log.statuses(), std::vector<std::string>{"close"});
}

TEST_F(ChannelTest, VanishingDeviceGivesPullThenClose) {
    start_open();
    device.unplug();
    ASSERT_TRUE(log.wait_for_count(3));
    EXPECT_EQ(log.statuses(), (std::vector<std::string>{"open", "pull", "close"}));
    // Holds once the third event is in, because the reader clears opened_ before it reports
    // "close".
    EXPECT_FALSE(channel->opened());
}

TEST_F(ChannelTest, BinModeDeliversTheUnitAfterTheMagic) {
    struct bin_case {
        std::string wire;
        std::size_t length;
        std::string unit;
    };
    // The magic is compared in pieces of its own size. In the second case the first read takes
    // "xy", the second takes CR LF and matches, and the next 16 bytes are the unit.
    const bin_case cases[] = {
        {"\r\n0123456789ABCDEF", 16, "0123456789ABCDEF"},
        // Pairs that are not the magic are skipped.
        {"xy\r\n0123456789abcdef", 16, "0123456789abcdef"},
        // No length: whatever is waiting.
        {"\r\nshort", 0, "short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        channel->setConfig(description, 115200, 'N', 1, "bin", {'\r', '\n'}, c.length);
        // A fresh log for each case, so that the events of earlier cases do not count.
        event_log units(bus, {event_type::start_serial});
        channel->start();
        ASSERT_TRUE(channel->opened());
        device.send(c.wire);
        // The first event is "open"; the unit is the first one to carry com_data.
        ASSERT_TRUE(units.wait_until([](const auto& events) {
            return events.size() >= 2 && events.back().second.contains("com_data");
        }));
        auto last = units.events().back().second;
        // Binary units carry no status, which sets them apart from the "data" events of text mode.
        EXPECT_FALSE(last.contains("com_status"));
        ASSERT_TRUE(last["com_data"].is_binary());
        const std::vector<std::uint8_t>& unit = last["com_data"].get_binary();
        EXPECT_EQ(unit, bytes(c.unit));
        // Without this the next start() would find the reader still running and return, leaving
        // the new length unused.
        channel->stop();
    }
}

TEST_F(ChannelTest, StartsAgainAfterStop) {
    start_open();
    channel->stop();
    // Can be checked at once, since stop() joins the reader, which has closed the port by then.
    EXPECT_FALSE(channel->opened());
    channel->start();
    EXPECT_TRUE(channel->opened());
    device.send("again\n");
    ASSERT_TRUE(log.wait_for_count(4));
    auto events = log.events();
    EXPECT_EQ(log.statuses(), (std::vector<std::string>{"open", "close", "open", "data"}));
    EXPECT_EQ(events[3].second["com_data"], "again");
}

TEST_F(ChannelTest, SecondStartWhileOpenKeepsTheOneReader) {
    start_open();
    // Returns early because the reader is still running, so the port is not opened again and no
    // further event appears.
    channel->start();
    EXPECT_TRUE(channel->opened());
    EXPECT_EQ(log.statuses(), std::vector<std::string>{"open"});
}

TEST_F(ChannelTest, SendOnAClosedPortWritesNothing) {
    // The channel was never started here; the second attempt below covers a port that was open and
    // has been closed.
    EXPECT_FALSE(channel->send("help"));
    start_open();
    channel->stop();
    EXPECT_FALSE(channel->send("help"));
    // Reopen only to look at the device end: nothing may have arrived.
    EXPECT_EQ(device.receive(1, 200ms), "");
}

TEST_F(ChannelTest, TextSendAddsALineFeedBinSendPrependsTheMagic) {
    start_open();
    // An empty line is refused before anything is written, so no stray line feed precedes "reboot"
    // in the 7 bytes read next.
    EXPECT_FALSE(channel->send(""));
    EXPECT_TRUE(channel->send("reboot"));
    EXPECT_EQ(device.receive(7), "reboot\n");
    channel->stop();

    channel->setConfig(description, 115200, 'N', 1, "bin", {'\r', '\n'}, 16);
    channel->start();
    // Includes a zero byte and bytes that are not valid UTF-8, to show that binary sending passes
    // them unchanged.
    const std::uint8_t frame[] = {0x4F, 0xC0, 0x00, 0xFF};
    EXPECT_TRUE(channel->send(std::span<const std::uint8_t>(frame)));
    // The explicit length 6 is needed because the string would otherwise end at the zero byte,
    // after 4. The configured length of 16 applies to reading only, so the 4-byte frame is not
    // padded.
    EXPECT_EQ(device.receive(6), std::string("\r\n\x4F\xC0\x00\xFF", 6));
}
