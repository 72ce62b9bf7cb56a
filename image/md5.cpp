/*
 * Computes an MD5 digest over data fed in pieces of any size. update() hands whole 64-byte blocks
 * straight to compress() and keeps the remainder in buffer_, whose fill level is not stored but
 * derived from length_. finish() sends the padding through that same update() and then serializes
 * state_, which is why an object serves for one message.
 */
#include "image/md5.h"

#include <cstring>

namespace corvane {
namespace {

// The four auxiliary functions of RFC 1321, in forms with fewer operations.
inline std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t i(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// n must lie in 1..31, because shifting a 32-bit value by 32 is undefined; the shifts used below
// run from 4 to 23.
inline std::uint32_t rotate_left(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The round function is a template argument, so the four rounds share this body without a run-time
// function pointer being passed.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                 std::uint32_t constant, int shift) {
    a = b + rotate_left(a + F(b, c, d) + word + constant, shift);
}

// Building the word byte by byte gives the same value on any host byte order and needs no
// alignment of p, which matters because update() passes pointers into the caller's data.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void md5::compress(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = load_le32(block + 4 * k);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // 64 steps: four rounds of sixteen, constants T[i] = floor(2^32 * |sin(i + 1)|).
    step<f>(a, b, c, d, x[0], 0xd76aa478u, 7);
    // The registers change roles instead of moving their values: the one just written becomes the
    // next step's b. After four steps the order is a, b, c, d again.
    step<f>(d, a, b, c, x[1], 0xe8c7b756u, 12);
    step<f>(c, d, a, b, x[2], 0x242070dbu, 17);
    step<f>(b, c, d, a, x[3], 0xc1bdceeeu, 22);
    step<f>(a, b, c, d, x[4], 0xf57c0fafu, 7);
    step<f>(d, a, b, c, x[5], 0x4787c62au, 12);
    step<f>(c, d, a, b, x[6], 0xa8304613u, 17);
    step<f>(b, c, d, a, x[7], 0xfd469501u, 22);
    step<f>(a, b, c, d, x[8], 0x698098d8u, 7);
    step<f>(d, a, b, c, x[9], 0x8b44f7afu, 12);
    step<f>(c, d, a, b, x[10], 0xffff5bb1u, 17);
    step<f>(b, c, d, a, x[11], 0x895cd7beu, 22);
    step<f>(a, b, c, d, x[12], 0x6b901122u, 7);
    step<f>(d, a, b, c, x[13], 0xfd987193u, 12);
    step<f>(c, d, a, b, x[14], 0xa679438eu, 17);
    step<f>(b, c, d, a, x[15], 0x49b40821u, 22);
    // The second round takes the words in the order (5k + 1) mod 16: 1, 6, 11, 0 and so on.
    step<g>(a, b, c, d, x[1], 0xf61e2562u, 5);
    step<g>(d, a, b, c, x[6], 0xc040b340u, 9);
    step<g>(c, d, a, b, x[11], 0x265e5a51u, 14);
    step<g>(b, c, d, a, x[0], 0xe9b6c7aau, 20);
    step<g>(a, b, c, d, x[5], 0xd62f105du, 5);
    step<g>(d, a, b, c, x[10], 0x02441453u, 9);
    step<g>(c, d, a, b, x[15], 0xd8a1e681u, 14);
    step<g>(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    step<g>(a, b, c, d, x[9], 0x21e1cde6u, 5);
    step<g>(d, a, b, c, x[14], 0xc33707d6u, 9);
    step<g>(c, d, a, b, x[3], 0xf4d50d87u, 14);
    step<g>(b, c, d, a, x[8], 0x455a14edu, 20);
    step<g>(a, b, c, d, x[13], 0xa9e3e905u, 5);
    step<g>(d, a, b, c, x[2], 0xfcefa3f8u, 9);
    step<g>(c, d, a, b, x[7], 0x676f02d9u, 14);
    step<g>(b, c, d, a, x[12], 0x8d2a4c8au, 20);
    // The third round uses (3k + 5) mod 16, starting 5, 8, 11, 14.
    step<h>(a, b, c, d, x[5], 0xfffa3942u, 4);
    step<h>(d, a, b, c, x[8], 0x8771f681u, 11);
    step<h>(c, d, a, b, x[11], 0x6d9d6122u, 16);
    step<h>(b, c, d, a, x[14], 0xfde5380cu, 23);
    step<h>(a, b, c, d, x[1], 0xa4beea44u, 4);
    step<h>(d, a, b, c, x[4], 0x4bdecfa9u, 11);
    step<h>(c, d, a, b, x[7], 0xf6bb4b60u, 16);
    step<h>(b, c, d, a, x[10], 0xbebfbc70u, 23);
    step<h>(a, b, c, d, x[13], 0x289b7ec6u, 4);
    step<h>(d, a, b, c, x[0], 0xeaa127fau, 11);
    step<h>(c, d, a, b, x[3], 0xd4ef3085u, 16);
    step<h>(b, c, d, a, x[6], 0x04881d05u, 23);
    step<h>(a, b, c, d, x[9], 0xd9d4d039u, 4);
    step<h>(d, a, b, c, x[12], 0xe6db99e5u, 11);
    step<h>(c, d, a, b, x[15], 0x1fa27cf8u, 16);
    step<h>(b, c, d, a, x[2], 0xc4ac5665u, 23);
    // The fourth round uses 7k mod 16, starting 0, 7, 14, 5.
    step<i>(a, b, c, d, x[0], 0xf4292244u, 6);
    step<i>(d, a, b, c, x[7], 0x432aff97u, 10);
    step<i>(c, d, a, b, x[14], 0xab9423a7u, 15);
    step<i>(b, c, d, a, x[5], 0xfc93a039u, 21);
    step<i>(a, b, c, d, x[12], 0x655b59c3u, 6);
    step<i>(d, a, b, c, x[3], 0x8f0ccc92u, 10);
    step<i>(c, d, a, b, x[10], 0xffeff47du, 15);
    step<i>(b, c, d, a, x[1], 0x85845dd1u, 21);
    step<i>(a, b, c, d, x[8], 0x6fa87e4fu, 6);
    step<i>(d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    step<i>(c, d, a, b, x[6], 0xa3014314u, 15);
    step<i>(b, c, d, a, x[13], 0x4e0811a1u, 21);
    step<i>(a, b, c, d, x[4], 0xf7537e82u, 6);
    step<i>(d, a, b, c, x[11], 0xbd3af235u, 10);
    step<i>(c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    step<i>(b, c, d, a, x[9], 0xeb86d391u, 21);
    // Adding to the old state instead of replacing it chains this block to the ones before;
    // wrapping modulo 2^32 is part of the algorithm.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void md5::update(const std::uint8_t* data, std::size_t size) {
    // The fill level has to be taken before length_ grows.
    std::size_t used = static_cast<std::size_t>(length_ % block_size);
    length_ += size;
    if (used != 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 end up at
        // the start of the buffer.
        const std::size_t take = std::min(size, block_size - used);
        std::memcpy(buffer_.data() + used, data, take);
        data += take;
        size -= take;
        // The block is still incomplete, and compressing it now would digest leftover buffer
        // bytes.
        if (used + take < block_size) return;
        compress(buffer_.data());
    }
    for (; size >= block_size; data += block_size, size -= block_size) compress(data);
    if (size != 0) std::memcpy(buffer_.data(), data, size);
}

std::array<std::uint8_t, 16> md5::finish() {
    // Taken before the padding goes through update(), which adds to length_ as well.
    const std::uint64_t bit_length = length_ * 8;
    std::uint8_t tail[block_size * 2] = {0x80};
    const std::size_t used = static_cast<std::size_t>(length_ % block_size);
    // The padding must stop 8 bytes short of a block end. With 55 bytes used, pad is 1 and the
    // tail fills the current block; with 56 the length no longer fits, so pad is 64 and the
    // 72-byte tail runs to the end of a second block.
    const std::size_t pad = (used < 56 ? 56 : 120) - used;
    for (int k = 0; k < 8; ++k) tail[pad + k] = static_cast<std::uint8_t>(bit_length >> (8 * k));
    update(tail, pad + 8);
    std::array<std::uint8_t, 16> digest{};
    // Each state word is written low byte first, so digest bytes 0..3 come from state_[0].
    for (int k = 0; k < 16; ++k) digest[k] = static_cast<std::uint8_t>(state_[k / 4] >> (8 * (k % 4)));
    return digest;
}

}  // namespace corvane
