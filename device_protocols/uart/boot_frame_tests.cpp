/*
 * Checks the boot framing from the CRC up to the decoder's recovery. Frames are built with the
 * encoder and fed to the decoder, so fixed expected bytes and a known CRC value are needed to
 * catch an error that both sides share. The decoder tests surround or damage valid frames and then
 * check what was found, and in places also how many bytes were skipped or stayed buffered.
 */
#include <gtest/gtest.h>

#include <string>

#include "boot_frame.h"

using namespace corvane;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST(BootFrame, CrcIsTheCommonCrc32) {
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits.
    EXPECT_EQ(boot_crc32(bytes_of("123456789")), 0xCBF43926u);
    // Continued computation equals the whole one.
    EXPECT_EQ(boot_crc32(bytes_of("56789"), boot_crc32(bytes_of("1234"))), 0xCBF43926u);
}

TEST(BootFrame, LayoutOfAFrame) {
    const auto frame = encode_boot_frame(0x11, 7, std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_EQ(frame.size(), boot_frame_overhead + 3);
    // Six header bytes and three payload bytes come first, which puts the CRC at offset 9.
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 9),
              (std::vector<std::uint8_t>{0xA5, 0x5A, 0x11, 7, 3, 0, 1, 2, 3}));
    // Seven bytes: command, sequence, two of length and three of payload.
    const std::uint32_t crc = boot_crc32(std::span(frame).subspan(2, 7));
    EXPECT_EQ(get_le32(frame, 9), crc);
}

TEST(BootFrame, FramesAreFoundWhateverTheChunksAndGarbageAround) {
    const auto first = encode_boot_frame(0x01, 1, {});
    std::vector<std::uint8_t> data(boot_max_data);
    // The `i >> 8` term makes successive 256-byte blocks differ; `i * 7` alone would repeat in
    // every block.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    data[100] = 0xA5;  // a sync inside the payload is no frame of its own
    data[101] = 0x5A;
    std::vector<std::uint8_t> head;
    put_le32(head, 0x1000);
    std::vector<std::uint8_t> second;
    encode_boot_frame(second, 0x11, 2, head, data);
    // The A5 before the second frame is followed by that frame's own A5, so the search must match
    // the later one. The garbage is 3 + 2 = 5 bytes, the skipped count expected below.
    const auto stream = joined({{0x00, 0xA5, 0x13}, first, {0xFF, 0xA5}, second, {0xA5}});

    // A chunk of 1 splits every sync and header, while 5000 exceeds the 4126 bytes of the stream
    // and delivers it in one call.
    for (std::size_t chunk : {1u, 3u, 64u, 5000u}) {
        boot_frame_decoder decoder;
        std::vector<boot_decoded> found;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            auto more = decoder.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            found.insert(found.end(), more.begin(), more.end());
        }
        ASSERT_EQ(found.size(), 2u) << chunk;
        EXPECT_EQ(found[0].what, boot_decoded::kind::frame);
        EXPECT_EQ(found[0].frame.command, 0x01);
        EXPECT_TRUE(found[0].frame.payload.empty());
        EXPECT_EQ(found[1].frame.sequence, 2);
        EXPECT_EQ(found[1].frame.payload, joined({head, data}));
        EXPECT_EQ(decoder.buffered(), 1u);  // the trailing A5 may begin a frame
        EXPECT_EQ(decoder.skipped(), 5u);
    }
}

TEST(BootFrame, ADamagedFrameIsReportedAndTheNextOneStillFound) {
    auto damaged = encode_boot_frame(0x12, 9, std::vector<std::uint8_t>(8, 0x33));
    // Offset 8 is the third payload byte. The length stays intact, so the decoder sees a complete
    // frame with a wrong CRC.
    damaged[8] ^= 0x01;
    const auto good = encode_boot_frame(0x12, 10, std::vector<std::uint8_t>(8, 0x33));
    boot_frame_decoder decoder;
    auto found = decoder.feed(joined({damaged, good}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].what, boot_decoded::kind::damaged);
    EXPECT_EQ(found[0].frame.sequence, 9);
    EXPECT_EQ(found[1].what, boot_decoded::kind::frame);
    EXPECT_EQ(found[1].frame.sequence, 10);
}

TEST(BootFrame, AnImpossibleLengthIsNoFrame) {
    // Sync, then a length beyond the largest payload: the decoder must not
    // wait for 60 KB that will never come.
    std::vector<std::uint8_t> stream{0xA5, 0x5A, 0x11, 0, 0xFF, 0xEF};
    const auto good = encode_boot_frame(0x01, 3, {});
    stream.insert(stream.end(), good.begin(), good.end());
    boot_frame_decoder decoder;
    auto found = decoder.feed(stream);
    // FF EF reads as 0xEFFF = 61439, above the limit of 4104, so the false sync is dropped without
    // a damaged entry.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].frame.sequence, 3);
    EXPECT_EQ(decoder.buffered(), 0u);
}
