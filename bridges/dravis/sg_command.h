#pragma once
// One vendor command block through the Linux SCSI generic driver (SG_IO):
// the request, the time-out of each opcode, and what the answer means.

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dravis_wire/frame.h"

namespace corvane::dravis {

inline constexpr std::size_t sg_sense_size = 32;

// The kernel side of SCSI generic. Tests put a fake kernel here to play
// answers, errors and interruptions no attached device can be made to give.
class sg_kernel {
public:
    virtual ~sg_kernel() = default;
    // open(2): a descriptor, or -errno.
    virtual int open(const char* path, int flags) = 0;
    // ioctl(fd, SG_IO, &request): 0, or -errno.
    virtual int sg_io(int fd, sg_io_hdr& request) = 0;
};

// The running kernel.
sg_kernel& system_sg_kernel();

// How long the device may take for this command before the kernel aborts
// it: seconds for identification, status and CRC commands, tens of seconds
// for erasing and moving a block of data, minutes only for a whole-chip erase.
unsigned sg_timeout_ms(std::span<const std::uint8_t> block, std::size_t data_length);

// The request for one command: direction from the data phase, the block,
// the data buffer and the sense buffer (both owned by the caller).
sg_io_hdr build_sg_request(std::span<const std::uint8_t> block, sim_wire::data_direction direction,
                           std::span<std::uint8_t> data, std::span<std::uint8_t, sg_sense_size> sense);

// What became of one command.
struct sg_outcome {
    int error = 0;               // errno when the kernel did not run the command
    std::uint8_t status = 0;     // SCSI status byte (0x02 = CHECK CONDITION)
    std::uint16_t host_status = 0;
    std::uint16_t driver_status = 0;
    std::uint8_t sense_key = 0;  // from the sense data, when the device sent any
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    int resid = 0;               // bytes of the data phase not transferred
    std::size_t length = 0;      // bytes of the data phase asked for
    unsigned timeout_ms = 0;

    bool ok() const;
    // The device did not run the command: it reported a reset or a change first.
    bool unit_attention() const;
    // A short reason for a log line ("permission denied", "timed out after 5 s",
    // "CHECK CONDITION, sense key 5 (ILLEGAL REQUEST), ASC/ASCQ 20/00").
    std::string describe() const;
    // The kind of failure, one per reason worth a log line of its own.
    std::string kind() const;
};

// Reads the answer the driver filled in. Success needs the driver and the
// host adapter to report none of their errors, the device a GOOD status (or
// CHECK CONDITION with sense key NO SENSE or RECOVERED ERROR: it did the
// command), and the whole data phase transferred, in either direction: a
// program cut off on its way to RAM must not be started.
sg_outcome interpret_sg_answer(const sg_io_hdr& answered);

// Sends one command on an open node. Signals are blocked on the calling
// thread meanwhile: an interrupted SG_IO leaves its command running on the
// device, so it is neither retried nor left to be restarted by the kernel
// (which would send it a second time). The one command sent again is one
// the device refused with UNIT ATTENTION: that is how it reports a reset
// (after a time-out, say) instead of running the command.
sg_outcome sg_send(sg_kernel& kernel, int fd, std::span<const std::uint8_t> block,
                   sim_wire::data_direction direction, std::span<std::uint8_t> data);

}  // namespace corvane::dravis
