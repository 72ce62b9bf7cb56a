#pragma once
// Framing on the simulator socket: a 5-byte header (body length, 32-bit
// little-endian, then the frame kind) followed by the body.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::sim_wire {

enum class frame_kind : std::uint8_t {
    watch = 1,         // client: report arrivals and removals on this connection
    arrival = 2,       // server: JSON device record
    removal = 3,       // server: JSON device record (at least the volume)
    snapshot_end = 4,  // server: every device attached at `watch` time has been reported
    open_device = 5,   // client: body = volume name; the server answers with `result`
    command = 6,       // client: a command request (below)
    result = 7,        // server: one status byte (1 = success), then the data read
    control = 8,       // client: JSON request (plug, unplug, list)
    control_reply = 9, // server: JSON answer
};

// Large enough for a whole 4 MB flash read plus headers; longer frames are
// refused so a broken peer cannot make us allocate without bound.
inline constexpr std::uint32_t max_frame_body = 16u << 20;

struct frame {
    frame_kind kind{};
    std::vector<std::uint8_t> body;

    std::string text() const { return {body.begin(), body.end()}; }
};

bool write_frame(int fd, frame_kind kind, std::span<const std::uint8_t> body);
// A frame whose body is `head` followed by `tail`, sent without joining them.
bool write_frame(int fd, frame_kind kind, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
bool write_frame(int fd, frame_kind kind, const std::string& body);
// Nothing when the connection ended, broke, or announced an oversized body.
std::optional<frame> read_frame(int fd);

// Data phase of a command block, seen from the host.
enum class data_direction : std::uint8_t { none = 0, in = 1, out = 2 };

// Body of a `command` frame: 16-byte block, direction, data length (32-bit
// little-endian), and for `out` the data itself.
inline constexpr std::size_t command_header_size = 16 + 1 + 4;

struct command_request {
    std::array<std::uint8_t, 16> block{};
    data_direction direction = data_direction::none;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;  // `out` only

    std::vector<std::uint8_t> encode() const;
    // The body without the data: what precedes `data` on the wire.
    std::array<std::uint8_t, command_header_size> encode_header() const;
    // Nothing for a malformed body (unknown direction, length not matching the data).
    static std::optional<command_request> decode(std::span<const std::uint8_t> body);
};

// Body of a `result` frame.
struct command_result {
    bool ok = false;
    std::vector<std::uint8_t> data;  // `in` only, exactly the requested length when ok

    std::vector<std::uint8_t> encode() const;
    static std::optional<command_result> decode(std::span<const std::uint8_t> body);
};

}  // namespace corvane::sim_wire
