#pragma once
// The control board's frame: 16 bytes, little-endian fields, protected by the
// CRC-32 of the board's STM32 CRC unit. On the wire each frame follows the two
// bytes CR LF. Shared by the engine's protocol object and the simulated board.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t control_frame_size = 16;
// What precedes every frame on the wire, in both directions.
inline constexpr std::array<std::uint8_t, 2> control_frame_magic{0x0D, 0x0A};

using control_frame_bytes = std::array<std::uint8_t, control_frame_size>;

// Frame types (`type`).
namespace control_type {
inline constexpr std::uint8_t CMD = 0;
inline constexpr std::uint8_t RESP = 1;
inline constexpr std::uint8_t IND = 2;
}  // namespace control_type

// Function codes (`func`).
namespace control_func {
inline constexpr std::uint8_t READY = 255;
inline constexpr std::uint8_t FINISH = 254;
inline constexpr std::uint8_t REQUEST_POWERON = 3;
inline constexpr std::uint8_t REQUEST_POWEROFF = 4;
inline constexpr std::uint8_t PROCESS_RESULT = 18;
inline constexpr std::uint8_t PARDON = 249;
}  // namespace control_func

// The seven fields of a frame.
struct control_frame {
    std::uint32_t crc = 0;
    std::uint8_t type = 0;
    std::uint8_t func = 0;
    std::uint8_t payload0 = 0;
    std::uint8_t payload1 = 0;
    std::uint32_t pri = 0;
    std::uint32_t bodylen = 0;

    bool operator==(const control_frame&) const = default;
};

// The STM32 CRC unit over 32-bit words: polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, each word fed most significant bit first, no reflection, no
// final XOR.
std::uint32_t stm32_crc32(std::span<const std::uint32_t> words);

// The CRC of a frame with these fields: the unit run over the frame's four
// words with `crc`, `pri` and `bodylen` taken as 0.
std::uint32_t control_frame_crc(std::uint8_t type, std::uint8_t func, std::uint8_t payload0,
                                std::uint8_t payload1);

// A frame with its CRC (`pri` and `bodylen` 0).
control_frame_bytes encode_command(std::uint8_t type, std::uint8_t func, std::uint8_t payload0,
                                   std::uint8_t payload1);
// The fields of 16 bytes; all zero when the input is not exactly 16 bytes.
control_frame decode_command(std::span<const std::uint8_t> bytes);
// True when the frame's CRC matches its type, function and payloads.
bool control_crc_matches(const control_frame& frame);

// Names of function and type codes; empty for codes not in the tables.
std::string get_func_name(std::uint8_t func);
std::string get_type_name(std::uint8_t type);
// The code of a function name, nothing for an unknown name.
std::optional<std::uint8_t> get_func_code(std::string_view name);

}  // namespace corvane
