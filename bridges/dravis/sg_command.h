#pragma once
// One vendor command block through the Linux SCSI generic driver (SG_IO).

#include <scsi/sg.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "dravis_wire/frame.h"

namespace corvane::dravis {

// Long enough for a whole-chip erase of a 4 MB flash.
inline constexpr unsigned sg_timeout_ms = 120000;
inline constexpr std::size_t sg_sense_size = 32;

// The request for one command: direction from the data phase, the block,
// the data buffer and the sense buffer (both owned by the caller).
sg_io_hdr build_sg_request(std::span<const std::uint8_t> block, sim_wire::data_direction direction,
                           std::span<std::uint8_t> data, std::span<std::uint8_t, sg_sense_size> sense);

// Whether the driver, the host adapter and the device all report success
// and an `in` transfer delivered every byte.
bool sg_succeeded(const sg_io_hdr& answered);

// Opens `node`, sends the command and closes it again; false on any failure.
bool sg_transfer(const std::filesystem::path& node, std::span<const std::uint8_t> block,
                 sim_wire::data_direction direction, std::span<std::uint8_t> data);

}  // namespace corvane::dravis
