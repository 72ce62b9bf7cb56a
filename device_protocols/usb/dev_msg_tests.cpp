/*
 * Checks the text helpers of DevMsg: UTF-8 goes in, fixed-size UTF-16 fields hold it and UTF-8
 * comes back, while the serial is kept as plain bytes. The cases cover plain round trips, texts
 * too long for a field, fields filled to the end without a NUL, and malformed input in both
 * directions.
 */
#include <gtest/gtest.h>

#include "dev_msg.h"

namespace corvane {
namespace {

TEST(dev_msg_text, round_trips_ascii_and_non_ascii) {
    DevMsg msg = make_dev_msg("4101", "3c4d", "/tmp/sim/usb/sim1.flash", "sim1");
    EXPECT_EQ(dev_msg_text(msg.pid), "4101");
    EXPECT_EQ(dev_msg_text(msg.vid), "3c4d");
    EXPECT_EQ(dev_msg_text(msg.path), "/tmp/sim/usb/sim1.flash");
    EXPECT_EQ(dev_msg_text(msg.volume), "sim1");
    EXPECT_EQ(msg.connect, 0);
    EXPECT_EQ(dev_msg_serial(msg), "");

    set_dev_msg_text(msg.path, "D:\\设备\\😀");
    EXPECT_EQ(dev_msg_text(msg.path), "D:\\设备\\😀");
}

TEST(dev_msg_text, cuts_long_texts_inside_the_field) {
    DevMsg msg{};
    set_dev_msg_text(msg.volume, "0123456789ABCDEF");
    EXPECT_EQ(dev_msg_text(msg.volume), "012345678");  // 9 units and the NUL
    // A surrogate pair that would straddle the end is dropped whole.
    set_dev_msg_text(msg.volume, "01234567😀");
    // Eight digits plus the pair would need ten units, one more than the nine available for text.
    EXPECT_EQ(dev_msg_text(msg.volume), "01234567");
}

TEST(dev_msg_text, reads_a_field_without_nul_only_up_to_its_end) {
    DevMsg msg{};
    for (auto& unit : msg.volume) {
        unit = u'v';
    }
    msg.path[0] = u'x';  // the field behind it must not leak into the volume
    EXPECT_EQ(dev_msg_text(msg.volume), std::string(10, 'v'));
    std::fill(std::begin(msg.serial), std::end(msg.serial), std::uint8_t{'7'});
    EXPECT_EQ(dev_msg_serial(msg).size(), 260u);
}

TEST(dev_msg_text, replaces_malformed_utf8_and_lone_surrogates) {
    // The literal is split because \xFFb would be read as one longer hex escape.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf8_to_utf16("\xE4\xB8"), u"\uFFFD");
    EXPECT_EQ(utf8_to_utf16("\xC0\x80"), u"\uFFFD");  // overlong NUL
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(dev_msg_serial, stores_at_most_259_bytes) {
    DevMsg msg{};
    set_dev_msg_serial(msg, std::string(300, 'S'));
    EXPECT_EQ(dev_msg_serial(msg), std::string(259, 'S'));
    // A shorter serial must hide the tail of the 259 bytes stored before it.
    set_dev_msg_serial(msg, "20201111000001");
    EXPECT_EQ(dev_msg_serial(msg), "20201111000001");
}

}  // namespace
}  // namespace corvane
