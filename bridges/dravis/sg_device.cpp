/*
 * Opens and locks a SCSI generic node, then sends commands through it one at a time. open makes
 * the descriptor, checks and locks it, and only then hands it to an sg_device, which closes it
 * when destroyed; on each failure path after opening, the descriptor is closed right there.
 * transfer gives a command that fits straight to sg_send. A larger one is sent in pieces, each
 * with its own length and address written into a copy of the command block.
 */
#include "sg_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "usb_commands.h"

namespace corvane::dravis {
namespace {

// Needs at least 4 bytes. Each byte is widened to unsigned before the shift, since a plain byte
// becomes a signed int and a top byte of 0x80 or more would be shifted into its sign bit.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_le32(std::span<std::uint8_t> bytes, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::size_t length_offset = 2;
constexpr std::size_t address_offset = 6;

}  // namespace

std::string sg_open_result::describe(const std::string& node) const {
    // Tested before the errno because a lock held elsewhere sets both fields, and its EWOULDBLOCK
    // has no case of its own below.
    if (busy) return node + " is in use by another program (it holds the device's lock)";
    switch (error) {
        case EACCES:
        case EPERM:
            return "no permission to open " + node +
                   " for reading and writing: install the udev rule 60-corvane.rules (see "
                   "packaging/linux/README.md), then plug the device in again";
        case ENOENT:
            return node + " does not exist (udev has not made it yet)";
        case EBUSY:
            return node + " is opened exclusively by another program";
        case ESTALE:
            return node + " now belongs to another device";
        default:
            return "cannot open " + node + ": " + std::strerror(error);
    }
}

sg_open_result sg_device::open(sg_kernel& kernel, const std::string& node, std::size_t max_transfer,
                               dev_t node_number) {
    sg_open_result result;
    const int fd = kernel.open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The kernel interface returns a negated errno, unlike the direct system calls below,
        // which set errno.
        result.error = -fd;
        return result;
    }
    struct stat opened {};
    // Checks the open descriptor rather than the name, so the answer holds even if the name is
    // reused meanwhile. A node_number of 0 skips the check. It comes before the lock, so another
    // device's node is not locked.
    if (node_number != 0 && (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != node_number)) {
        result.error = ESTALE;
        ::close(fd);
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Both fields are taken from errno before close can change it.
        result.error = errno;
        result.busy = errno == EWOULDBLOCK;
        ::close(fd);
        return result;
    }
    result.device.reset(new sg_device(kernel, fd, node, max_transfer));
    return result;
}

sg_device::sg_device(sg_kernel& kernel, int fd, std::string node, std::size_t max_transfer)
    : kernel_(kernel), fd_(fd), node_(std::move(node)), max_transfer_(max_transfer) {}

sg_device::~sg_device() { ::close(fd_); }  // also drops the lock

// Goes by the opcode in byte 1 alone, so transfer also compares the length field with the real
// data size before it splits. Commands without data never get this far.
bool splittable_command(std::span<const std::uint8_t, 16> block) {
    switch (static_cast<usb_opcode>(block[1])) {
        case usb_opcode::read:
        case usb_opcode::fast_read:
        case usb_opcode::write_page:
        case usb_opcode::write_page_2:
        case usb_opcode::write_ram:
        case usb_opcode::init_or_write_byte:  // with a data phase: set_write_byte
            return true;
        default:
            return false;
    }
}

sg_outcome sg_device::transfer(std::span<const std::uint8_t, 16> block, sim_wire::data_direction direction,
                               std::span<std::uint8_t> data) {
    // Held until the last piece is done, so commands from other threads cannot land between the
    // pieces of a split one.
    const std::lock_guard lock(mutex_);
    const bool has_data = direction != sim_wire::data_direction::none && !data.empty();
    if (!has_data || max_transfer_ == 0 || data.size() <= max_transfer_) {
        return sg_send(kernel_, fd_, block, direction, data);
    }
    // Split only what says exactly what it moves where.
    if (!splittable_command(block) || read_le32(block.subspan<length_offset, 4>()) != data.size()) {
        sg_outcome refused;
        // Reports the refusal as an error of its own, with the size that was asked for; nothing
        // has been sent at this point.
        refused.error = EMSGSIZE;
        refused.length = data.size();
        return refused;
    }
    std::array<std::uint8_t, 16> piece_block;
    std::copy(block.begin(), block.end(), piece_block.begin());
    const std::uint32_t address = read_le32(block.subspan<address_offset, 4>());
    sg_outcome outcome;
    // With a limit of 0x1E000, a read of 0x28000 bytes at 0x30000 becomes 0x1E000 bytes at 0x30000
    // and 0xA000 bytes at 0x4E000. The first failure ends the loop and its outcome is returned,
    // but earlier pieces have already taken effect.
    for (std::size_t done = 0; done < data.size(); done += max_transfer_) {
        const std::size_t piece = std::min(max_transfer_, data.size() - done);
        write_le32(std::span(piece_block).subspan<length_offset, 4>(), static_cast<std::uint32_t>(piece));
        write_le32(std::span(piece_block).subspan<address_offset, 4>(), address + static_cast<std::uint32_t>(done));
        outcome = sg_send(kernel_, fd_, piece_block, direction, data.subspan(done, piece));
        if (!outcome.ok()) break;
    }
    return outcome;
}

}  // namespace corvane::dravis
