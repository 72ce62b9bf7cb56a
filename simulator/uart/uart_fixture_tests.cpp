/*
 * Tests the control board's logic, the fault text parser, the slot's rate and serial number
 * helpers and the simulated device by calling them directly, without a pty or a serving thread.
 * For the board, unit() builds a command and answers() takes the output apart, while board_rig
 * records the power switching. For the device, the UartDevice fixture makes a fresh flash file and
 * a powered device per test, and command() carries one frame there and back. Tests of flash, bit
 * rate and files first call start_loader(), since the boot ROM refuses those commands.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "uart/control_board.h"
#include "uart/fixture_faults.h"
#include "uart/fixture_slot.h"
#include "uart/uart_device.h"
#include "usb/ram_programs.h"

using namespace corvane;
using namespace corvane::sim;

namespace {

// Puts the marker bytes before the encoded frame, the same layout that answers() takes apart.
std::vector<std::uint8_t> unit(std::uint8_t type, std::uint8_t func, std::uint8_t slot) {
    const auto frame = encode_command(type, func, slot, 0);
    std::vector<std::uint8_t> bytes(control_frame_magic.begin(), control_frame_magic.end());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

// The answers in a board's output.
std::vector<control_frame> answers(const std::vector<std::uint8_t>& bytes) {
    std::vector<control_frame> frames;
    // A unit is 18 bytes, CR LF and a 16-byte frame. A shorter rest is ignored: 35 bytes give one
    // frame.
    for (std::size_t at = 0; at + 18 <= bytes.size(); at += 18) {
        EXPECT_EQ(bytes[at], '\r');
        EXPECT_EQ(bytes[at + 1], '\n');
        frames.push_back(decode_command(std::span(bytes).subspan(at + 2, 16)));
    }
    return frames;
}

// A board of four slots whose switch callback only notes the calls. The callback holds the rig's
// address, so a rig must stay where it was made.
struct board_rig {
    std::vector<std::pair<int, bool>> switched;
    control_board_logic board{4, [this](int slot, bool on) { switched.emplace_back(slot, on); }};

    control_frame one(const std::vector<std::uint8_t>& bytes) {
        auto got = answers(board.feed(bytes));
        EXPECT_EQ(got.size(), 1u);
        // A missing answer has already failed the test; the blank frame keeps the caller from
        // reading an empty vector.
        return got.empty() ? control_frame{} : got[0];
    }
};

}  // namespace

// The cases run in order on one board, and the switch calls are compared as a whole at the end, so
// moving a case changes the expected list.
TEST(FixtureBoard, AnswersEveryCommandWithItsFunction) {
    board_rig rig;
    const std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> cases[] = {
        // function, slot sent, slot answered
        {control_func::READY, 0, 0},
        {control_func::REQUEST_POWERON, 2, 2},
        {control_func::REQUEST_POWEROFF, 3, 3},
        {control_func::PROCESS_RESULT, 1, 1},
        {control_func::REQUEST_POWERON, 9, 9},  // no such slot: answered, nothing switched
        {control_func::FINISH, 0, 0},
    };
    for (const auto& [func, slot, answered] : cases) {
        const control_frame answer = rig.one(unit(control_type::CMD, func, slot));
        EXPECT_TRUE(control_crc_matches(answer));
        EXPECT_EQ(answer.type, control_type::RESP);
        EXPECT_EQ(answer.func, func);
        EXPECT_EQ(answer.payload0, answered);
    }
    // The first two entries come from the power commands for slots 2 and 3. FINISH adds the last
    // four: it switches each slot off in order, including those that were never on. READY,
    // PROCESS_RESULT and slot 9 add nothing.
    const std::vector<std::pair<int, bool>> expected{{2, true},  {3, false}, {0, false},
                                                     {1, false}, {2, false}, {3, false}};
    EXPECT_EQ(rig.switched, expected);
}

TEST(FixtureBoard, PardonBothWays) {
    board_rig rig;
    auto damaged = unit(control_type::CMD, control_func::REQUEST_POWERON, 1);
    // Index 3 lies behind the two marker bytes, so the board still recognises a unit, but the
    // flipped bit makes its CRC wrong. The command must then be refused without switching slot 1.
    damaged[3] ^= 0x40;
    control_frame answer = rig.one(damaged);
    EXPECT_EQ(answer.func, control_func::PARDON);
    EXPECT_TRUE(rig.switched.empty());

    const control_frame ready = rig.one(unit(control_type::CMD, control_func::READY, 0));
    // The host's PARDON: the last answer again.
    EXPECT_EQ(rig.one(unit(control_type::RESP, control_func::PARDON, 0)), ready);
}

// Feeds 22 single bytes: three of noise, a whole READY unit and the first byte of the next. The
// noise holds a lone LF, which must not be taken for the start of a unit.
TEST(FixtureBoard, UnitsArriveInPiecesAndAmongNoise) {
    board_rig rig;
    std::vector<std::uint8_t> stream{'x', '\n', 0x00};
    const auto ready = unit(control_type::CMD, control_func::READY, 0);
    stream.insert(stream.end(), ready.begin(), ready.end());
    stream.push_back('\r');
    std::vector<std::uint8_t> out;
    for (std::uint8_t byte : stream) {
        auto more = rig.board.feed(std::span(&byte, 1));
        out.insert(out.end(), more.begin(), more.end());
    }
    // The trailing CR waits for the rest of its unit.
    const auto finish = unit(control_type::CMD, control_func::FINISH, 0);
    // Leaves out the CR, which was already fed as the last byte of the stream. The board must join
    // the two parts across calls.
    auto more = rig.board.feed(std::span(finish).subspan(1));
    out.insert(out.end(), more.begin(), more.end());
    auto got = answers(out);
    // An assertion that stops the test, because the next lines index the vector.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].func, control_func::READY);
    EXPECT_EQ(got[1].func, control_func::FINISH);
}

// Each fault is armed with a count of one and used up by the next command, so the faults do not
// mix.
TEST(FixtureBoard, InjectedFaults) {
    board_rig rig;
    rig.board.add_faults({.drop_answer = 1});
    EXPECT_TRUE(rig.board.feed(unit(control_type::CMD, control_func::READY, 0)).empty());

    rig.board.add_faults({.bad_crc = 1});
    EXPECT_FALSE(control_crc_matches(rig.one(unit(control_type::CMD, control_func::READY, 0))));

    rig.board.add_faults({.pardon = 1});
    // A sound command is answered as if it were damaged. Sending the same one again below must get
    // the normal answer.
    EXPECT_EQ(rig.one(unit(control_type::CMD, control_func::REQUEST_POWERON, 1)).func, control_func::PARDON);
    // Each fault strikes once.
    const control_frame answer = rig.one(unit(control_type::CMD, control_func::REQUEST_POWERON, 1));
    EXPECT_TRUE(control_crc_matches(answer));
    EXPECT_EQ(answer.func, control_func::REQUEST_POWERON);
}

// A board fault leaves the slot unset, while a device fault carries its number. Without "=N" the
// count is 1 for pardon.
TEST(FixtureFaults, FaultTextsParseOrAreRefused) {
    std::string error;
    auto fault = parse_fixture_fault("board:pardon", error);
    ASSERT_TRUE(fault);
    EXPECT_FALSE(fault->slot);
    EXPECT_EQ(fault->board.pardon, 1u);
    fault = parse_fixture_fault("7:write-fail=3", error);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->slot, 7);
    EXPECT_EQ(fault->device.write_fail, 3u);
    fault = parse_fixture_fault("0:vanish", error);
    ASSERT_TRUE(fault);
    // Without a count, vanish means 0 and not 1: no further command is answered before the port
    // closes.
    EXPECT_EQ(fault->device.vanish_after, 0u);
    // Besides broken syntax, this covers unknown names, slot numbers outside the range, and faults
    // given to the wrong side: bad-crc belongs to the board and vanish to a slot.
    for (const char* bad : {"", "board", "board:melt", "32:rf-fail", "-1:rf-fail", "x:rf-fail", "1:rf-fail=",
                            "1:rf-fail=x", "1:bad-crc", "board:vanish"}) {
        EXPECT_FALSE(parse_fixture_fault(bad, error)) << bad;
    }
}

TEST(FixtureSlot, SerialNumbersAndRates) {
    // Slot 14 is in bank 14 / 4 = 3 with 14 % 4 = 2, hence letter C. Slots 0 and 3 are the two
    // ends of one bank.
    const std::pair<int, const char*> serials[] = {{0, "TZ0000A"}, {3, "TZ0000D"}, {14, "TZ0003C"}, {31, "TZ0007D"}};
    for (const auto& [slot, serial] : serials) EXPECT_EQ(fixture_serial_number(slot), serial);
    EXPECT_FALSE(rates_mismatch(115200, 115200));
    // 115200 / 117000 is about 0.985, within the 3 % allowed. The pairs below give about 0.077 and
    // 13, so both limits are tried.
    EXPECT_FALSE(rates_mismatch(115200, 117000));
    EXPECT_TRUE(rates_mismatch(115200, 1500000));
    EXPECT_TRUE(rates_mismatch(1500000, 115200));
}

class UartDevice : public ::testing::Test {
protected:
    // The process id and test name in the path keep tests that run at the same time apart, and
    // leftovers of an earlier run are removed first.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane-uart-device-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string error;
        // 64 KiB, so 65535 is the last valid address; the range test depends on this size.
        flash_ = nor_flash::create(dir_ / "flash", 64 * 1024, error);
        ASSERT_TRUE(flash_) << error;
        make_device(sim_chip::tz4101);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Can be called again to change the chip: the new device works on the same flash and starts in
    // the boot ROM. A device is silent until powered on, hence the power_on(). The log descriptor
    // is -1, as these tests keep no command log.
    void make_device(sim_chip chip) {
        device_ = std::make_unique<uart_device>(uart_device_options{chip, sim_timing::fast, 0}, *flash_, dir_ / "files", -1);
        device_->power_on(faults_);
    }

    // Sends a command; the answer's status and data.
    std::pair<boot_status, std::vector<std::uint8_t>> command(boot_command command, std::vector<std::uint8_t> payload = {},
                                                              std::optional<std::uint8_t> sequence = {}) {
        // Each command needs a new sequence number, or the device takes it for a repeat and sends
        // its last answer again. The counter also advances when a test passes its own number.
        const std::uint8_t seq = sequence.value_or(++sequence_);
        boot_decoded decoded{boot_decoded::kind::frame, {static_cast<std::uint8_t>(command), seq, std::move(payload)}};
        uart_device_reply reply = device_->handle(decoded, std::chrono::steady_clock::now(), faults_);
        boot_frame_decoder decoder;
        // The reply goes through the real decoder, so its framing is checked as well.
        auto frames = decoder.feed(reply.bytes);
        EXPECT_EQ(frames.size(), 1u);
        if (frames.empty() || frames[0].frame.payload.empty()) return {boot_status::unknown, {}};
        EXPECT_EQ(frames[0].frame.command, static_cast<std::uint8_t>(command) | boot_answer_bit);
        EXPECT_EQ(frames[0].frame.sequence, seq);
        const auto& answer = frames[0].frame.payload;
        // The first payload byte is the status and the rest is the data. An answer without payload
        // was returned as unknown above.
        return {static_cast<boot_status>(answer[0]), {answer.begin() + 1, answer.end()}};
    }

    // Also serves commands whose payload starts with some other 32-bit value, such as a bit rate:
    // 1500000 is 0x0016E360 and goes out as 60 E3 16 00.
    static std::vector<std::uint8_t> with_address(std::uint32_t address, std::vector<std::uint8_t> data = {}) {
        std::vector<std::uint8_t> payload;
        put_le32(payload, address);
        payload.insert(payload.end(), data.begin(), data.end());
        return payload;
    }

    // Brings the device from the boot ROM into the loader as a host does: RAM writes, then run. A
    // failed assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start_loader(ram_program_role role) {
        const ram_program& program = uart_ram_program(role);
        const auto body = ram_program_body(program);
        // Sends pieces of at most 4096 bytes: a body of 10000 bytes goes out as 4096, 4096 and
        // 1808, at offsets 0, 4096 and 8192.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            std::vector<std::uint8_t> piece(body.begin() + static_cast<std::ptrdiff_t>(at),
                                            body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + 4096)));
            ASSERT_EQ(command(boot_command::ram_write, with_address(program.load_address + static_cast<std::uint32_t>(at), piece)).first,
                      boot_status::ok);
        }
        // For this loader the start of the program file, not of its body, is also written to the
        // vector table address before run.
        if (role == ram_program_role::tz4106_uart_loader) {
            const auto file = ram_program_file(program);
            ASSERT_EQ(command(boot_command::ram_write,
                              with_address(uart_vector_table_address, {file.begin(), file.begin() + uart_vector_table_size}))
                          .first,
                      boot_status::ok);
        }
        ASSERT_EQ(command(boot_command::run, with_address(program.start_address)).first, boot_status::ok);
    }

    std::filesystem::path dir_;
    // Declared before device_, which holds a reference to the flash, so that the device is
    // destroyed first.
    std::unique_ptr<nor_flash> flash_;
    std::unique_ptr<uart_device> device_;
    uart_device_faults faults_;
    std::uint8_t sequence_ = 0;
};

TEST_F(UartDevice, TheBootRomServesOnlyRamAndTheLoaderTheRest) {
    auto [status, hello] = command(boot_command::hello);
    EXPECT_EQ(status, boot_status::ok);
    EXPECT_EQ(hello, (std::vector<std::uint8_t>{0, 0x01, 0x41, boot_protocol_version}));
    EXPECT_EQ(command(boot_command::chip_erase).first, boot_status::not_allowed);
    EXPECT_EQ(command(boot_command::flash_write, with_address(0, {1})).first, boot_status::not_allowed);
    EXPECT_EQ(command(boot_command::set_baud, with_address(1500000)).first, boot_status::not_allowed);
    // The failed run must leave the boot ROM working, since the loader is started from it below.
    EXPECT_EQ(command(boot_command::run, with_address(0x850000)).first, boot_status::failed);  // nothing loaded
    EXPECT_EQ(command(boot_command::ram_write, with_address(0x900000, {1})).first, boot_status::out_of_range);
    ASSERT_NO_FATAL_FAILURE(start_loader(ram_program_role::tz4101_uart_loader));
    // The first data byte of hello is the mode: 0 in the boot ROM above, the loader's value now.
    EXPECT_EQ(command(boot_command::hello).second[0], static_cast<std::uint8_t>(boot_mode::loader));
}

TEST_F(UartDevice, WritesChecksumsAndAFailedPieceReportedLater) {
    ASSERT_NO_FATAL_FAILURE(start_loader(ram_program_role::tz4101_uart_loader));
    ASSERT_EQ(command(boot_command::chip_erase).first, boot_status::ok);
    EXPECT_EQ(command(boot_command::flash_status).second, std::vector<std::uint8_t>{0});
    std::vector<std::uint8_t> piece(4096);
    // 7 is odd, so each 256 bytes hold every value once and add up to 32640. The 16 such runs give
    // 522240, which would not fit a 16-bit sum.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(command(boot_command::flash_write, with_address(4096, piece)).first, boot_status::ok);
    // The payload is the address followed by the length, both little-endian.
    auto [status, sum] = command(boot_command::checksum, [] {
        auto payload = with_address(4096);
        put_le32(payload, 4096);
        return payload;
    }());
    ASSERT_EQ(status, boot_status::ok);
    std::uint32_t expected = 0;
    for (std::uint8_t byte : piece) expected += byte;
    EXPECT_EQ(get_le32(sum, 0), expected);
    // Two bytes from 65535 end one past the flash, so the write is refused although its first byte
    // would fit.
    EXPECT_EQ(command(boot_command::flash_write, with_address(65535, {1, 2})).first, boot_status::out_of_range);

    // The failing write is itself answered with ok, because programming runs behind the answers.
    // The next write reports the failure and is not carried out; after that the same write
    // succeeds. It goes out under a new sequence number, otherwise the stored program_failed
    // answer would come back.
    faults_.write_fail = 1;
    EXPECT_EQ(command(boot_command::flash_write, with_address(0, piece)).first, boot_status::ok);
    EXPECT_EQ(command(boot_command::flash_write, with_address(8192, piece)).first, boot_status::program_failed);
    EXPECT_EQ(command(boot_command::flash_write, with_address(8192, piece)).first, boot_status::ok);
    // Neither the failed piece nor the refused one were programmed.
    auto flash = flash_->bytes(0, 4096);
    EXPECT_TRUE(std::all_of(flash->begin(), flash->end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// The repeat is recognised by command and sequence alone: the second write carries different data
// and still gets the stored ok.
TEST_F(UartDevice, ARepeatedFrameIsAnsweredFromMemoryAndADamagedOneWithANak) {
    ASSERT_NO_FATAL_FAILURE(start_loader(ram_program_role::tz4101_uart_loader));
    std::vector<std::uint8_t> first(16, 0x0F), second(16, 0xF0);
    ASSERT_EQ(command(boot_command::flash_write, with_address(0, first), 200).first, boot_status::ok);
    // Same sequence and command again: not programmed a second time (NOR
    // would AND the bytes into 0x00).
    ASSERT_EQ(command(boot_command::flash_write, with_address(0, second), 200).first, boot_status::ok);
    EXPECT_EQ(flash_->bytes(0, 1).value()[0], 0x0F);

    // Handed over as the decoder's damaged kind, since command() can only build intact frames.
    boot_decoded damaged{boot_decoded::kind::damaged, {0x11, 9, {}}};
    auto reply = device_->handle(damaged, std::chrono::steady_clock::now(), faults_);
    boot_frame_decoder decoder;
    auto frames = decoder.feed(reply.bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.command, boot_nak);
}

// SetUp() has already booted the device without faults. The count of one silences just the next
// power-on, and the one after it answers again.
TEST_F(UartDevice, SilentWhileThePowerOnFaultHolds) {
    faults_.no_handshake = 1;
    device_->power_on(faults_);
    EXPECT_TRUE(device_->silent());
    boot_decoded hello{boot_decoded::kind::frame, {0x01, 1, {}}};
    EXPECT_TRUE(device_->handle(hello, std::chrono::steady_clock::now(), faults_).bytes.empty());
    device_->power_on(faults_);
    EXPECT_FALSE(device_->silent());
}

TEST_F(UartDevice, BitRateSwitchAndItsLimits) {
    ASSERT_NO_FATAL_FAILURE(start_loader(ram_program_role::tz4101_uart_loader));
    // A refused rate must leave the current one in force, which the next line checks.
    EXPECT_EQ(command(boot_command::set_baud, with_address(50)).first, boot_status::bad_request);
    EXPECT_EQ(device_->bit_rate(), uart_boot_bit_rate);
    EXPECT_EQ(command(boot_command::set_baud, with_address(1500000)).first, boot_status::ok);
    // The new rate shows as soon as handle() returns, so whoever sends the answer must have read
    // the old rate beforehand.
    EXPECT_EQ(device_->bit_rate(), 1500000u);
}

TEST_F(UartDevice, FileStoreKeepsClosedFilesInsideItsFolder) {
    // Replaces the tz4101 device from SetUp(). The new one is back in the boot ROM and needs its
    // own loader.
    make_device(sim_chip::tz4106);
    ASSERT_NO_FATAL_FAILURE(start_loader(ram_program_role::tz4106_uart_loader));
    EXPECT_EQ(command(boot_command::gyro_read, {2, 18}).first, boot_status::unknown);
    // Files can be opened only after set_partition, even with a well-formed path.
    EXPECT_EQ(command(boot_command::file_open, {'0', ':', '/', 'a'}).first, boot_status::not_allowed);
    auto [status, flag] = command(boot_command::set_partition, {90, 10});
    ASSERT_EQ(status, boot_status::ok);
    EXPECT_EQ(flag, std::vector<std::uint8_t>{0});
    const std::string path = "0:/dial/face.bin";
    ASSERT_EQ(command(boot_command::file_open, {path.begin(), path.end()}).first, boot_status::ok);
    ASSERT_EQ(command(boot_command::file_write, {1, 2, 3}).first, boot_status::ok);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "files/dial/face.bin"));  // not before the close
    ASSERT_EQ(command(boot_command::file_close).first, boot_status::ok);
    std::ifstream in(dir_ / "files/dial/face.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x01\x02\x03", 3));
    // Parent folders, hidden names, empty parts, a trailing slash, another drive and an embedded
    // NUL are refused. The explicit length 6 keeps the NUL: without it the string would end after
    // "0:/a", which is a valid path.
    for (const std::string& bad : std::vector<std::string>{"0:/../x", "0:/.hidden", "0:/a//b", "0:/a/", "C:/x", std::string("0:/a\0b", 6)}) {
        EXPECT_EQ(command(boot_command::file_open, {bad.begin(), bad.end()}).first, boot_status::bad_request) << bad;
    }
    // The file was closed and the refused opens left none open, so there is nothing to write to.
    EXPECT_EQ(command(boot_command::file_write, {1}).first, boot_status::not_allowed);
}
