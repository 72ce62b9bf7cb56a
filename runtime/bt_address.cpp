/*
 * Converts a six-byte address between a number, hex text and little-endian bytes. The functions
 * that build an address return null for input they cannot take, and both text forms come from
 * joined().
 */
#include "runtime/bt_address.h"

namespace corvane {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<bt_address> bt_address::from_value(std::uint64_t value) {
    if (value > largest) return std::nullopt;
    return bt_address(value);
}

// Takes only the full form with a colon at every third place, such as "01:23:45:67:89:AB";
// parse_digits then only has to compute the value.
std::optional<bt_address> bt_address::parse(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool separator = at % 3 == 2;
        if (separator ? text[at] != ':' : hex_digit(text[at]) < 0) return std::nullopt;
    }
    return parse_digits(text);
}

// The looser form: colons are skipped wherever they stand and fewer digits will do, so "1:2" gives
// 0x12. Text without a digit gives null.
std::optional<bt_address> bt_address::parse_digits(std::string_view text) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : text) {
        if (c == ':') continue;
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
        if (value > largest) return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return bt_address(value);
}

std::optional<bt_address> bt_address::from_little_endian(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 6) return std::nullopt;
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one: bytes 06 05 04 03 02 01 give
    // 0x010203040506.
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return bt_address(value);
}

std::optional<bt_address> bt_address::plus(long long count) const {
    // Compares with the room left below the limit, so the sum is never formed when it would be too
    // large.
    if (count < 0 || static_cast<std::uint64_t>(count) > largest - value_) return std::nullopt;
    return bt_address(value_ + static_cast<std::uint64_t>(count));
}

std::string bt_address::joined(std::string_view separator) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Pair 5 is the most significant byte, so the text reads in the reverse order of
    // little_endian().
    for (int pair = 5; pair >= 0; --pair) {
        if (pair != 5) out += separator;
        const auto byte = static_cast<unsigned>(value_ >> (pair * 8) & 0xFF);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

std::string bt_address::text() const { return joined(":"); }

std::string bt_address::plain() const { return joined(""); }

std::array<std::uint8_t, 6> bt_address::little_endian() const {
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(value_ >> (i * 8) & 0xFF);
    return out;
}

}  // namespace corvane
