/*
 * Packs frames, commands and results into bytes and takes them apart again. The write_frame
 * overloads funnel into the two-part one, which puts the header in front and hands the pieces to
 * write_all; read_frame fetches the header first to learn how much body follows. Both directions
 * apply the same size limit, and the decoders return nothing for a body that breaks its layout.
 */
#include "dravis_wire/frame.h"

#include "dravis_wire/socket.h"

#include <algorithm>

namespace corvane::sim_wire {
namespace {

constexpr std::size_t header_size = 5;

// Lowest byte first by shifting, so neither host byte order nor alignment matters: 0x0102 is
// stored as 02 01 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_u32(const std::uint8_t* in) {
    // Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

bool write_frame(int fd, frame_kind kind, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    const std::size_t length = head.size() + tail.size();
    // Checked before the cast to 32 bits and before anything is sent, so a refused frame leaves
    // the stream intact.
    if (length > max_frame_body) {
        return false;
    }
    std::array<std::uint8_t, header_size> header{};
    put_u32(header.data(), static_cast<std::uint32_t>(length));
    header[4] = static_cast<std::uint8_t>(kind);
    const std::array<std::span<const std::uint8_t>, 3> parts{header, head, tail};
    return write_all(fd, parts);
}

bool write_frame(int fd, frame_kind kind, std::span<const std::uint8_t> body) {
    return write_frame(fd, kind, body, {});
}

bool write_frame(int fd, frame_kind kind, const std::string& body) {
    return write_frame(fd, kind,
                       std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

std::optional<frame> read_frame(int fd) {
    std::array<std::uint8_t, header_size> header{};
    if (!read_exact(fd, header)) {
        return std::nullopt;
    }
    const std::uint32_t length = get_u32(header.data());
    // The announced body stays unread here, so the next bytes on the socket are not a header and
    // the connection cannot be read any further.
    if (length > max_frame_body) {
        return std::nullopt;
    }
    frame result;
    // Any byte is accepted as a kind; telling known from unknown ones is left to the caller.
    result.kind = static_cast<frame_kind>(header[4]);
    result.body.resize(length);
    if (!read_exact(fd, result.body)) {
        return std::nullopt;
    }
    return result;
}

// Bytes 0 to 15 hold the block, 16 the direction, 17 to 20 the length. The length comes from the
// member, not from data.size(), so a caller can send the data from its own buffer.
std::array<std::uint8_t, command_header_size> command_request::encode_header() const {
    std::array<std::uint8_t, command_header_size> header{};
    std::copy(block.begin(), block.end(), header.begin());
    header[16] = static_cast<std::uint8_t>(direction);
    put_u32(header.data() + 17, length);
    return header;
}

std::vector<std::uint8_t> command_request::encode() const {
    const auto header = encode_header();
    std::vector<std::uint8_t> body(header.begin(), header.end());
    if (direction == data_direction::out) {
        body.insert(body.end(), data.begin(), data.end());
    }
    return body;
}

std::optional<command_request> command_request::decode(std::span<const std::uint8_t> body) {
    if (body.size() < command_header_size) {
        return std::nullopt;
    }
    command_request request;
    std::copy_n(body.begin(), 16, request.block.begin());
    const std::uint8_t direction = body[16];
    if (direction > static_cast<std::uint8_t>(data_direction::out)) {
        return std::nullopt;
    }
    request.direction = static_cast<data_direction>(direction);
    request.length = get_u32(body.data() + 17);
    const std::size_t carried = body.size() - command_header_size;
    // For `in` the length is what the host asks for, so no data travels with it: 512 bytes make a
    // 21-byte body for `in` and a 533-byte one for `out`.
    const std::size_t expected = request.direction == data_direction::out ? request.length : 0;
    if (carried != expected || (request.direction == data_direction::none && request.length != 0) ||
        request.length > max_frame_body) {
        return std::nullopt;
    }
    request.data.assign(body.begin() + command_header_size, body.end());
    return request;
}

std::vector<std::uint8_t> command_result::encode() const {
    std::vector<std::uint8_t> body;
    body.reserve(1 + data.size());
    body.push_back(ok ? 1 : 0);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::optional<command_result> command_result::decode(std::span<const std::uint8_t> body) {
    // The status byte must be exactly 0 or 1; a body of that byte alone is valid and means no
    // data.
    if (body.empty() || body[0] > 1) {
        return std::nullopt;
    }
    command_result result;
    result.ok = body[0] == 1;
    result.data.assign(body.begin() + 1, body.end());
    return result;
}

}  // namespace corvane::sim_wire
