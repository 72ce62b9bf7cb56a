#pragma once
// Our UART boot protocol, the framing layer shared by the UART libraries (host
// side) and the simulated fixture devices. docs/uart-boot-protocol.md
// describes it; a real chip's protocol replaces this layer.
//
// Frame: sync A5 5A, command, sequence number, payload length (16-bit LE),
// payload, CRC-32 (the common reflected CRC-32 of zlib and Ethernet) over
// command, sequence, length and payload, little-endian. An answer repeats
// the command with bit 7 set and the sequence number; its payload starts
// with a status byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::array<std::uint8_t, 2> boot_sync{0xA5, 0x5A};
inline constexpr std::size_t boot_header_size = 6;   // sync, command, sequence, length
inline constexpr std::size_t boot_trailer_size = 4;  // CRC-32
inline constexpr std::size_t boot_frame_overhead = boot_header_size + boot_trailer_size;
// Largest data piece of one frame (RAM, flash and file writes), and the
// largest payload: an address in front of such a piece.
inline constexpr std::size_t boot_max_data = 4096;
inline constexpr std::size_t boot_max_payload = 8 + boot_max_data;

inline constexpr std::uint8_t boot_answer_bit = 0x80;

// Commands (host to device).
enum class boot_command : std::uint8_t {
    hello = 0x01,          // -> mode, chip id (16-bit LE), protocol version
    ram_write = 0x02,      // address, data
    run = 0x03,            // address
    set_baud = 0x04,       // bit rate (32-bit LE); switches after the answer
    chip_erase = 0x10,     // answered once the erase has begun
    flash_write = 0x11,    // address, data; answered on receipt
    checksum = 0x12,       // address, length -> byte sum (32-bit LE)
    flash_status = 0x13,   // -> busy flag (1 while the flash erases)
    rf_start = 0x20,
    rf_read = 0x21,        // -> the 14-byte RF result
    gyro_read = 0x22,      // kind, length -> that many bytes
    set_partition = 0x30,  // first and second share in percent -> eMMC flag
    file_open = 0x31,      // device path
    file_write = 0x32,     // data
    file_close = 0x33,
};
// The device's answer to a frame whose CRC did not match (no payload).
inline constexpr std::uint8_t boot_nak = 0x7F;

// Status byte at the head of every answer.
enum class boot_status : std::uint8_t {
    ok = 0,
    bad_request = 1,     // malformed payload
    not_allowed = 2,     // not in this mode (boot ROM / loader) or state
    out_of_range = 3,    // address or length outside flash or RAM
    program_failed = 4,  // an earlier flash write did not program
    failed = 5,          // the operation itself failed
    unknown = 6,         // unknown command
};

// Modes of a device in the hello answer.
enum class boot_mode : std::uint8_t { rom = 0, loader = 1 };
inline constexpr std::uint8_t boot_protocol_version = 1;

std::string_view boot_command_name(std::uint8_t command);

struct boot_frame {
    std::uint8_t command = 0;
    std::uint8_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

// CRC-32 (reflected, polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF), continued from `crc` (0 to start).
std::uint32_t boot_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// A whole frame; `head` and `data` are the payload, joined.
void encode_boot_frame(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint8_t sequence,
                       std::span<const std::uint8_t> head, std::span<const std::uint8_t> data = {});
std::vector<std::uint8_t> encode_boot_frame(std::uint8_t command, std::uint8_t sequence,
                                            std::span<const std::uint8_t> payload);

// What the decoder found in the byte stream.
struct boot_decoded {
    enum class kind { frame, damaged } what;
    boot_frame frame;  // damaged: command and sequence as received, no payload
};

// Finds frames in a byte stream: bytes before a sync are skipped, a frame
// whose length is too large is no frame (the search goes on after its first
// sync byte), a complete frame with a wrong CRC is reported as damaged.
class boot_frame_decoder {
public:
    // Takes bytes; the frames (and damaged frames) they completed.
    std::vector<boot_decoded> feed(std::span<const std::uint8_t> bytes);
    // Drops everything buffered.
    void reset() { buffer_.clear(); }
    std::size_t buffered() const { return buffer_.size(); }
    std::uint64_t skipped() const { return skipped_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::uint64_t skipped_ = 0;
};

// Little-endian fields of payloads.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value);
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t value);
std::uint32_t get_le32(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint16_t get_le16(std::span<const std::uint8_t> bytes, std::size_t at);

// Time one byte takes on the wire at `bit_rate` (8N1: ten bit times), in
// nanoseconds.
inline constexpr std::uint64_t uart_byte_time_ns(std::uint32_t bit_rate) {
    return bit_rate == 0 ? 0 : 10'000'000'000ull / bit_rate;
}

}  // namespace corvane
