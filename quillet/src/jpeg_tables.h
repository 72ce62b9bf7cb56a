#pragma once
// Fixed tables of the JPEG decoder.

#include <array>
#include <cstdint>

namespace corvane::jpeg {

// Natural (row-major) position of the i-th coefficient in zig-zag order (T.81 Figure A.6).
inline constexpr std::array<std::uint8_t, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Arai-Agui-Nakajima scale factors, 13-bit fixed point, natural order. Folding
// them into the quantization tables leaves the inverse DCT four multiplications.
inline constexpr std::array<std::uint16_t, 64> aan_scale = {
    8192,  11362, 10703, 9632,  8192,  6436, 4433, 2260,
    11362, 15760, 14846, 13361, 11362, 8927, 6149, 3134,
    10703, 14846, 13984, 12585, 10703, 8409, 5792, 2953,
    9632,  13361, 12585, 11326, 9632,  7568, 5213, 2657,
    8192,  11362, 10703, 9632,  8192,  6436, 4433, 2260,
    6436,  8927,  8409,  7568,  6436,  5057, 3483, 1775,
    4433,  6149,  5792,  5213,  4433,  3483, 2399, 1223,
    2260,  3134,  2953,  2657,  2260,  1775, 1223, 623,
};

// Indexed by (value AND 0x3FF): 0..255 stay, 256..511 saturate to 255, and
// 512..1023 (that is -512..-1) become 0.
inline constexpr std::array<std::uint8_t, 1024> clamp_table = [] {
    std::array<std::uint8_t, 1024> table{};
    for (int i = 0; i < 1024; ++i) {
        table[static_cast<std::size_t>(i)] = i < 256 ? static_cast<std::uint8_t>(i) : i < 512 ? 255 : 0;
    }
    return table;
}();

}  // namespace corvane::jpeg
