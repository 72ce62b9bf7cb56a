/*
 * Checks the control frame against fixed bytes, against a second CRC implementation and against
 * damaged or wrongly sized input. The fixed bytes and the separate CRC matter because encoder and
 * checker share one CRC function and would agree even if it were wrong. The remaining tests cover
 * the field offsets, the bytes the CRC protects and the lookups in the name tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "control_frame.h"

using namespace corvane;

TEST(ControlFrame, ReadyCommandEncodesToTheBoardsBytes) {
    const control_frame_bytes expected{0x4F, 0xC0, 0xC6, 0x7D, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The first four bytes are the CRC 0x7DC6C04F, lowest byte first; the function code 0xFF sits
    // at offset 5.
    EXPECT_EQ(encode_command(control_type::CMD, control_func::READY, 0, 0), expected);
}

TEST(ControlFrame, CrcIsTheMpeg2CrcOfEachWordsBytesInReverseOrder) {
    // CRC-32/MPEG-2 bytewise over the words' bytes 3, 2, 1, 0: an independent
    // form of the STM32 unit's computation.
    auto mpeg2 = [](const std::vector<std::uint8_t>& bytes) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::uint8_t byte : bytes) {
            // The byte goes to the top of the register, so eight steps consume it; four bytes
            // equal one word of the unit.
            crc ^= static_cast<std::uint32_t>(byte) << 24;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    };
    // Function 0 has no name, yet it gets a CRC like the six named codes.
    for (int func : {0, 3, 4, 18, 249, 254, 255}) {
        for (int slot : {0, 14, 31}) {
            const auto frame = encode_command(control_type::RESP, static_cast<std::uint8_t>(func),
                                              static_cast<std::uint8_t>(slot), 7);
            // The crc, pri and bodylen words count as 0.
            auto counted = frame;
            std::fill(counted.begin(), counted.begin() + 4, 0);
            std::fill(counted.begin() + 8, counted.end(), 0);
            // The unit consumes a little-endian word from its highest byte down, so the bytes of
            // each word are reversed: 00 FF 00 00 becomes 00 00 FF 00.
            std::vector<std::uint8_t> reordered(16);
            for (std::size_t word = 0; word < 4; ++word)
                for (std::size_t i = 0; i < 4; ++i) reordered[word * 4 + i] = counted[word * 4 + 3 - i];
            // The last byte is cast first because shifting a promoted int by 24 could reach the
            // sign bit.
            const std::uint32_t crc = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
            EXPECT_EQ(crc, mpeg2(reordered)) << "func " << func << " slot " << slot;
        }
    }
}

TEST(ControlFrame, DecodeGivesTheFieldsAndChecksTheCrc) {
    auto bytes = encode_command(control_type::RESP, control_func::REQUEST_POWERON, 14, 0);
    // pri and bodylen do not enter the CRC.
    bytes[8] = 0x12;
    // Offset 8 is the lowest byte of pri and offset 15 the highest of bodylen, which gives 0x12
    // and 0x80000000 below and pins down the byte order at both ends.
    bytes[15] = 0x80;
    const control_frame frame = decode_command(bytes);
    EXPECT_EQ(frame.type, control_type::RESP);
    EXPECT_EQ(frame.func, control_func::REQUEST_POWERON);
    EXPECT_EQ(frame.payload0, 14);
    EXPECT_EQ(frame.payload1, 0);
    EXPECT_EQ(frame.pri, 0x12u);
    EXPECT_EQ(frame.bodylen, 0x80000000u);
    EXPECT_TRUE(control_crc_matches(frame));

    // One flipped bit in the stored CRC or in any of the four bytes it covers must be noticed.
    for (std::size_t at : {0u, 4u, 5u, 6u, 7u}) {
        auto damaged = encode_command(control_type::RESP, control_func::REQUEST_POWERON, 14, 0);
        damaged[at] ^= 0x01;
        EXPECT_FALSE(control_crc_matches(decode_command(damaged))) << "byte " << at;
    }
}

TEST(ControlFrame, InputsThatAreNotSixteenBytesDecodeToZeros) {
    const auto whole = encode_command(control_type::CMD, control_func::FINISH, 1, 2);
    for (std::size_t size : {0u, 1u, 15u, 17u}) {
        // The 0xAB filler shows that the zeros come from the size check and not from the input;
        // with 17 bytes, a whole valid frame is followed by one extra.
        std::vector<std::uint8_t> bytes(size, 0xAB);
        std::copy_n(whole.begin(), std::min<std::size_t>(size, 16), bytes.begin());
        EXPECT_EQ(decode_command(bytes), control_frame{}) << size;
    }
}

TEST(ControlFrame, NamesAndCodesOfTheTables) {
    const std::pair<std::uint8_t, const char*> functions[] = {
        {255, "READY"}, {254, "FINISH"}, {3, "REQUEST_POWERON"}, {4, "REQUEST_POWEROFF"},
        {18, "PROCESS_RESULT"}, {249, "PARDON"}};
    for (const auto& [code, name] : functions) {
        EXPECT_EQ(get_func_name(code), name);
        EXPECT_EQ(get_func_code(name), code);
    }
    // These include direct neighbours of real codes, such as 5, 17 and 250.
    for (int code : {0, 1, 2, 5, 17, 250}) EXPECT_EQ(get_func_name(static_cast<std::uint8_t>(code)), "") << code;
    EXPECT_FALSE(get_func_code(""));
    // Names are compared with case.
    EXPECT_FALSE(get_func_code("ready"));
    EXPECT_EQ(get_type_name(0), "CMD");
    EXPECT_EQ(get_type_name(1), "RESP");
    EXPECT_EQ(get_type_name(2), "IND");
    EXPECT_EQ(get_type_name(3), "");
}
