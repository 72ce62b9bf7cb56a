/*
 * Encodes and decodes the control board's 16-byte frames and translates their codes to names and
 * back. Encoding computes the CRC from type, function and the two payload bytes; decoding only
 * unpacks the fields, so a caller must run control_crc_matches itself to learn whether they are
 * intact. Both use the same CRC function, which keeps them in agreement. The CR LF in front of a
 * frame on the wire is neither added nor removed here.
 */
#include "control_frame.h"

#include <algorithm>

namespace corvane {
namespace {

struct named_code {
    std::uint8_t code;
    std::string_view name;
};

// Serves both directions, get_func_name and get_func_code, so codes and names must both be unique:
// a search stops at the first match.
constexpr std::array<named_code, 6> functions{{
    {control_func::READY, "READY"},
    {control_func::FINISH, "FINISH"},
    {control_func::REQUEST_POWERON, "REQUEST_POWERON"},
    {control_func::REQUEST_POWEROFF, "REQUEST_POWEROFF"},
    {control_func::PROCESS_RESULT, "PROCESS_RESULT"},
    {control_func::PARDON, "PARDON"},
}};

constexpr std::array<named_code, 3> types{{
    {control_type::CMD, "CMD"},
    {control_type::RESP, "RESP"},
    {control_type::IND, "IND"},
}};

template <std::size_t N>
std::string name_of(const std::array<named_code, N>& table, std::uint8_t code) {
    auto it = std::find_if(table.begin(), table.end(), [&](const named_code& entry) { return entry.code == code; });
    return it == table.end() ? std::string() : std::string(it->name);
}

void put_u32(control_frame_bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

}  // namespace

// The register takes a whole word and then shifts 32 times, testing the top bit before it is
// shifted out. No words at all give 0xFFFFFFFF.
std::uint32_t stm32_crc32(std::span<const std::uint32_t> words) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint32_t word : words) {
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::uint32_t control_frame_crc(std::uint8_t type, std::uint8_t func, std::uint8_t payload0,
                                std::uint8_t payload1) {
    // Word 1 holds bytes 4-7 (type, func, payload0, payload1) read
    // little-endian; the crc, pri and bodylen words count as 0.
    const std::uint32_t fields = static_cast<std::uint32_t>(type) | static_cast<std::uint32_t>(func) << 8 |
                                 static_cast<std::uint32_t>(payload0) << 16 |
                                 static_cast<std::uint32_t>(payload1) << 24;
    // The zero words must still be run through, since shifting changes the register even when the
    // input is 0. For READY with zero payloads, `fields` is 0x0000FF00.
    const std::array<std::uint32_t, 4> words{0, fields, 0, 0};
    return stm32_crc32(words);
}

control_frame_bytes encode_command(std::uint8_t type, std::uint8_t func, std::uint8_t payload0,
                                   std::uint8_t payload1) {
    // Zeroing the array is what sets pri and bodylen, bytes 8 to 15, which are not written below.
    control_frame_bytes bytes{};
    put_u32(bytes, 0, control_frame_crc(type, func, payload0, payload1));
    bytes[4] = type;
    bytes[5] = func;
    bytes[6] = payload0;
    bytes[7] = payload1;
    return bytes;
}

control_frame decode_command(std::span<const std::uint8_t> bytes) {
    // The all-zero frame returned here fails control_crc_matches: the CRC register starts nonzero,
    // and zero words never bring it to 0.
    if (bytes.size() != control_frame_size) return {};
    control_frame frame;
    frame.crc = get_u32(bytes, 0);
    frame.type = bytes[4];
    frame.func = bytes[5];
    frame.payload0 = bytes[6];
    frame.payload1 = bytes[7];
    frame.pri = get_u32(bytes, 8);
    frame.bodylen = get_u32(bytes, 12);
    return frame;
}

// A change in pri or bodylen goes unnoticed, because neither enters the CRC.
bool control_crc_matches(const control_frame& frame) {
    return frame.crc == control_frame_crc(frame.type, frame.func, frame.payload0, frame.payload1);
}

std::string get_func_name(std::uint8_t func) { return name_of(functions, func); }

std::string get_type_name(std::uint8_t type) { return name_of(types, type); }

std::optional<std::uint8_t> get_func_code(std::string_view name) {
    auto it = std::find_if(functions.begin(), functions.end(), [&](const named_code& entry) { return entry.name == name; });
    // An empty name has no code, so the empty text get_func_name gives for an unknown code does
    // not translate back.
    if (it == functions.end() || name.empty()) return std::nullopt;
    return it->code;
}

}  // namespace corvane
