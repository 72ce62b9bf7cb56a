#pragma once
// Byte buffers and little-endian field access shared by the image format code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

// Little-endian reads; the caller guarantees `at + width <= data.size()`.
inline std::uint32_t read_le(byte_view data, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{data[at + i]} << (8 * i);
    return value;
}
inline std::uint16_t read_u16(byte_view data, std::size_t at) {
    return static_cast<std::uint16_t>(read_le(data, at, 2));
}
inline std::uint32_t read_u24(byte_view data, std::size_t at) { return read_le(data, at, 3); }
inline std::uint32_t read_u32(byte_view data, std::size_t at) { return read_le(data, at, 4); }

// Little-endian writes into a buffer that already holds `at + width` bytes.
inline void write_le(std::span<std::uint8_t> data, std::size_t at, std::uint32_t value,
                     std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends `value` as `width` little-endian bytes.
inline void append_le(bytes& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Lower-case hex text of `data` ("0a1b").
std::string to_lower_hex(byte_view data);
// The bytes of hex text (either case, two digits per byte); null for an odd
// length or a character that is not a hex digit.
std::optional<bytes> parse_hex(std::string_view text);

}  // namespace corvane
