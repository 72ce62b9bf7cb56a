/*
 * Converts the 14-byte RF check answer to and from rf_result and sorts its status into a state.
 * decode and encode use the same offsets, 0, 4, 6 and 10, so a layout change has to be made in
 * both.
 */
#include "rf_result.h"

namespace corvane {
namespace {

// The caller keeps size within 4 and at + size within 14.
std::uint32_t get_le(std::span<const std::uint8_t, 14> bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

void put_le(std::array<std::uint8_t, 14>& bytes, std::size_t at, std::size_t size, std::uint32_t value) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

rf_state rf_result::state() const {
    if (status == rf_status_not_ready) {
        return rf_state::not_ready;
    }
    if (status == rf_status_failed || status == rf_status_failed_2) {
        return rf_state::failed;
    }
    // Any other value counts as done, negative ones too: status bytes FF FF decode to -1 and end
    // here.
    return rf_state::done;
}

rf_result rf_result::decode(std::span<const std::uint8_t, 14> bytes) {
    rf_result result;
    result.dcxo_trim = static_cast<std::int32_t>(get_le(bytes, 0, 4));
    result.status = static_cast<std::int16_t>(get_le(bytes, 4, 2));
    result.freq_drift = get_le(bytes, 6, 4);
    result.rf_power = get_le(bytes, 10, 4);
    return result;
}

std::array<std::uint8_t, 14> rf_result::encode() const {
    std::array<std::uint8_t, 14> bytes{};
    put_le(bytes, 0, 4, static_cast<std::uint32_t>(dcxo_trim));
    put_le(bytes, 4, 2, static_cast<std::uint16_t>(status));
    put_le(bytes, 6, 4, freq_drift);
    put_le(bytes, 10, 4, rf_power);
    return bytes;
}

}  // namespace corvane
