/*
 * Tests the control board side of the fixture: how serial numbers map to slots, how ports are
 * sorted, what the poller reports, and how uart_stm32 runs one command cycle. Ports are virtual
 * ones registered in a simulation folder, with a fake_device holding the far end. In the cycle
 * tests a second thread usually plays the board, because uart_one_command_do blocks until an
 * answer or a timeout. The scripted board checks each frame it receives, and the test thread
 * checks what each cycle returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "control_frame.h"
#include "corvane/control_board_port_poller.h"
#include "corvane/uart_stm32.h"
#include "runtime/virtual_ports.h"
#include "serial_test_support.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::event_log;
using corvane::testing::fake_device;
using corvane::testing::sim_folder;

namespace {

// A port without USB ids or serial number, so only its name and description can classify it.
port_info plain_port(const std::string& name, const std::string& device, const std::string& description) {
    return {name, device, description, std::nullopt, std::nullopt, ""};
}

// Carries the burn port ids, which is all that is_burn_port looks at; the serial number then
// decides the slot.
port_info ftdi_port(const std::string& name, const std::string& device, const std::string& serial) {
    return {name, device, "Quad RS232-HS (" + name + ")", burn_port_vendor_id, burn_port_product_id, serial};
}

// The board's end of the control port: reads the commands the protocol
// object sends and answers them.
class fake_board {
public:
    // Registers the wire under `description`, the text the fixture later passes to protocol.start.
    // The checks are EXPECT because googletest's ASSERT macros cannot be used in a constructor.
    fake_board(const sim_folder& sim) {
        EXPECT_TRUE(wire.valid());
        EXPECT_EQ(register_virtual_port(sim.path(), plain_port("board", wire.path(), description)), "");
    }

    // The next frame sent to the board (CR LF checked and removed).
    std::optional<control_frame> next_command() {
        // A frame travels as CR LF plus control_frame_size bytes. A short read or a wrong prefix
        // gives nullopt, which the callers' checks treat as a failure.
        std::string unit = wire.receive(2 + control_frame_size);
        if (unit.size() != 2 + control_frame_size || unit[0] != '\r' || unit[1] != '\n') return std::nullopt;
        // Decoding starts after the two prefix bytes. The checksum is not judged here; is_frame
        // does that.
        return decode_command(std::span(reinterpret_cast<const std::uint8_t*>(unit.data()) + 2, control_frame_size));
    }
    void send(const control_frame_bytes& frame) {
        wire.send("\r\n" + std::string(frame.begin(), frame.end()));
    }
    // Builds a well-formed RESP frame. Tests that need a damaged or short answer use send or the
    // wire directly.
    void answer(std::uint8_t func, std::uint8_t payload0 = 0) {
        send(encode_command(control_type::RESP, func, payload0, 0));
    }

    const std::string description = "STM32 Virtual ComPort (board)";
    fake_device wire;
};

// Besides type, function and first payload, this demands a matching checksum and a zero second
// payload, so a stray value there fails the test as well.
bool is_frame(const std::optional<control_frame>& frame, std::uint8_t type, std::uint8_t func,
              std::uint8_t payload0 = 0) {
    return frame && control_crc_matches(*frame) && frame->type == type && frame->func == func &&
           frame->payload0 == payload0 && frame->payload1 == 0;
}

// A cycle's result holds either a board_answer or a bool. This copies the answer out, or gives
// nullopt when the cycle ended idle or failed.
std::optional<board_answer> answer_of(const command_cycle_result& result) {
    const board_answer* answer = std::get_if<board_answer>(&result);
    return answer ? std::optional(*answer) : std::nullopt;
}

// Idle (true) or failed (false).
bool is_outcome(const command_cycle_result& result, bool outcome) {
    // get_if yields null for a board_answer, so a real answer counts as neither idle nor failed.
    const bool* value = std::get_if<bool>(&result);
    return value && *value == outcome;
}

}  // namespace

// Accepted cases cover both ends of the range, 0 and 7 * 4 + 3 = 31. The refused ones each break
// one rule: bank 8, six or eight characters, suffix E, a lower-case suffix, "TZ" not at the start,
// a non-digit in the bank, and empty text.
TEST(BurnPortSlot, SerialNumbersNameSlotsOrAreRefused) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"TZ0000A", 0},  {"TZ0000D", 3},  {"TZ0003C", 14}, {"TZ0007D", 31},
        {"TZ0008A", {}}, {"TZ003A", {}},  {"TZ0003E", {}}, {"TZ0003c", {}},
        {"XTZ0003", {}}, {"TZ00x3A", {}}, {"", {}},        {"TZ00003C", {}},
    };
    for (const auto& [serial, slot] : cases) EXPECT_EQ(burn_port_slot(serial), slot) << serial;
}

// "TZ0001B" is slot 1 * 4 + 1 = 5, claimed by two devices. ttyUSB5 is inserted first and must win
// although its name sorts after ttyUSB1, so the result depends on the json object keeping
// insertion order.
TEST(BurnPortSlot, TheFirstPortOfASlotKeepsIt) {
    json ports = json::object();
    ports["/dev/ttyUSB5"] = "TZ0001B";
    ports["/dev/ttyUSB1"] = "TZ0001B";  // same slot, later in the scan
    ports["/dev/ttyUSB2"] = "TZ0008A";  // refused
    ports["/dev/ttyUSB3"] = "TZ0000A";
    auto slots = burn_port_slots(ports);
    EXPECT_EQ(slots[5], "/dev/ttyUSB5");
    EXPECT_EQ(slots[0], "/dev/ttyUSB3");
    // Two filled slots in all: neither the repeated nor the refused serial number may take one.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); }), 2);
}

TEST(ControlBoardPorts, BurnPortsAndControlCandidatesAreToldApart) {
    const std::vector<port_info> ports = {
        ftdi_port("ttyUSB0", "/dev/ttyUSB0", "TZ0000A"),
        plain_port("ttyACM0", "/dev/ttyACM0", "STM32 Virtual ComPort (ttyACM0)"),
        plain_port("ttyS0", "/dev/ttyS0", "ttyS0"),
        plain_port("COM1", "COM1", "通信端口 (COM1)"),
        plain_port("COM3", "COM3", "通信端口 (COM3)"),
        // A USB adapter that happens to be called ttyS (no such kernel name,
        // but the ids decide) stays a candidate.
        {"ttyS7", "/dev/ttyS7", "USB Serial (ttyS7)", 0x067B, 0x2303, ""},
        // An FTDI port of another kind is no burn port.
        {"ttyUSB9", "/dev/ttyUSB9", "FT232R (ttyUSB9)", 0x0403, 0x6001, "A1"},
        ftdi_port("ttyUSB1", "/dev/ttyUSB1", "TZ0000B"),
    };
    control_board_ports sorted = sort_control_board_ports(ports);
    std::vector<std::string> controls;
    for (const auto& port : sorted.controls) controls.push_back(port.port_name);
    // The candidates keep the order of the input list. ttyS0 and COM1 are gone as built-in ports,
    // while COM3 stays despite its description.
    EXPECT_EQ(controls, (std::vector<std::string>{"ttyACM0", "COM3", "ttyS7", "ttyUSB9"}));
    EXPECT_EQ(sorted.burn_ports, (json{{"/dev/ttyUSB0", "TZ0000A"}, {"/dev/ttyUSB1", "TZ0000B"}}));
}

TEST(ControlBoardPortPoller, ReportsControlsAndBurnPortsFromTheScan) {
    sim_folder sim;
    fake_device board, builtin, windows_builtin, burn_a, burn_b;
    ASSERT_EQ(register_virtual_port(sim.path(), plain_port("board", board.path(), "Control board (board)")), "");
    ASSERT_EQ(register_virtual_port(sim.path(), plain_port("ttyS9", builtin.path(), "ttyS9")), "");
    ASSERT_EQ(register_virtual_port(sim.path(), plain_port("COM1", windows_builtin.path(), "通信端口 (COM1)")), "");
    ASSERT_EQ(register_virtual_port(sim.path(), ftdi_port("fixture0", burn_a.path(), "TZ0003C")), "");

    data_notifyer bus;
    // The logs subscribe before the poller exists, and the counts below are checked without
    // waiting, so the first scan must have been reported by the time the poller's constructor
    // returns.
    event_log controls(bus, {event_type::com_polling});
    event_log burns(bus, {event_type::bron_com_polling});
    ControlBoardPortPoller poller(bus);

    // Both maps are reported once by the first scan.
    ASSERT_EQ(controls.events().size(), 1u);
    ASSERT_EQ(burns.events().size(), 1u);
    const json map = controls.events()[0].second["controls"];
    EXPECT_EQ(map.value("Control board (board)", ""), board.path());
    // Excluded devices are looked for entry by entry instead of comparing the whole map, so a
    // further candidate would not fail the test.
    for (const auto& [description, device] : map.items()) {
        EXPECT_NE(device, builtin.path());
        EXPECT_NE(device, windows_builtin.path());
        EXPECT_NE(device, burn_a.path());
    }
    EXPECT_EQ(burns.events()[0].second, (json{{burn_a.path(), "TZ0003C"}}));

    // A new burn port is reported at the next scan; the controls stay as they were.
    ASSERT_EQ(register_virtual_port(sim.path(), ftdi_port("fixture1", burn_b.path(), "TZ0003D")), "");
    // The second report comes from a later scan, hence the wait. It carries the full map again,
    // not just the added port.
    ASSERT_TRUE(burns.wait_for_count(2));
    EXPECT_EQ(burns.events()[1].second, (json{{burn_a.path(), "TZ0003C"}, {burn_b.path(), "TZ0003D"}}));
    EXPECT_EQ(controls.events().size(), 1u);
    // The getter must agree with the map last sent on the bus.
    EXPECT_EQ(poller.burn_ports(), burns.events()[1].second);
}

// With no ports registered the first scan must still report, and as an empty object rather than
// null. This lets a listener tell "no burn ports" from "not scanned yet".
TEST(ControlBoardPortPoller, AnEmptyBurnPortListIsReportedOnce) {
    sim_folder sim;
    data_notifyer bus;
    event_log burns(bus, {event_type::bron_com_polling});
    ControlBoardPortPoller poller(bus);
    ASSERT_EQ(burns.events().size(), 1u);
    EXPECT_TRUE(burns.events()[0].second.is_object());
}

// Member order matters: board registers itself in sim, and protocol uses bus. Destruction runs in
// reverse, so protocol goes before the bus and the wire. A fatal failure in SetUp keeps googletest
// from running the test body.
class ControlBoardCycle : public ::testing::Test {
protected:
    void SetUp() override {
        protocol.start(board.description);
        ASSERT_TRUE(protocol.opened());
    }

    sim_folder sim;
    fake_board board{sim};
    data_notifyer bus;
    uart_stm32 protocol{bus};
};

TEST_F(ControlBoardCycle, OneCommandGetsOneAnswer) {
    ASSERT_TRUE(protocol.send_cmd("READY", 0, 0));
    std::thread board_side([&] {
        auto command = board.next_command();
        EXPECT_TRUE(is_frame(command, control_type::CMD, control_func::READY));
        board.answer(control_func::READY);
    });
    auto before = std::chrono::steady_clock::now();
    command_cycle_result result = protocol.uart_one_command_do();
    // The join comes before the ASSERT below: returning from the test with a joinable std::thread
    // would end the process.
    board_side.join();
    auto answer = answer_of(result);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "READY");
    EXPECT_GE(answer->wait_began, before);

    ASSERT_TRUE(protocol.send_cmd("REQUEST_POWERON", 14, 0));
    // The thread object can be reused because it was joined; assigning over a running one would
    // terminate.
    board_side = std::thread([&] {
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::REQUEST_POWERON, 14));
        board.answer(control_func::REQUEST_POWERON, 14);
    });
    result = protocol.uart_one_command_do();
    board_side.join();
    answer = answer_of(result);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "REQUEST_POWERON");
    EXPECT_EQ(answer->payload0, 14);
    // A name the protocol does not know is refused by send_cmd itself, before any cycle runs.
    EXPECT_FALSE(protocol.send_cmd("POWER", 1, 0));
}

TEST_F(ControlBoardCycle, ADamagedAnswerIsPardonedBeforeQueuedCommands) {
    protocol.send_cmd("REQUEST_POWERON", 2, 0);
    protocol.send_cmd("FINISH", 0, 0);
    std::thread board_side([&] {
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::REQUEST_POWERON, 2));
        auto damaged = encode_command(control_type::RESP, control_func::REQUEST_POWERON, 2, 0);
        // Inverting one byte breaks the checksum, yet the function can still be read, as the first
        // reported result shows.
        damaged[0] ^= 0xFF;
        board.send(damaged);
        // The protocol asks for the frame again before its queued FINISH.
        EXPECT_TRUE(is_frame(board.next_command(), control_type::RESP, control_func::PARDON));
        board.answer(control_func::REQUEST_POWERON, 2);
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::FINISH));
        board.answer(control_func::FINISH);
    });
    std::vector<std::string> functions;
    // Cycle one sends REQUEST_POWERON and gets the damaged frame, cycle two sends PARDON and gets
    // the good one, and cycle three sends FINISH. PARDON is therefore a cycle of its own and goes
    // ahead of the queue.
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto answer = answer_of(protocol.uart_one_command_do());
        functions.push_back(answer ? answer->func : "<none>");
    }
    board_side.join();
    // The damaged frame's function is still reported.
    EXPECT_EQ(functions, (std::vector<std::string>{"REQUEST_POWERON", "REQUEST_POWERON", "FINISH"}));
}

TEST_F(ControlBoardCycle, AShortAnswerIsPardoned) {
    protocol.send_cmd("READY", 0, 0);
    std::thread board_side([&] {
        EXPECT_TRUE(board.next_command());
        board.wire.send("\r\n0123456789");  // 10 of 16 bytes, then silence
        EXPECT_TRUE(is_frame(board.next_command(), control_type::RESP, control_func::PARDON));
        board.answer(control_func::READY);
    });
    // The cut-off frame still counts as an answer for the first cycle; the PARDON goes out in the
    // second, which brings the complete READY.
    EXPECT_TRUE(answer_of(protocol.uart_one_command_do()));
    auto answer = answer_of(protocol.uart_one_command_do());
    board_side.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "READY");
}

// The reverse case: the board asks for a repeat. The repeated REQUEST_POWERON joins the end of the
// queue, so REQUEST_POWEROFF goes out first, and the repeat must carry its payload 5 again.
TEST_F(ControlBoardCycle, ABoardPardonSendsTheLastCommandAgainAfterTheQueue) {
    protocol.send_cmd("REQUEST_POWERON", 5, 0);
    protocol.send_cmd("REQUEST_POWEROFF", 1, 0);
    std::thread board_side([&] {
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::REQUEST_POWERON, 5));
        board.answer(control_func::PARDON);
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::REQUEST_POWEROFF, 1));
        board.answer(control_func::REQUEST_POWEROFF, 1);
        EXPECT_TRUE(is_frame(board.next_command(), control_type::CMD, control_func::REQUEST_POWERON, 5));
        board.answer(control_func::REQUEST_POWERON, 5);
    });
    std::vector<std::string> functions;
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto answer = answer_of(protocol.uart_one_command_do());
        functions.push_back(answer ? answer->func : "<none>");
    }
    board_side.join();
    EXPECT_EQ(functions, (std::vector<std::string>{"PARDON", "REQUEST_POWEROFF", "REQUEST_POWERON"}));
}

TEST_F(ControlBoardCycle, IdleAndSilenceEndTheCycleAfterTwoSeconds) {
    // Nothing queued: idle.
    EXPECT_TRUE(is_outcome(protocol.uart_one_command_do(), true));
    // A command the board never answers: failure.
    protocol.send_cmd("READY", 0, 0);
    // No board thread is needed: the command simply stays unread on the wire, and next_command
    // afterwards proves it was sent.
    EXPECT_TRUE(is_outcome(protocol.uart_one_command_do(), false));
    EXPECT_TRUE(board.next_command());
}

// Built without the fixture, whose SetUp insists on an open port. The limit of one second shows
// that a closed port fails without sitting out the wait for an answer.
TEST(ControlBoardProtocol, ACommandOnAClosedPortFailsAtOnce) {
    sim_folder sim;
    data_notifyer bus;
    uart_stm32 protocol(bus);
    protocol.start("no such board");
    EXPECT_FALSE(protocol.opened());
    protocol.send_cmd("READY", 0, 0);
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_outcome(protocol.uart_one_command_do(), false));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}
