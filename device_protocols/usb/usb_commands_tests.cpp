/*
 * Pins down the bytes exchanged with a USB-attached device, using fixed tables and no device. One
 * suite runs the command builders and compares the whole 16-byte block, and a smaller test decodes
 * blocks back into fields. The others check which serials give a chip name and how the RF result
 * is decoded, encoded and classed by status. A new builder needs its own row in the first table,
 * as nothing here finds it by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chip_name.h"
#include "rf_result.h"
#include "usb_commands.h"

namespace corvane {
namespace {

// One row per builder call. build is a callable rather than a finished block, so the builder runs
// inside the test body, and a lambda can leave out arguments to use set_init's defaults.
struct builder_case {
    std::string name;
    std::function<usb_command()> build;
    std::vector<int> expected_head;  // the first bytes; the rest of the 16 must be zero
};

// A failing case names its builder, not its bytes.
void PrintTo(const builder_case& c, std::ostream* out) { *out << c.name; }

class usb_command_builders : public testing::TestWithParam<builder_case> {};

TEST_P(usb_command_builders, build_the_exact_block) {
    const builder_case& c = GetParam();
    // Starts all zero, so the bytes after expected_head are checked too: erase_chip lists just C0
    // 06, and a stray value in any of the other 14 bytes fails.
    usb_command expected{};
    for (std::size_t i = 0; i < c.expected_head.size(); ++i) {
        expected[i] = static_cast<std::uint8_t>(c.expected_head[i]);
    }
    EXPECT_EQ(c.build(), expected);
}

// Values with four different bytes show a wrong byte order: reading 0x11223344 bytes at 0xA1B2C3D4
// must give 44 33 22 11, then D4 C3 B2 A1, which also catches length and address being swapped.
// The last lambda turns row names into test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    all, usb_command_builders,
    testing::Values(
        // The documented examples.
        builder_case{"crc_64K_at_0x30000", [] { return set_crc(0x30000, 0x10000); },
                     {0xC0, 0x82, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00}},
        builder_case{"run_ram_0x830103", [] { return set_run_ram(0x830103); },
                     {0xC0, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x00}},
        builder_case{"init_clock_divider_2", [] { return set_init(2); }, {0xC0, 0x81, 0x02}},
        // Every other builder, with lengths and addresses that fill all four bytes.
        builder_case{"read_id", [] { return set_read_id(); }, {0xC0, 0x00, 0x04}},
        builder_case{"write_page", [] { return set_write_page(0x3FB000, 256); },
                     {0xC0, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xB0, 0x3F, 0x00}},
        builder_case{"erase_4K", [] { return set_erase_4K(0x12345678); },
                     {0xC0, 0x03, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}},
        builder_case{"erase_32K", [] { return set_erase_32K(0x8000); }, {0xC0, 0x04, 0, 0, 0, 0, 0x00, 0x80}},
        builder_case{"erase_64K", [] { return set_erase_64K(0x10000); }, {0xC0, 0x05, 0, 0, 0, 0, 0x00, 0x00, 0x01}},
        builder_case{"erase_chip", [] { return set_erase_chip(); }, {0xC0, 0x06}},
        builder_case{"read", [] { return set_read(0xA1B2C3D4, 0x11223344); },
                     {0xC0, 0x07, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1}},
        builder_case{"fast_read", [] { return set_fast_read(0x00AB1000, 0x3000); },
                     {0xC0, 0x08, 0x00, 0x30, 0x00, 0x00, 0x00, 0x10, 0xAB, 0x00}},
        builder_case{"write_ram", [] { return set_write_ram(0x830100, 0x1234); },
                     {0xC0, 0x09, 0x34, 0x12, 0x00, 0x00, 0x00, 0x01, 0x83}},
        builder_case{"write_page_2", [] { return set_write_page_2(0x20000, 0x8000); },
                     {0xC0, 0x1B, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x02}},
        builder_case{"erase_4K_2", [] { return set_erase_4K_2(0x1000); }, {0xC0, 0x1C, 0, 0, 0, 0, 0x00, 0x10}},
        builder_case{"erase_64K_2", [] { return set_erase_64K_2(0xFFFFFFFF); },
                     {0xC0, 0x1D, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        builder_case{"read_rf_check", [] { return set_read_rf_check(); }, {0xC0, 0x1E, 0x05}},
        builder_case{"start_rf_check", [] { return set_start_rf_check(); }, {0xC0, 0x1F}},
        builder_case{"init_defaults", [] { return set_init(); }, {0xC0, 0x81, 9, 0, 0, 0, 0}},
        builder_case{"init_all_five", [] { return set_init(1, 2, 3, 4, 5); }, {0xC0, 0x81, 1, 2, 3, 4, 5}},
        builder_case{"write_byte", [] { return set_write_byte(0x100, 1); },
                     {0xC0, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
        builder_case{"reset", [] { return set_reset(); }, {0xC0, 0x83}},
        builder_case{"chip_ver", [] { return set_chip_ver(); }, {0xC0, 0x84, 0x04}}),
    [](const testing::TestParamInfo<builder_case>& param_info) { return param_info.param.name; });

TEST(usb_command_decoding, reads_back_what_the_builders_wrote) {
    const usb_command_fields fields = decode_usb_command(set_read(0x00ABCDEF, 0x2000));
    EXPECT_EQ(fields.marker, 0xC0);
    EXPECT_EQ(fields.opcode, static_cast<std::uint8_t>(usb_opcode::read));
    EXPECT_EQ(fields.length, 0x2000u);
    EXPECT_EQ(fields.address, 0x00ABCDEFu);
    // Five different arguments tell the parameter bytes apart: the first four come back as params,
    // while the fifth falls outside them and shows up in the address.
    const usb_command_fields init = decode_usb_command(set_init(2, 1, 0, 7, 3));
    EXPECT_EQ(init.params, (std::array<std::uint8_t, 4>{2, 1, 0, 7}));
    EXPECT_EQ(init.address & 0xFF, 3u);  // chipTypeId sits in byte 6
}

struct serial_case {
    std::string serial;
    std::optional<std::string> chip;
};

// The quotes make the empty serial and the one with a trailing space visible in a failure message.
void PrintTo(const serial_case& c, std::ostream* out) { *out << '"' << c.serial << '"'; }

class usb_serial_chip_names : public testing::TestWithParam<serial_case> {};

TEST_P(usb_serial_chip_names, map_only_the_exact_serials) {
    EXPECT_EQ(_usb_serial_to_chip_name(GetParam().serial), GetParam().chip);
}

// Near misses of the known serials rule out prefix matching and trimming. The serial with a NUL is
// built with its length, 15, because a plain literal would stop at the NUL and equal the first,
// valid serial.
INSTANTIATE_TEST_SUITE_P(
    all, usb_serial_chip_names,
    testing::Values(serial_case{"20201111000001", "tz4101"}, serial_case{"20220320000001", "tz4106"},
                    serial_case{"20201111000002", std::nullopt},   // last byte differs
                    serial_case{"30201111000001", std::nullopt},   // first byte differs
                    serial_case{"2020111100000", std::nullopt},    // one shorter
                    serial_case{"202011110000011", std::nullopt},  // one longer
                    serial_case{"20220320000001 ", std::nullopt},  // trailing space
                    serial_case{std::string("20201111000001\0", 15), std::nullopt},
                    serial_case{"", std::nullopt}));

// The sample sets the top bit of both dcxo_trim and rf_power: the first must come out negative,
// the second as a large unsigned number.
TEST(rf_result_codec, decodes_every_field_little_endian) {
    const std::array<std::uint8_t, 14> bytes{0xFE, 0xFF, 0xFF, 0xFF,  // dcxo_trim -2
                                             0x34, 0x12,              // status 0x1234
                                             0x78, 0x56, 0x34, 0x12,  // freq_drift
                                             0x0A, 0x00, 0x00, 0x80}; // rf_power
    const rf_result result = rf_result::decode(bytes);
    EXPECT_EQ(result.dcxo_trim, -2);
    EXPECT_EQ(result.status, 0x1234);
    EXPECT_EQ(result.freq_drift, 0x12345678u);
    EXPECT_EQ(result.rf_power, 0x8000000Au);
    EXPECT_EQ(result.state(), rf_state::done);
    // Encoding must give back the same 14 bytes, which catches an offset changed in decode alone.
    EXPECT_EQ(result.encode(), bytes);
}

TEST(rf_result_codec, tells_the_status_values_apart) {
    // 0x7FFC lies just below the lowest special value and -1 is negative, yet both are done, so a
    // sign test or too wide a range in state() would fail here.
    const std::vector<std::pair<std::int16_t, rf_state>> cases{
        {0x7FFF, rf_state::not_ready}, {0x7FFE, rf_state::failed}, {0x7FFD, rf_state::failed},
        {0, rf_state::done},           {-1, rf_state::done},       {0x7FFC, rf_state::done}};
    for (const auto& [status, state] : cases) {
        rf_result result;
        result.status = status;
        EXPECT_EQ(result.state(), state) << status;
    }
}

}  // namespace
}  // namespace corvane
