#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "dravis_wire/crc16.h"
#include "dravis_wire/device_record.h"
#include "dravis_wire/frame.h"
#include "dravis_wire/socket.h"

namespace corvane::sim_wire {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(mass_storage_crc16, matches_the_ccitt_false_check_values) {
    EXPECT_EQ(mass_storage_crc16(bytes_of("123456789")), 0x29B1);
    EXPECT_EQ(mass_storage_crc16({}), 0xFFFF);
    const std::vector<std::uint8_t> erased(4096, 0xFF);
    const std::vector<std::uint8_t> zeros(4096, 0x00);
    EXPECT_NE(mass_storage_crc16(erased), mass_storage_crc16(zeros));
}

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

TEST(frames, broken_or_oversized_input_ends_the_stream) {
    {
        socket_pair pair;
        const std::uint8_t oversized[] = {0x01, 0x00, 0x00, 0x10, 0x07};  // 256 MiB announced
        ASSERT_TRUE(write_all(pair.a.get(), oversized));
        EXPECT_FALSE(read_frame(pair.b.get()));
    }
    {
        socket_pair pair;
        const std::uint8_t truncated[] = {0x08, 0x00, 0x00, 0x00, 0x07, 'a', 'b'};
        ASSERT_TRUE(write_all(pair.a.get(), truncated));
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
    EXPECT_FALSE(command_result::decode({}));
    const std::uint8_t bad_status[] = {2};
    EXPECT_FALSE(command_result::decode(bad_status));
}

TEST(device_records, round_trip_and_refuse_non_objects) {
    const device_record record{"sim7", "4106", "3c4d", "/tmp/x/usb/sim7.flash", "20220320000001", "QELVARO",
                               "DEVICE"};
    const auto decoded = device_record::from_json(record.to_json());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->volume, "sim7");
    EXPECT_EQ(decoded->serial, "20220320000001");
    EXPECT_EQ(decoded->product, "DEVICE");
    for (const char* text : {"", "[]", "{\"volume\":7}", "{\"volume\":\"\"}", "{broken"}) {
        EXPECT_FALSE(device_record::from_json(text)) << text;
    }
}

}  // namespace
}  // namespace corvane::sim_wire
