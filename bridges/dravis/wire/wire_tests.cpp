/*
 * Checks the wire code from the bottom up: the table-driven CRC against a bitwise one, frames over
 * a connected pair of sockets, and encoding followed by decoding for commands and device records.
 * The socket tests use real kernel sockets within one process. Small frames fit the socket buffer
 * and are written and read by one thread, while the large one needs a second. Malformed input is
 * given as raw bytes or as altered copies of a good body, and has to come back as nothing.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravis_wire/crc16.h"
#include "dravis_wire/device_record.h"
#include "dravis_wire/frame.h"
#include "dravis_wire/socket.h"

namespace corvane::sim_wire {
namespace {

// Its check values are in one table with the CRC library's (quorn_tests).
TEST(mass_storage_crc16, tells_erased_flash_from_zeros) {
    const std::vector<std::uint8_t> erased(4096, 0xFF);
    const std::vector<std::uint8_t> zeros(4096, 0x00);
    EXPECT_NE(mass_storage_crc16(erased), mass_storage_crc16(zeros));
}

// Bit by bit, straight from the polynomial: the reference for the table-driven code.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        // The CRC is not reflected, so a byte enters at the top and bits leave through bit 15.
        // Empty input returns the initial 0xFFFF.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

TEST(mass_storage_crc16, agrees_with_the_bitwise_definition_at_every_length_and_alignment) {
    std::vector<std::uint8_t> data(300);
    std::uint32_t state = 12345;
    for (auto& b : data) {
        // A linear congruential generator with a fixed seed gives the same bytes on every run, so
        // a failure can be repeated. Bits 16 to 23 are taken because the lowest bits of such a
        // generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    for (std::size_t start = 0; start < 9; ++start) {
        // Goes through every length up to 40, then on in steps of 37 (77, 114 and so on). That
        // exercises the eight-byte loop from no rounds to many, with each possible remainder from
        // 0 to 7.
        for (std::size_t length = 0; start + length <= data.size(); length += length < 40 ? 1 : 37) {
            const std::span<const std::uint8_t> piece(data.data() + start, length);
            ASSERT_EQ(mass_storage_crc16(piece), crc16_bitwise(piece)) << "start " << start << " length " << length;
        }
    }
}

// Two connected stream sockets: what is written to one end is read from the other. Both close with
// the object, or earlier through reset when a test needs the peer to vanish.
struct socket_pair {
    unique_fd a, b;
    socket_pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(frames, travel_whole_in_order) {
    socket_pair pair;
    ASSERT_TRUE(write_frame(pair.a.get(), frame_kind::open_device, std::string("sim1")));
    // Written before the first frame is read, so read_frame has to stop exactly where the first
    // body ends. This one consists of its five header bytes alone.
    ASSERT_TRUE(write_frame(pair.a.get(), frame_kind::snapshot_end, std::string()));
    const auto first = read_frame(pair.b.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, frame_kind::open_device);
    EXPECT_EQ(first->text(), "sim1");
    const auto second = read_frame(pair.b.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, frame_kind::snapshot_end);
    EXPECT_TRUE(second->body.empty());
}

// Far larger than a socket buffer, so the gathered send goes out in pieces
// that end inside the header part and inside the data part.
TEST(frames, a_command_sent_from_two_parts_arrives_as_one_body) {
    socket_pair pair;
    command_request request;
    request.block[0] = 0xC0;
    request.direction = data_direction::out;
    std::vector<std::uint8_t> data(1 << 20);
    // The product alone repeats every 256 bytes; the second term adds 1 for each 4096-byte block,
    // so a lost, doubled or swapped block changes the content.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    request.length = static_cast<std::uint32_t>(data.size());

    std::optional<frame> received;
    // The reader has to run alongside the write: once the socket buffer is full the send blocks,
    // and a single thread would never get to reading.
    std::thread reader([&] { received = read_frame(pair.b.get()); });
    EXPECT_TRUE(write_frame(pair.a.get(), frame_kind::command, request.encode_header(), data));
    // `received` belongs to the reader until this join; only afterwards may it be looked at here.
    reader.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->kind, frame_kind::command);
    // Filled in only for the comparison. The header was encoded from `length` while this member
    // was still empty.
    request.data = data;
    EXPECT_EQ(received->body, request.encode());
}

TEST(frames, broken_or_oversized_input_ends_the_stream) {
    {
        socket_pair pair;
        const std::uint8_t oversized[] = {0x01, 0x00, 0x00, 0x10, 0x07};  // 256 MiB announced
        ASSERT_TRUE(write_all(pair.a.get(), oversized));
        // The other end is still open and sends no body, so an attempt to read one would hang.
        // That this returns shows the length alone led to the refusal.
        EXPECT_FALSE(read_frame(pair.b.get()));
    }
    {
        socket_pair pair;
        const std::uint8_t truncated[] = {0x08, 0x00, 0x00, 0x00, 0x07, 'a', 'b'};
        ASSERT_TRUE(write_all(pair.a.get(), truncated));
        // Eight bytes were announced and two sent; without this close, read_frame would wait for
        // the other six.
        pair.a.reset();
        EXPECT_FALSE(read_frame(pair.b.get()));
    }
}

TEST(command_requests, round_trip_each_direction) {
    for (const auto direction : {data_direction::none, data_direction::in, data_direction::out}) {
        command_request request;
        request.block[0] = 0xC0;
        request.block[1] = 0x07;
        request.direction = direction;
        // For `in` the 3 is only a request: it has to survive the round trip although no data goes
        // with it.
        request.length = direction == data_direction::none ? 0 : 3;
        if (direction == data_direction::out) {
            request.data = {1, 2, 3};
        }
        const auto decoded = command_request::decode(request.encode());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->block, request.block);
        EXPECT_EQ(decoded->direction, direction);
        EXPECT_EQ(decoded->length, request.length);
        EXPECT_EQ(decoded->data, request.data);
    }
}

TEST(command_requests, reject_malformed_bodies) {
    command_request out;
    out.direction = data_direction::out;
    out.length = 4;
    out.data = {1, 2, 3, 4};
    // 21 header bytes and 4 of data make 25, so the first case below, with 20, lacks the last byte
    // of the length field.
    std::vector<std::uint8_t> good = out.encode();

    std::vector<std::vector<std::uint8_t>> bad;
    bad.emplace_back(good.begin(), good.begin() + 20);           // header cut short
    bad.emplace_back(good.begin(), good.end() - 1);              // data shorter than announced
    bad.push_back(good), bad.back().push_back(9);                // data longer than announced
    bad.push_back(good), bad.back()[16] = 3;                     // unknown direction
    bad.push_back(good), bad.back()[16] = 1;                     // `in` must not carry data
    command_request none;
    none.length = 5;
    bad.push_back(none.encode());                                // `none` with a length
    for (const auto& body : bad) {
        EXPECT_FALSE(command_request::decode(body));
    }
    // A result needs at least its status byte, and 2 is neither failure nor success.
    EXPECT_FALSE(command_result::decode({}));
    const std::uint8_t bad_status[] = {2};
    EXPECT_FALSE(command_result::decode(bad_status));
}

TEST(device_records, round_trip_and_refuse_non_objects) {
    // Given in declaration order: volume, pid, vid, path, serial, vendor, product.
    const device_record record{"sim7", "4106", "3c4d", "/tmp/x/usb/sim7.flash", "20220320000001", "QELVARO",
                               "DEVICE"};
    const auto decoded = device_record::from_json(record.to_json());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->volume, "sim7");
    EXPECT_EQ(decoded->serial, "20220320000001");
    EXPECT_EQ(decoded->product, "DEVICE");
    // The first and last do not parse and the second is no object. A numeric volume is read as an
    // empty text, so it fails like the empty one.
    for (const char* text : {"", "[]", "{\"volume\":7}", "{\"volume\":\"\"}", "{broken"}) {
        EXPECT_FALSE(device_record::from_json(text)) << text;
    }
}

}  // namespace
}  // namespace corvane::sim_wire
