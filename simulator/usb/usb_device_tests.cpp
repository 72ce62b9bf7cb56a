#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dravis_wire/crc16.h"
#include "rf_result.h"
#include "usb/usb_device.h"
#include "usb_commands.h"

namespace corvane::sim {
namespace {

using sim_wire::data_direction;
using bytes = std::vector<std::uint8_t>;

class usb_device_test : public testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds "/": one folder, not a nested one left behind.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::temp_directory_path() / ("usb_device_test_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        device_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Replaces any earlier device, so a reference from a previous make() is no longer valid. The
    // size is widened to size_t before the multiplication: 1024 KiB becomes 1048576 bytes.
    usb_device& make(usb_device_options options) {
        std::string error;
        auto flash = nor_flash::create(dir_ / "dev.flash", std::size_t{options.flash_kb} * 1024, error);
        EXPECT_TRUE(flash) << error;
        device_ = std::make_unique<usb_device>("sim1", options, std::move(flash), dir_ / "dev.log");
        return *device_;
    }

    usb_reply send(const usb_command& block, data_direction direction = data_direction::none,
                   std::uint32_t length = 0, bytes data = {}) {
        sim_wire::command_request request;
        request.block = block;
        request.direction = direction;
        // An `out` command takes its length from the data and ignores the length argument. This
        // has to be read before the data is moved away on the next line.
        request.length = direction == data_direction::out ? static_cast<std::uint32_t>(data.size()) : length;
        request.data = std::move(data);
        return device_->execute(request);
    }
    bool ok(const usb_command& block) { return send(block).ok; }
    bool write(const usb_command& block, bytes data) { return send(block, data_direction::out, 0, std::move(data)).ok; }
    bytes read(std::uint32_t address, std::uint32_t length) {
        return send(set_read(address, length), data_direction::in, length).data;
    }
    std::optional<std::uint16_t> crc(std::uint32_t address, std::uint32_t length) {
        const usb_reply reply = send(set_crc(address, length), data_direction::in, 2);
        if (!reply.ok) return std::nullopt;
        // The CRC comes low byte first: the bytes 0x34, 0x12 give 0x1234.
        return static_cast<std::uint16_t>(reply.data[0] | reply.data[1] << 8);
    }
    // The && stops at a failed RAM write, so the program is started only after its whole body was
    // accepted.
    bool load_and_run(ram_program_role role) {
        const ram_program& program = usb_ram_program(role);
        return write(set_write_ram(program.load_address, program.body_size), ram_program_body(program)) &&
               ok(set_run_ram(program.start_address));
    }
    // The tz4106 loading path, page by page.
    void load_tz4106(const bytes& program, std::uint32_t destination) {
        // A loading page is 256 bytes: the stub padded to 124, a 4-byte target address and 128
        // bytes of program.
        bytes stub = ram_program_body(usb_ram_program(ram_program_role::tz4106_copy_stub));
        stub.resize(124, 0);
        bytes padded = program;
        // Rounds up to whole 128-byte pieces and adds at least one zero byte: 300 bytes become
        // 384, and 256 also become 384, so an exact multiple gets an extra piece of zeros.
        padded.resize((program.size() / 128 + 1) * 128, 0);
        for (std::size_t k = 0; k < padded.size() / 128; ++k) {
            bytes page = stub;
            const std::uint32_t target = destination + static_cast<std::uint32_t>(128 * k);
            // The target address goes in low byte first: 0x00801280 is stored as 80 12 80 00.
            for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
            page.insert(page.end(), padded.begin() + static_cast<long>(128 * k), padded.begin() + static_cast<long>(128 * (k + 1)));
            ASSERT_TRUE(write(set_write_page(0x3FB000, 256), page));
            // The stub has to run once per page, because the next page overwrites the same loading
            // address. The entry is loading_page_ram_address, 0x800E80, plus one. A failed ASSERT
            // leaves only this helper, and the calling test goes on.
            ASSERT_TRUE(ok(set_run_ram(0x800E81)));
        }
    }
    // Gives nullopt when the command is refused, which keeps that apart from a decoded answer that
    // says "not ready". The fixed-size span requires 14 bytes in a successful reply.
    std::optional<rf_result> poll_rf() {
        const usb_reply reply = send(set_read_rf_check(), data_direction::in, 14);
        if (!reply.ok) return std::nullopt;
        return rf_result::decode(std::span<const std::uint8_t, 14>(reply.data.data(), 14));
    }
    std::string log_text() const {
        std::ifstream in(dir_ / "dev.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
    std::unique_ptr<usb_device> device_;
};

TEST_F(usb_device_test, flash_behaves_like_nor) {
    make({});
    ASSERT_TRUE(ok(set_init(2)));
    EXPECT_EQ(read(0, 4), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));  // a new device is erased
    ASSERT_TRUE(write(set_write_byte(0x1000, 2), {0xF0, 0x0F}));
    // Old and new bytes are ANDed: 0xF0 & 0x0F gives 0x00, and 0x0F & 0xFF leaves 0x0F.
    ASSERT_TRUE(write(set_write_byte(0x1000, 2), {0x0F, 0xFF}));  // programming only clears bits
    EXPECT_EQ(read(0x1000, 2), (bytes{0x00, 0x0F}));
    // 0x1FFF is the last byte of the sector 0x1000 to 0x1FFF, so the address is rounded down to
    // the sector start.
    ASSERT_TRUE(ok(set_erase_4K(0x1FFF)));  // the sector holding the address
    EXPECT_EQ(read(0x1000, 2), (bytes{0xFF, 0xFF}));

    // The flash file always holds the current bytes.
    ASSERT_TRUE(write(set_write_byte(0x10, 1), {0x5A}));
    // The file is read while the device still exists, so the write must have reached it without
    // waiting for the device to close.
    std::ifstream file(dir_ / "dev.flash", std::ios::binary);
    file.seekg(0x10);
    EXPECT_EQ(file.get(), 0x5A);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "dev.flash"), 1024u * 1024u);
}

TEST_F(usb_device_test, flash_commands_need_init_and_stay_inside_the_flash) {
    make({});
    EXPECT_FALSE(send(set_read(0, 16), data_direction::in, 16).ok);
    EXPECT_FALSE(ok(set_erase_chip()));
    ASSERT_TRUE(ok(set_init(2)));
    EXPECT_FALSE(ok(set_init(0)));  // a zero clock divider is refused
    const usb_reply id = send(set_read_id(), data_direction::in, 4);
    ASSERT_TRUE(id.ok);
    EXPECT_EQ(id.data, (bytes{0xC8, 0x40, 0x14, 0x00}));
    // 0xFFFF0 + 0x20 is 0x100010, 16 bytes past the end of a 1024 KiB flash.
    EXPECT_FALSE(send(set_read(0xFFFF0, 0x20), data_direction::in, 0x20).ok);
    // 0x100000 is the first address after the flash.
    EXPECT_FALSE(ok(set_erase_64K(0x100000)));
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a bounds check on the plain sum would let this
    // range through.
    EXPECT_FALSE(crc(0xFFFFFFFF, 2));
    // The announced data phase must be the command's own.
    EXPECT_FALSE(send(set_read(0, 16), data_direction::in, 8).ok);
    EXPECT_FALSE(send(set_read_id(), data_direction::none).ok);
    EXPECT_FALSE(send(set_erase_4K(0), data_direction::in, 4).ok);
    usb_command bad = set_reset();
    bad[0] = 0xC1;
    EXPECT_FALSE(ok(bad));
    ASSERT_TRUE(ok(set_reset()));
    EXPECT_FALSE(send(set_read(0, 16), data_direction::in, 16).ok);  // reset forgets init
}

TEST_F(usb_device_test, tz4101_block_writes_need_the_flash_program) {
    make({});
    ASSERT_TRUE(ok(set_init(2)));
    const bytes block(0x10000, 0x42);
    ASSERT_TRUE(ok(set_erase_64K(0)));
    // The sector has just been erased and init is done, so what is lacking here is the running
    // flash program.
    EXPECT_FALSE(write(set_write_page_2(0, 0x10000), block));

    // Wrong bytes at the load address do not start.
    const ram_program& flash_program = usb_ram_program(ram_program_role::tz4101_flash);
    bytes broken = ram_program_body(flash_program);
    // One flipped bit is enough. The RAM write itself still succeeds, because the program is
    // checked when it is started and not when it is stored.
    broken[100] ^= 1;
    ASSERT_TRUE(write(set_write_ram(flash_program.load_address, flash_program.body_size), broken));
    EXPECT_FALSE(ok(set_run_ram(flash_program.start_address)));
    EXPECT_FALSE(ok(set_run_ram(flash_program.load_address)));  // right bytes, wrong entry

    ASSERT_TRUE(load_and_run(ram_program_role::tz4101_flash));
    ASSERT_TRUE(write(set_write_page_2(0, 0x10000), block));
    // crc() returns an optional, so a refused command compares unequal and fails here too.
    EXPECT_EQ(crc(0, 0x10000), sim_wire::mass_storage_crc16(block));
    EXPECT_NE(log_text().find("cmd=run_ram addr=0x830103 len=0x0 result=ok program=4101_intel_flash.bin"),
              std::string::npos);

    // The restart program resets the device.
    ASSERT_TRUE(load_and_run(ram_program_role::tz4101_restart));
    ASSERT_TRUE(ok(set_init(2)));
    // Init has been repeated, so this refusal shows that the flash program stopped running with
    // the reset.
    EXPECT_FALSE(write(set_write_page_2(0, 0x1000), bytes(0x1000, 0)));
}

TEST_F(usb_device_test, tz4106_loading_path_starts_base_board) {
    usb_device_options options;
    options.chip = sim_chip::tz4106;
    make(options);
    ASSERT_TRUE(ok(set_init(2)));
    EXPECT_FALSE(write(set_write_page(0, 0x1000), bytes(0x1000, 0)));  // nothing serves block writes yet

    const ram_program& base_board = usb_ram_program(ram_program_role::tz4106_base_board);
    load_tz4106(ram_program_body(base_board), base_board.load_address);
    ASSERT_TRUE(ok(set_run_ram(base_board.start_address)));
    const bytes block(0x1000, 0x24);
    ASSERT_TRUE(ok(set_erase_4K(0x3000)));
    // The same kind of command was refused before the base board program ran; now it is served.
    ASSERT_TRUE(write(set_write_page(0x3000, 0x1000), block));
    EXPECT_EQ(read(0x3000, 0x1000), block);
}

TEST_F(usb_device_test, tz4106_refuses_a_wrong_stub_or_an_incomplete_program) {
    usb_device_options options;
    options.chip = sim_chip::tz4106;
    make(options);
    ASSERT_TRUE(ok(set_init(2)));
    const ram_program& base_board = usb_ram_program(ram_program_role::tz4106_base_board);
    bytes page(256, 0);  // no stub in it
    // Storing a page without the stub is accepted; the refusal comes when it is run.
    ASSERT_TRUE(write(set_write_page(0x3FB000, 256), page));
    EXPECT_FALSE(ok(set_run_ram(0x800E81)));

    bytes partial = ram_program_body(base_board);
    partial.resize(partial.size() / 2);
    // The pages of the half program load and run normally, since the stub handles one piece at a
    // time. Only the start of the whole program finds the rest missing.
    load_tz4106(partial, base_board.load_address);
    EXPECT_FALSE(ok(set_run_ram(base_board.start_address)));
}

struct rf_case {
    rf_behaviour rf;
    int busy_polls;             // polls that answer "not ready" before the verdict
    std::optional<rf_state> verdict;  // nothing: not ready for ever
};

class usb_device_rf : public usb_device_test, public testing::WithParamInterface<rf_case> {};

// Polls a started check past its busy phase and compares the next answer with the expected
// verdict. With no verdict expected, that next answer must still be "not ready".
TEST_P(usb_device_rf, answers_busy_then_its_verdict) {
    usb_device_options options;
    options.rf = GetParam().rf;
    make(options);
    ASSERT_TRUE(ok(set_init(2)));
    EXPECT_FALSE(ok(set_start_rf_check()));  // needs its program
    ASSERT_TRUE(load_and_run(ram_program_role::tz4101_rf_check));
    ASSERT_TRUE(ok(set_start_rf_check()));
    for (int i = 0; i < GetParam().busy_polls; ++i) {
        EXPECT_EQ(poll_rf()->state(), rf_state::not_ready);
    }
    const auto result = poll_rf();
    ASSERT_TRUE(result);
    if (!GetParam().verdict) {
        EXPECT_EQ(result->state(), rf_state::not_ready);
        return;
    }
    EXPECT_EQ(result->state(), *GetParam().verdict);
    // The measured values are checked only for a finished check; a failed one promises none.
    if (result->state() == rf_state::done) {
        EXPECT_GT(result->dcxo_trim, 0);
        EXPECT_GT(result->freq_drift, 0u);
        EXPECT_GT(result->rf_power, 0u);
    }
}

// For ok and fail the fourth poll carries the verdict; for busy the 61st poll is still not ready.
INSTANTIATE_TEST_SUITE_P(all, usb_device_rf,
                         testing::Values(rf_case{rf_behaviour::ok, 3, rf_state::done},
                                         rf_case{rf_behaviour::fail, 3, rf_state::failed},
                                         rf_case{rf_behaviour::busy, 60, std::nullopt}));

TEST_F(usb_device_test, injected_faults_fail_the_next_commands_of_their_kind) {
    usb_device_options options;
    options.faults.fail_erase = 2;
    options.faults.fail_write = 1;
    options.faults.bad_crc = 1;
    make(options);
    ASSERT_TRUE(ok(set_init(2)));
    // Loading this program writes RAM, which must not use up the single write fault meant for the
    // flash write below.
    ASSERT_TRUE(load_and_run(ram_program_role::tz4101_flash));
    const bytes block(0x1000, 0x11);
    ASSERT_TRUE(write(set_write_byte(0, 0x1000), block) == false);  // first write fails, writes nothing
    EXPECT_EQ(read(0, 4), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(write(set_write_page_2(0, 0x1000), block));
    EXPECT_FALSE(ok(set_erase_4K(0)));
    EXPECT_FALSE(ok(set_erase_4K(0)));
    // The byte from the successful write is still there after both refused erases.
    EXPECT_EQ(read(0, 1), bytes{0x11});  // a failed erase erases nothing
    const std::uint16_t good = sim_wire::mass_storage_crc16(block);
    // The stored data is right and only the answer is wrong, so the same request gives the good
    // value next time.
    EXPECT_NE(crc(0, 0x1000), good);
    EXPECT_EQ(crc(0, 0x1000), good);
    EXPECT_TRUE(ok(set_erase_4K(0)));
    EXPECT_NE(log_text().find("result=fail reason=injected-erase-fault"), std::string::npos);
}

// The count takes in every kind of command here, and the reset in second place does not restart
// it. The third command still runs and succeeds; its reply just carries the unplug mark as well.
TEST_F(usb_device_test, unplug_after_marks_the_nth_command) {
    usb_device_options options;
    options.faults.unplug_after = 3;
    make(options);
    EXPECT_FALSE(send(set_init(2)).unplug);
    EXPECT_FALSE(send(set_reset()).unplug);
    const usb_reply third = send(set_init(2));
    EXPECT_TRUE(third.ok);
    EXPECT_TRUE(third.unplug);
}

}  // namespace
}  // namespace corvane::sim
