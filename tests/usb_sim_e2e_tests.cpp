// The mass-storage bridge against a running corvane-sim: arrivals and
// removals, the vendor commands, concurrent devices and injected faults, all
// through the engine's binding to the bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "chip_name.h"
#include "platform/shared_library.h"
#include "runtime/layout.h"
#include "corvane/mass_storage_dll_loader.h"
#include "rf_result.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"
#include "usb_commands.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// Folder of the RAM images that load_flash_program and the RF test send to a device.
const std::string ram_dir = testing::program_path("burn_service/corvane/ram_run_bin").string();

// What the bridge had queued when it was first called, taken before any test
// runs so that no test depends on running first.
struct first_contact {
    bool loaded = false;
    // -1 marks a count that was never taken, so it cannot be mistaken for a queue that was read
    // and found empty.
    int arrivals_queued = -1;
    int removals_queued = -1;
    std::vector<DevMsg> arrivals;
};
first_contact first_contact_;

void take_first_contact(testing::sim_process&) {
    const auto& bridge = mass_storage_dll_loader::instance();
    first_contact_.loaded = bridge.loaded();
    first_contact_.arrivals_queued = bridge.size(mass_storage_arrival);
    first_contact_.removals_queued = bridge.size(mass_storage_removal);
    DevMsg msg{};
    while (bridge.get(mass_storage_arrival, msg)) first_contact_.arrivals.push_back(msg);
}

// Two devices are attached before the bridge is loaded.
const testing::shared_simulator sim_{"--usb 2 --chip mixed", take_first_contact};

// Shared helpers over the one simulator and the one bridge. The event queues outlive a single
// test, so a test that plugs a device also takes that device's removal event; one left behind
// would be handed to the next test that waits for a removal.
class usb_sim_e2e : public ::testing::Test {
protected:
    static const mass_storage_dll_loader& bridge() { return mass_storage_dll_loader::instance(); }

    // Waits for the next event of a kind (the bridge hears the simulator asynchronously).
    static std::optional<DevMsg> next_event(int kind) {
        // 500 tries with 10 ms between them give an event about five seconds to arrive; after that
        // the caller gets nullopt.
        for (int i = 0; i < 500; ++i) {
            DevMsg msg{};
            if (bridge().get(kind, msg)) {
                return msg;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Attaches a device with the given simulator options and returns the message that addresses
    // it, once the bridge has announced it.
    static DevMsg plug(const std::string& args = "") {
        const std::string volume = sim_->plug(args);
        auto arrival = next_event(mass_storage_arrival);
        // Arrivals for other volumes are dropped. The loop ends on the matching volume or when
        // next_event times out, so it cannot spin forever on an empty queue.
        while (arrival && dev_msg_text(arrival->volume) != volume) {
            arrival = next_event(mass_storage_arrival);
        }
        EXPECT_TRUE(arrival) << volume;
        // A device must be announced once only; a second arrival for it would still be queued
        // here.
        EXPECT_EQ(bridge().size(mass_storage_arrival), 0);
        // EXPECT does not leave the function, so after a timeout the caller continues with a blank
        // message.
        return arrival ? make_dev_msg(dev_msg_text(arrival->pid), dev_msg_text(arrival->vid),
                                      dev_msg_text(arrival->path), volume)
                       : DevMsg{};
    }

    // Sends a command block that carries no data. The bridge answers 0 for failure, and any other
    // value counts as success.
    static bool command(const DevMsg& device, const usb_command& block) {
        return bridge().device_write(device, block, {}) != 0;
    }
    // Puts the flash program into the device's RAM and starts it, the second step only if the
    // first succeeded. The first 256 bytes of the file are not sent, so file offset 0x100 lands at
    // 0x830100; execution starts three bytes further on. The file must be longer than that prefix.
    static bool load_flash_program(const DevMsg& device) {
        const bytes file = testing::read_file(ram_dir + "/4101_intel_flash.bin");
        const bytes body(file.begin() + 256, file.end());
        return bridge().device_write(device, set_write_ram(0x830100, static_cast<std::uint32_t>(body.size())), body) &&
               command(device, set_run_ram(0x830103));
    }
    // Asks the device for the CRC of its own flash contents. A failed read gives nullopt, so it
    // cannot pass for a CRC of 0.
    static std::optional<std::uint16_t> device_crc(const DevMsg& device, std::uint32_t address, std::uint32_t length) {
        bytes answer(2);
        if (!bridge().device_read(device, set_crc(address, length), answer)) {
            return std::nullopt;
        }
        // The low byte comes first: an answer of 0x34, 0x12 becomes 0x1234.
        return static_cast<std::uint16_t>(answer[0] | answer[1] << 8);
    }
    // Erase, write and verify one 64 KB block on a tz4101 with its flash program running.
    static bool write_block(const DevMsg& device, std::uint32_t address, const bytes& block) {
        // The order of the operands is the order of the work: flash has to be erased before it is
        // written, and the CRC is asked for last. The first failing step stops the rest. The
        // expected CRC is calculated from the block in memory, not from anything read back.
        return command(device, set_erase_64K(address)) &&
               bridge().device_write(device, set_write_page_2(address, static_cast<std::uint32_t>(block.size())), block) &&
               device_crc(device, address, static_cast<std::uint32_t>(block.size())) == bridge().calc_data_crc16(block);
    }
    // One 64 KB block that depends on the seed alone, so a test can rebuild the expected contents
    // later instead of keeping them.
    static bytes random_block(unsigned seed) {
        std::mt19937 random(seed);
        bytes block(0x10000);
        for (auto& b : block) b = static_cast<std::uint8_t>(random());
        return block;
    }
};

// Looks only at the snapshot taken in SetUp; by now the live queue has been drained.
TEST_F(usb_sim_e2e, a_new_client_hears_of_every_attached_device_once) {
    ASSERT_TRUE(first_contact_.loaded) << bridge().error();
    // Queued before the first call returns, without waiting.
    EXPECT_EQ(first_contact_.arrivals_queued, 2);
    ASSERT_EQ(first_contact_.arrivals.size(), 2u);
    const DevMsg& first = first_contact_.arrivals[0];
    const DevMsg& second = first_contact_.arrivals[1];
    EXPECT_EQ(dev_msg_text(first.volume), "sim1");
    EXPECT_EQ(_usb_serial_to_chip_name(dev_msg_serial(first)), "tz4101");
    EXPECT_EQ(dev_msg_text(second.volume), "sim2");
    EXPECT_EQ(_usb_serial_to_chip_name(dev_msg_serial(second)), "tz4106");
    EXPECT_EQ(dev_msg_text(first.path), (sim_->dir() / "usb" / "sim1.flash").string());
    EXPECT_EQ(first_contact_.removals_queued, 0);
}

// Calls that break the bridge's contract get the zero result, never a crash.
TEST_F(usb_sim_e2e, malformed_calls_fail_cleanly) {
    ASSERT_TRUE(bridge().loaded());
    // The raw functions are fetched from the library because the binding's typed arguments leave
    // no way to pass a null device or a wrong block length.
    const platform::shared_library library(layout::MASS_STORAGE_DLL_PATH());
    const auto read = library.function<mass_storage_device_io_fn>("mass_storage_device_read");
    const auto write = library.function<mass_storage_device_io_fn>("mass_storage_device_write");
    const auto get = library.function<mass_storage_get_fn>("mass_storage_get");
    const auto crc16 = library.function<mass_storage_calc_data_crc16_fn>("mass_storage_calc_data_crc16");
    ASSERT_TRUE(read && write && get && crc16);

    // sim1 is attached from the start and no test unplugs it, so a zero below comes from the bad
    // argument and not from an absent device.
    const DevMsg device = make_dev_msg("4101", "3c4d", "", "sim1");
    const usb_command block = set_read_id();
    std::array<unsigned char, 4> data{};
    EXPECT_EQ(read(nullptr, 16, block.data(), 4, data.data()), 0);
    EXPECT_EQ(read(&device, 16, nullptr, 4, data.data()), 0);
    // The block length has to be exactly 16: one too short and one too long are both refused.
    EXPECT_EQ(read(&device, 0, block.data(), 4, data.data()), 0);
    EXPECT_EQ(read(&device, 17, block.data(), 4, data.data()), 0);
    EXPECT_EQ(read(&device, 16, block.data(), -1, data.data()), 0);
    EXPECT_EQ(read(&device, 16, block.data(), 4, nullptr), 0);
    EXPECT_EQ(write(&device, 16, block.data(), 4, nullptr), 0);
    // A well-formed call, but for a volume that the simulator does not have.
    const DevMsg unknown = make_dev_msg("4101", "3c4d", "", "nosuch");
    EXPECT_EQ(read(&unknown, 16, block.data(), 4, data.data()), 0);
    EXPECT_EQ(get(mass_storage_arrival, nullptr), 0);
    EXPECT_EQ(get(7, nullptr), 0);
    // Null with a length of 5 breaks the contract and gives 0. Null with a length of 0 is a valid
    // empty input, and its CRC is 0xFFFF.
    EXPECT_EQ(crc16(nullptr, 5), 0);
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST_F(usb_sim_e2e, plug_commands_and_unplug) {
    const DevMsg device = plug("--chip tz4101 --flash-kb 2048");
    const std::string volume = dev_msg_text(device.volume);
    ASSERT_TRUE(command(device, set_init(2)));
    bytes id(4);
    ASSERT_TRUE(bridge().device_read(device, set_read_id(), id));
    EXPECT_EQ(id, (bytes{0xC8, 0x40, 0x15, 0x00}));

    ASSERT_TRUE(load_flash_program(device));
    const bytes block = random_block(7);
    // The second 64 KB block is used so that the first stays erased; the check of flash[0] below
    // then shows that the write did not spill into it.
    ASSERT_TRUE(write_block(device, 0x10000, block));
    // Only the first 8 KB are read back through the bridge. The full block is compared further
    // down, against the simulator's own copy of the flash.
    bytes back(0x2000);
    ASSERT_TRUE(bridge().device_read(device, set_read(0x10000, 0x2000), back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), block.begin()));
    const bytes flash = sim_->flash_of(volume);
    // Has to be an ASSERT, since the next lines index into the flash and would run past the end of
    // a shorter one.
    ASSERT_EQ(flash.size(), 2048u * 1024u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash.begin() + 0x10000));
    EXPECT_EQ(flash[0], 0xFF);
    EXPECT_FALSE(sim_->command_log(volume).empty());

    sim_->unplug(volume);
    const auto removal = next_event(mass_storage_removal);
    ASSERT_TRUE(removal);
    EXPECT_EQ(dev_msg_text(removal->volume), volume);
    EXPECT_EQ(bridge().size(mass_storage_removal), 0);
    // The old message still names the volume, but with the device gone the command must fail.
    EXPECT_FALSE(command(device, set_init(2)));
}

TEST_F(usb_sim_e2e, eight_threads_drive_eight_devices_at_once) {
    std::vector<DevMsg> devices;
    for (int i = 0; i < 8; ++i) {
        // Devices are plugged one after another on this thread, because plug discards arrivals
        // that are not its own and would swallow those of a parallel call.
        devices.push_back(plug());
    }
    // Sized before the threads start. Each thread changes only its own element, so no lock is
    // needed.
    std::vector<int> written(devices.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the captured
        // references stay valid because the threads are joined below.
        threads.emplace_back([&, i] {
            const DevMsg& device = devices[i];
            // A thread that gives up here leaves its count at 0, which the main thread reports as
            // a mismatch with 4.
            if (!command(device, set_init(2)) || !load_flash_program(device)) {
                return;
            }
            for (std::uint32_t b = 0; b < 4; ++b) {
                // The seed differs for each device and block, for example 203 for device 2, block
                // 3, so data that reached the wrong device or address would fail the comparison.
                written[i] += write_block(device, b * 0x10000, random_block(static_cast<unsigned>(100 * i + b))) ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(written[i], 4) << i;
        const bytes flash = sim_->flash_of(dev_msg_text(devices[i].volume));
        // Rebuilds block 3 from its seed; it starts at 3 * 0x10000 = 0x30000.
        const bytes last = random_block(static_cast<unsigned>(100 * i + 3));
        EXPECT_TRUE(std::equal(last.begin(), last.end(), flash.begin() + 0x30000)) << i;
        sim_->unplug(dev_msg_text(devices[i].volume));
        EXPECT_TRUE(next_event(mass_storage_removal));
    }
}

// One injected fault: the simulator options that cause it, and the step at which the test expects
// it. The second string also becomes the test's name.
struct fault_case {
    std::string plug_args;
    std::string what;
};

class usb_sim_faults : public usb_sim_e2e, public ::testing::WithParamInterface<fault_case> {};

// Each fault shows as the bridge's zero result or a CRC that does not match,
// and the device works normally afterwards.
TEST_P(usb_sim_faults, reach_the_caller) {
    const DevMsg device = plug(GetParam().plug_args);
    ASSERT_TRUE(command(device, set_init(2)));
    ASSERT_TRUE(load_flash_program(device));
    const bytes block = random_block(3);
    const std::string what = GetParam().what;
    if (what == "erase") {
        EXPECT_FALSE(command(device, set_erase_64K(0)));
    } else if (what == "write") {
        // The erase must succeed first, so that the failure expected next belongs to the write.
        ASSERT_TRUE(command(device, set_erase_64K(0)));
        EXPECT_FALSE(bridge().device_write(device, set_write_page_2(0, 0x10000), block));
    } else if (what == "crc") {
        ASSERT_TRUE(command(device, set_erase_64K(0)));
        ASSERT_TRUE(bridge().device_write(device, set_write_page_2(0, 0x10000), block));
        // Erase and write both reported success, so only the comparison of CRCs can reveal this
        // fault.
        EXPECT_NE(device_crc(device, 0, 0x10000), bridge().calc_data_crc16(block));
    }
    // The branch above has used up the single fault, so the same block now goes through all three
    // steps.
    EXPECT_TRUE(write_block(device, 0, block));
    sim_->unplug(dev_msg_text(device.volume));
    EXPECT_TRUE(next_event(mass_storage_removal));
}

// The generated names come from the second string, so those strings must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(all, usb_sim_faults,
                         ::testing::Values(fault_case{"--fail-erase 1", "erase"},
                                           fault_case{"--fail-write 1", "write"},
                                           fault_case{"--bad-crc 1", "crc"}),
                         [](const ::testing::TestParamInfo<fault_case>& param_info) { return param_info.param.what; });

TEST_F(usb_sim_e2e, a_device_that_unplugs_itself_mid_burn_fails_and_leaves) {
    // Three commands get through, with set_init counted as the first; the fourth, the erase at
    // 0x20000, finds the device gone.
    const DevMsg device = plug("--unplug-after 3");
    EXPECT_TRUE(command(device, set_init(2)));
    EXPECT_TRUE(command(device, set_erase_64K(0)));
    EXPECT_TRUE(command(device, set_erase_64K(0x10000)));
    EXPECT_FALSE(command(device, set_erase_64K(0x20000)));
    // Nothing here called unplug, so this event comes from the device's own departure.
    const auto removal = next_event(mass_storage_removal);
    ASSERT_TRUE(removal);
    EXPECT_EQ(dev_msg_text(removal->volume), dev_msg_text(device.volume));
}

TEST_F(usb_sim_e2e, rf_check_results_arrive_through_the_bridge) {
    for (const auto& [args, expected] : {std::pair{"--rf ok", rf_state::done}, std::pair{"--rf fail", rf_state::failed}}) {
        const DevMsg device = plug(args);
        const bytes file = testing::read_file(ram_dir + "/cal_frequent_drift.bin");
        // This image has a longer prefix to leave out than the flash program: 1024 bytes instead
        // of 256.
        const bytes body(file.begin() + 1024, file.end());
        ASSERT_TRUE(bridge().device_write(device, set_write_ram(0x850000, static_cast<std::uint32_t>(body.size())), body));
        ASSERT_TRUE(command(device, set_run_ram(0x850051)));
        ASSERT_TRUE(command(device, set_start_rf_check()));
        rf_result result;
        // A fresh rf_result has to read as not_ready for the loop to poll at all. After 50
        // unfinished answers the state is still not_ready, which fails the comparison below for
        // either case.
        for (int poll = 0; poll < 50 && result.state() == rf_state::not_ready; ++poll) {
            std::array<std::uint8_t, 14> answer{};
            ASSERT_TRUE(bridge().device_read(device, set_read_rf_check(), answer));
            result = rf_result::decode(answer);
        }
        EXPECT_EQ(result.state(), expected) << args;
        sim_->unplug(dev_msg_text(device.volume));
        EXPECT_TRUE(next_event(mass_storage_removal));
    }
}

}  // namespace
}  // namespace corvane
