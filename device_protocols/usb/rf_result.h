#pragma once
// The 14-byte answer of a device to the RF check read command (all fields
// little-endian): crystal trim, status, frequency drift, RF power.

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

inline constexpr std::int16_t rf_status_not_ready = 0x7FFF;
inline constexpr std::int16_t rf_status_failed = 0x7FFE;
inline constexpr std::int16_t rf_status_failed_2 = 0x7FFD;

enum class rf_state { not_ready, failed, done };

struct rf_result {
    std::int32_t dcxo_trim = 0;
    std::int16_t status = rf_status_not_ready;
    std::uint32_t freq_drift = 0;
    std::uint32_t rf_power = 0;

    rf_state state() const;

    static rf_result decode(std::span<const std::uint8_t, 14> bytes);
    std::array<std::uint8_t, 14> encode() const;
};

}  // namespace corvane
