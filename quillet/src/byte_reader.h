#pragma once
// Little-endian reads from an in-memory file that never leave it. A read past
// the end yields 0 and marks the reader failed, so a run of field reads can be
// checked once before any of them is used.

#include <cstdint>
#include <span>

namespace corvane::dial {

class byte_reader {
public:
    explicit byte_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8(std::uint64_t offset) { return fits(offset, 1) ? bytes_[offset] : 0; }
    std::uint16_t u16(std::uint64_t offset) {
        return fits(offset, 2) ? static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8) : 0;
    }
    std::int16_t i16(std::uint64_t offset) { return static_cast<std::int16_t>(u16(offset)); }
    std::uint32_t u32(std::uint64_t offset) {
        if (!fits(offset, 4)) {
            return 0;
        }
        return std::uint32_t{bytes_[offset]} | std::uint32_t{bytes_[offset + 1]} << 8 |
               std::uint32_t{bytes_[offset + 2]} << 16 | std::uint32_t{bytes_[offset + 3]} << 24;
    }
    // Marks the reader failed unless [offset, offset + size) lies inside the bytes.
    bool require(std::uint64_t offset, std::uint64_t size) { return fits(offset, size); }

    bool failed() const { return failed_; }
    std::uint64_t size() const { return bytes_.size(); }

private:
    bool fits(std::uint64_t offset, std::uint64_t size) {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    bool failed_ = false;
};

inline void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace corvane::dial
