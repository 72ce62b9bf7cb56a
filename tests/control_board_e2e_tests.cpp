// The engine's control board protocol and port scan against the simulated
// fixture of corvane-sim: eight slots whose burn ports carry TZbbbbL serial
// numbers, a board that answers every command, and the board's faults.

#include <gtest/gtest.h>

#include "corvane/uart_stm32.h"
#include "serial_test_support.h"
#include "support/fixture_board.h"
#include "support/sim_process.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Runs the control board protocol against a simulator process and checks both ends of the
// conversation. Building the fixture starts the simulator and the protocol object, whose port scan
// is caught by two event logs on a shared bus. The tests then open the board by its description,
// queue commands with send_cmd and run them one at a time through cycle. Faults are set in the
// simulator before the command they hit, and the board's own log is read at the end to confirm
// that they happened.
const std::string board_description = "Corvane Control Board (fixture-board)";

// Runs one command and gives its answer, or nullopt when the result holds something other than a
// board_answer, such as the false of a cycle that got no answer.
std::optional<board_answer> cycle(uart_stm32& protocol) {
    command_cycle_result result = protocol.uart_one_command_do();
    const board_answer* answer = std::get_if<board_answer>(&result);
    return answer ? std::optional(*answer) : std::nullopt;
}

}  // namespace

class ControlBoardFixture : public ::testing::Test {
protected:
    // Order matters: the logs are registered on the bus before protocol is built, because the
    // first test reads the scan's events without calling the protocol. Destruction runs backwards,
    // so protocol goes before the logs, the bus and the simulator.
    sim_process sim{"--fixture 8"};
    data_notifyer bus;
    event_log burn_ports{bus, {event_type::bron_com_polling}};
    event_log controls{bus, {event_type::com_polling}};
    uart_stm32 protocol{bus};
};

TEST_F(ControlBoardFixture, TheScanFindsTheBoardAndEightBurnPortsInTheirSlots) {
    ASSERT_FALSE(burn_ports.events().empty());
    const json ports = burn_ports.events().back().second;
    auto slots = burn_port_slots(ports);
    for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(slots[static_cast<std::size_t>(slot)], fixture_port(sim.dir(), slot)) << slot;
    for (std::size_t slot = 8; slot < slots.size(); ++slot) EXPECT_FALSE(slots[slot]);
    const json map = controls.events().back().second["controls"];
    EXPECT_TRUE(map.contains(board_description));
    for (const auto& [description, device] : map.items()) EXPECT_FALSE(ports.contains(device.get<std::string>()));
}

TEST_F(ControlBoardFixture, ASequenceOfCommandsGetsItsAnswers) {
    protocol.start(board_description);
    ASSERT_TRUE(protocol.opened());
    const std::tuple<const char*, std::uint8_t> commands[] = {
        {"READY", 0}, {"REQUEST_POWERON", 2}, {"REQUEST_POWERON", 7}, {"REQUEST_POWEROFF", 2},
        {"PROCESS_RESULT", 7}, {"FINISH", 0}};
    for (const auto& [func, slot] : commands) {
        ASSERT_TRUE(protocol.send_cmd(func, slot, 0));
        auto answer = cycle(protocol);
        ASSERT_TRUE(answer) << func;
        EXPECT_EQ(answer->func, func);
        EXPECT_EQ(answer->payload0, slot);
    }
    protocol.stop();
}

TEST_F(ControlBoardFixture, BoardFaultsArePardonedResentOrReportedAsFailure) {
    protocol.start(board_description);
    ASSERT_TRUE(protocol.opened());

    // A damaged answer: the protocol asks for it again before anything queued.
    sim.run("fixture-fault board:bad-crc");
    protocol.send_cmd("REQUEST_POWERON", 3, 0);
    protocol.send_cmd("FINISH", 0, 0);
    auto answer = cycle(protocol);
    ASSERT_TRUE(answer);
    answer = cycle(protocol);  // the PARDON goes out, the good answer comes back
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "REQUEST_POWERON");
    EXPECT_EQ(answer->payload0, 3);
    answer = cycle(protocol);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "FINISH");

    // The board's PARDON: the command goes out again.
    sim.run("fixture-fault board:pardon");
    protocol.send_cmd("PROCESS_RESULT", 5, 0);
    answer = cycle(protocol);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "PARDON");
    answer = cycle(protocol);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "PROCESS_RESULT");
    EXPECT_EQ(answer->payload0, 5);

    // A dropped answer: the cycle fails after its wait, and the next one works.
    sim.run("fixture-fault board:drop-answer");
    protocol.send_cmd("READY", 0, 0);
    command_cycle_result failed = protocol.uart_one_command_do();
    ASSERT_TRUE(std::holds_alternative<bool>(failed));
    EXPECT_FALSE(std::get<bool>(failed));
    protocol.send_cmd("READY", 0, 0);
    answer = cycle(protocol);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->func, "READY");
    protocol.stop();

    const auto log = fixture_board_log(sim.dir());
    for (const char* mark : {"fault=bad-crc", "fault=pardon", "fault=drop-answer", "last answer sent again"}) {
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(mark) != std::string::npos;
        })) << mark;
    }
}

// A power-on is a fresh boot of the slot's device, also when the slot was
// powered already (a host that lost track of it powers it on again).
TEST_F(ControlBoardFixture, APowerOnOfAPoweredSlotBootsItAfresh) {
    fixture_board board(sim.dir());
    auto boots = [&] {
        const auto lines = fixture_log(sim.dir(), 4);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("power on") != std::string::npos; });
    };
    auto wait_for_boots = [&](long count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (boots() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return boots();
    };
    ASSERT_TRUE(board.power_on(4));
    EXPECT_EQ(wait_for_boots(1), 1);
    ASSERT_TRUE(board.power_on(4));
    EXPECT_EQ(wait_for_boots(2), 2);
    ASSERT_TRUE(board.power_off(4));
}
