#pragma once
// The CRC-16 that the mass-storage devices compute over their flash (command
// 0x82) and that the bridge offers to callers: CRC-16/CCITT-FALSE (polynomial
// 0x1021, initial value 0xFFFF, no reflection, no final XOR).

#include <cstdint>
#include <span>

namespace corvane::sim_wire {

std::uint16_t mass_storage_crc16(std::span<const std::uint8_t> data);

}  // namespace corvane::sim_wire
