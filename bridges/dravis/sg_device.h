#pragma once
// One attached device's SCSI generic node, held open for the device's life.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sg_command.h"

namespace corvane::dravis {

class sg_device;

// The result of opening a node: the device, or why it could not be opened.
struct sg_open_result {
    std::unique_ptr<sg_device> device;
    int error = 0;       // errno of the open or the lock
    bool busy = false;   // another program holds the node's lock
    // What a user reads, with what to do about it.
    std::string describe(const std::string& node) const;
};

class sg_device {
public:
    // Opens `node` for reading and writing (the kernel lets only such an open
    // send vendor commands; the block node never does), without blocking on
    // another program's exclusive open, and takes an exclusive lock so no
    // other program interleaves its commands with ours. `max_transfer` is the
    // largest data phase the device's queue takes (0 = not known). With a
    // `node_number`, the node must be that character device: between the scan
    // and the open the name may have passed to another device.
    static sg_open_result open(sg_kernel& kernel, const std::string& node, std::size_t max_transfer,
                               dev_t node_number = 0);
    ~sg_device();
    sg_device(const sg_device&) = delete;
    sg_device& operator=(const sg_device&) = delete;

    const std::string& node() const { return node_; }

    // One command, one at a time on this device. A data phase larger than the
    // device takes at once is split into commands of the same kind over
    // consecutive addresses when the command carries a length and an address
    // (reads and writes); any other command is refused without being sent.
    sg_outcome transfer(std::span<const std::uint8_t, 16> block, sim_wire::data_direction direction,
                        std::span<std::uint8_t> data);

private:
    sg_device(sg_kernel& kernel, int fd, std::string node, std::size_t max_transfer);

    sg_kernel& kernel_;
    const int fd_;
    const std::string node_;
    const std::size_t max_transfer_;
    std::mutex mutex_;
};

// Whether a command's bytes 2-5 are the length of its data phase and bytes
// 6-9 its address, so it can be sent in pieces.
bool splittable_command(std::span<const std::uint8_t, 16> block);

}  // namespace corvane::dravis
