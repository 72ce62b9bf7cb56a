#pragma once
// MD5 message digest (RFC 1321), streaming. Our own small implementation keeps
// the fingerprint free of a crypto library that would cost every program start.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane {

class md5 {
public:
    void update(const std::uint8_t* data, std::size_t size);
    // The 16-byte digest; the object is used up afterwards.
    std::array<std::uint8_t, 16> finish();

private:
    static constexpr std::size_t block_size = 64;
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::array<std::uint8_t, block_size> buffer_{};
    std::uint64_t length_ = 0;
};

}  // namespace corvane
