#include "sg_command.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace corvane::dravis {
namespace {

constexpr std::uint8_t sense_no_sense = 0x0;
constexpr std::uint8_t sense_recovered_error = 0x1;
constexpr std::uint8_t sense_unknown = 0xFF;

// Sense key of fixed (0x70/0x71) or descriptor (0x72/0x73) format sense data;
// an unknown format counts as an error.
std::uint8_t sense_key(const std::uint8_t* sense, std::size_t length) {
    const std::uint8_t response_code = sense[0] & 0x7F;
    if (response_code == 0x72 || response_code == 0x73) {
        return length >= 2 ? sense[1] & 0x0F : sense_no_sense;
    }
    if (response_code == 0x70 || response_code == 0x71) {
        return length >= 3 ? sense[2] & 0x0F : sense_no_sense;
    }
    return sense_unknown;
}

}  // namespace

sg_io_hdr build_sg_request(std::span<const std::uint8_t> block, sim_wire::data_direction direction,
                           std::span<std::uint8_t> data, std::span<std::uint8_t, sg_sense_size> sense) {
    sg_io_hdr request{};
    request.interface_id = 'S';
    switch (direction) {
        case sim_wire::data_direction::in: request.dxfer_direction = SG_DXFER_FROM_DEV; break;
        case sim_wire::data_direction::out: request.dxfer_direction = SG_DXFER_TO_DEV; break;
        case sim_wire::data_direction::none: request.dxfer_direction = SG_DXFER_NONE; break;
    }
    const bool has_data = direction != sim_wire::data_direction::none;
    request.cmd_len = static_cast<unsigned char>(block.size());
    // The driver only reads the command block.
    request.cmdp = const_cast<unsigned char*>(block.data());
    request.dxfer_len = has_data ? static_cast<unsigned>(data.size()) : 0;
    request.dxferp = has_data ? data.data() : nullptr;
    request.mx_sb_len = static_cast<unsigned char>(sense.size());
    request.sbp = sense.data();
    request.timeout = sg_timeout_ms;
    return request;
}

bool sg_succeeded(const sg_io_hdr& answered) {
    if (answered.host_status != 0 || answered.masked_status != 0 || (answered.driver_status & 0x07) != 0) {
        return false;
    }
    const std::size_t sense_length = std::min<std::size_t>(answered.sb_len_wr, answered.mx_sb_len);
    if (sense_length > 0 && answered.sbp != nullptr) {
        const std::uint8_t key = sense_key(answered.sbp, sense_length);
        if (key != sense_no_sense && key != sense_recovered_error) {
            return false;
        }
    }
    return answered.dxfer_direction != SG_DXFER_FROM_DEV || answered.resid == 0;
}

bool sg_transfer(const std::filesystem::path& node, std::span<const std::uint8_t> block,
                 sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    if (block.empty() || block.size() > 16) {
        return false;
    }
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;  // gone, or no permission (see the udev rule)
    }
    std::array<std::uint8_t, sg_sense_size> sense{};
    sg_io_hdr request = build_sg_request(block, direction, data, sense);
    int rc;
    do {
        rc = ::ioctl(fd, SG_IO, &request);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0 && sg_succeeded(request);
}

}  // namespace corvane::dravis
