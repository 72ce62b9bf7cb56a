#include "dravis_wire/crc16.h"

#include <array>

namespace corvane::sim_wire {
namespace {

// Slicing by eight: tables[k][b] is the CRC (initial value 0) of byte b followed
// by k zero bytes, so eight message bytes fold into the CRC with eight lookups
// that do not depend on one another. tables[0] is the classic byte table.
using crc_tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr crc_tables make_tables() {
    crc_tables tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const std::uint16_t previous = tables[k - 1][byte];
            tables[k][byte] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
        }
    }
    return tables;
}

constexpr crc_tables tables = make_tables();

}  // namespace

std::uint16_t mass_storage_crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    for (; left >= 8; p += 8, left -= 8) {
        crc = static_cast<std::uint16_t>(
            tables[7][p[0] ^ (crc >> 8)] ^ tables[6][p[1] ^ (crc & 0xFF)] ^ tables[5][p[2]] ^ tables[4][p[3]] ^
            tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]]);
    }
    for (; left != 0; ++p, --left) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ tables[0][((crc >> 8) ^ *p) & 0xFF]);
    }
    return crc;
}

}  // namespace corvane::sim_wire
