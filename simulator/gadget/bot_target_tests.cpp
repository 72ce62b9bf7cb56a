// The device side of Bulk-Only Transport: the wrappers byte for byte, the
// SCSI answers the kernel's disk driver relies on, and the vendor command
// blocks reaching the device model with their failures as sense data.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gadget/bot_target.h"
#include "usb/nor_flash.h"
#include "usb/usb_device.h"
#include "usb_commands.h"

namespace corvane::sim {
namespace {

using bytes = std::vector<std::uint8_t>;

// Lays out the 31 bytes of a command wrapper: 4 of signature, 8 for tag and length, 3 single bytes
// and a 16-byte block. block_length is written as given and never checked against the block, so a
// test can claim 0 or 17 bytes in a wrapper that is otherwise valid.
bytes wrapper(std::uint32_t tag, std::uint32_t length, std::uint8_t flags, std::uint8_t lun,
              std::uint8_t block_length, const bytes& block) {
    bytes out{'U', 'S', 'B', 'C'};
    // Both numbers go out low byte first, so the tag 0x01020304 becomes 04 03 02 01.
    for (const std::uint32_t v : {tag, length})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.insert(out.end(), {flags, lun, block_length});
    // Padding to 16 keeps the total at 31 whatever the block's size; without it a 6-byte block
    // would give a 21-byte wrapper, refused for its size alone.
    bytes padded = block;
    padded.resize(16, 0);
    out.insert(out.end(), padded.begin(), padded.end());
    return out;
}

TEST(bot_wrappers, command_wrapper_is_taken_only_whole_and_signed) {
    const bytes block{0x12, 0, 0, 0, 36, 0};
    const auto command = parse_bot_command(wrapper(0x01020304, 36, 0x80, 0, 6, block));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->tag, 0x01020304u);
    EXPECT_EQ(command->length, 36u);
    EXPECT_TRUE(command->in);
    EXPECT_EQ(command->block_length, 6);
    EXPECT_EQ(command->block[0], 0x12);
    EXPECT_EQ(command->block[4], 36);

    struct bad_case {
        const char* what;
        bytes data;
    };
    // Each bad case departs from a valid wrapper in one respect, so a refusal can only come from
    // the rule it names. Here the last signature letter changes, giving "USBS", which marks a
    // status wrapper.
    bytes unsigned_wrapper = wrapper(1, 0, 0, 0, 6, block);
    unsigned_wrapper[3] = 'S';
    // One byte too many makes 32; the 30-byte case below is this one without its last two bytes.
    bytes long_wrapper = wrapper(1, 0, 0, 0, 6, block);
    long_wrapper.push_back(0);
    const bad_case cases[] = {
        {"wrong signature", unsigned_wrapper},
        {"32 bytes", long_wrapper},
        {"30 bytes", bytes(long_wrapper.begin(), long_wrapper.end() - 2)},
        {"empty block", wrapper(1, 0, 0, 0, 0, block)},
        {"17-byte block", wrapper(1, 0, 0, 0, 17, block)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_bot_command(c.data)) << c.what;
}

TEST(bot_wrappers, status_wrapper_bytes) {
    // Tag and residue are both little-endian: 0x100 is expected as 00 01 00 00, ahead of the
    // single status byte.
    const auto csw = bot_status(0xA1B2C3D4, 0x100, bot_status_failed);
    EXPECT_EQ(bytes(csw.begin(), csw.end()),
              (bytes{'U', 'S', 'B', 'S', 0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x01, 0, 0, 1}));
}

// Gives each test a fresh target on its own 1 MiB device, so sense data and the count towards the
// unplug never carry over from one test to another.
class bot_target_test : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep apart the directories of tests that run at the
        // same time.
        dir_ = std::filesystem::temp_directory_path() /
               ("bot_target_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::string error;
        usb_device_options options;
        // Three is the exact number of vendor commands the vendor test sends; changing either
        // means changing the other.
        options.faults.unplug_after = 3;
        auto flash = nor_flash::create(dir_ / "dev.flash", 1024 * 1024, error);
        ASSERT_TRUE(flash) << error;
        target_ = std::make_unique<bot_target>(
            std::make_shared<usb_device>("sim1", options, std::move(flash), dir_ / "dev.log"));
    }
    void TearDown() override {
        // The target holds the device, so it is let go before the directory with the flash and log
        // files is removed.
        target_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Hands a command straight to the target, without wrapper or endpoints; tag and lun stay 0.
    // The block may have at most 16 bytes, the size of the array it is copied into.
    bot_answer run(const bytes& block, std::uint32_t length, bool in, const bytes& out = {}) {
        bot_command command;
        command.length = length;
        command.in = in;
        command.block_length = static_cast<std::uint8_t>(block.size());
        std::copy(block.begin(), block.end(), command.block.begin());
        return target_->execute(command, out);
    }
    // Asking for the sense data also clears it, so a test that checks several of its bytes must
    // keep the answer from one call.
    bytes sense() { return run({0x03, 0, 0, 0, 18, 0}, 18, true).data; }

    std::filesystem::path dir_;
    std::unique_ptr<bot_target> target_;
};

TEST_F(bot_target_test, answers_the_disk_drivers_questions) {
    const auto inquiry = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    ASSERT_EQ(inquiry.status, bot_status_passed);
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0x00);  // a disk
    EXPECT_EQ(inquiry.data[1], 0x80);  // removable
    // Bytes 8 to 31 are an 8-byte vendor field and a 16-byte product field, both filled up with
    // spaces, hence the exact padding.
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 32), "QELVARO DEVICE          ");
    const auto capacity = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    // The first four bytes are the address of the last block, high byte first, not the count: 1
    // MiB / 512 = 2048 blocks, so 2047 or 0x7FF.
    EXPECT_EQ(capacity.data, (bytes{0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}));  // 2048 blocks of 512 bytes
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).status, bot_status_passed);
    // Only the 4-byte header comes back although 192 bytes were allowed; its first byte counts the
    // 3 bytes that follow.
    EXPECT_EQ(run({0x1A, 0, 0x3F, 0, 192, 0}, 192, true).data, (bytes{3, 0, 0, 0}));
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true).data, bytes(512, 0));

    // A command it does not know: CHECK CONDITION, then the reason once.
    EXPECT_EQ(run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false).status, bot_status_failed);
    const bytes reason = sense();
    EXPECT_EQ(reason[0], 0x70);
    EXPECT_EQ(reason[2], 0x05);   // ILLEGAL REQUEST
    EXPECT_EQ(reason[12], 0x20);  // invalid command operation code
    EXPECT_EQ(sense()[2], 0x00);  // reported once
}

TEST_F(bot_target_test, vendor_blocks_reach_the_device_and_its_failures_are_sense_data) {
    const auto id_block = set_read_id();
    const bytes id(id_block.begin(), id_block.end());
    // The flash id before INIT: the device refuses it.
    EXPECT_EQ(run(id, usb_flash_id_length, true).status, bot_status_failed);
    // Key 4 marks a failure of the device itself, unlike key 5 for a command the target does not
    // know.
    EXPECT_EQ(sense()[2], 0x04);  // HARDWARE ERROR
    const auto init_block = set_init();
    EXPECT_EQ(run(bytes(init_block.begin(), init_block.end()), 0, false).status, bot_status_passed);
    // Two vendor commands have run, the refused id and INIT. The refused one counts, the REQUEST
    // SENSE between them does not, so the next vendor command is the third.
    EXPECT_FALSE(target_->leaving());
    const auto answer = run(id, usb_flash_id_length, true);
    EXPECT_EQ(answer.status, bot_status_passed);
    EXPECT_EQ(answer.data.size(), usb_flash_id_length);
    EXPECT_TRUE(target_->leaving());  // unplug-after 3 counts the vendor commands
}

}  // namespace
}  // namespace corvane::sim
