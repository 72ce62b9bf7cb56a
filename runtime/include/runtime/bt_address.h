#pragma once
// A Bluetooth address: 48 bits, written as six hexadecimal pairs, most
// significant first ("AA:BB:CC:DD:EE:FF"). The configuration store keeps the
// base of the addresses a line gives out; each device gets base + counter.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

class bt_address {
public:
    static constexpr std::uint64_t largest = 0xFFFF'FFFF'FFFFull;  // FF:FF:FF:FF:FF:FF

    // 00:00:00:00:00:00.
    constexpr bt_address() = default;
    // Null when `value` passes FF:FF:FF:FF:FF:FF.
    static std::optional<bt_address> from_value(std::uint64_t value);
    // Six hex pairs joined by ":", either case: the form a setting takes.
    static std::optional<bt_address> parse(std::string_view text);
    // Hex digits of either case with ":" anywhere among them ("AABBCCDDEEFF",
    // "aa:bb:cc:dd:ee:ff", "1A"): the address base as the allocator reads it
    // from the store. Null for no digit, any other character, or a value
    // past FF:FF:FF:FF:FF:FF.
    static std::optional<bt_address> parse_digits(std::string_view text);
    // From the six bytes a PSM variable holds, least significant first; null
    // for any other length.
    static std::optional<bt_address> from_little_endian(std::span<const std::uint8_t> bytes);

    // This address + `count`: the carry runs across the pairs. Null when
    // `count` is negative or the sum passes FF:FF:FF:FF:FF:FF.
    std::optional<bt_address> plus(long long count) const;

    std::uint64_t value() const { return value_; }
    // "AA:BB:CC:DD:EE:FF", upper case.
    std::string text() const;
    // "AABBCCDDEEFF", upper case: the form a device id holds.
    std::string plain() const;
    // The six bytes least significant first, as the PSM variable bt_addr holds them.
    std::array<std::uint8_t, 6> little_endian() const;

    friend constexpr auto operator<=>(const bt_address&, const bt_address&) = default;

private:
    explicit constexpr bt_address(std::uint64_t value) : value_(value) {}
    std::string joined(std::string_view separator) const;

    std::uint64_t value_ = 0;
};

}  // namespace corvane
