#pragma once
// The device side of USB mass storage Bulk-Only Transport for a simulated
// USB device: the 31-byte command block wrapper and the 13-byte status
// wrapper, the SCSI commands the kernel's storage drivers send to any disk
// (INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY, MODE SENSE, ...),
// and the vendor command blocks, handed to the device model.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::sim {

class usb_device;

inline constexpr std::size_t bot_cbw_size = 31;
inline constexpr std::size_t bot_csw_size = 13;

// A command block wrapper as the host sent it.
struct bot_command {
    std::uint32_t tag = 0;
    std::uint32_t length = 0;  // bytes of the data phase
    bool in = false;           // data phase from the device to the host
    std::uint8_t lun = 0;
    std::array<std::uint8_t, 16> block{};
    std::uint8_t block_length = 0;
};

// Nothing for anything but a valid 31-byte wrapper (signature "USBC",
// command block length 1 to 16).
std::optional<bot_command> parse_bot_command(std::span<const std::uint8_t> bytes);

inline constexpr std::uint8_t bot_status_passed = 0;
inline constexpr std::uint8_t bot_status_failed = 1;

// The status wrapper (signature "USBS") answering the command `tag`.
std::array<std::uint8_t, bot_csw_size> bot_status(std::uint32_t tag, std::uint32_t residue, std::uint8_t status);

// What the device answers one command.
struct bot_answer {
    std::uint8_t status = bot_status_passed;
    std::vector<std::uint8_t> data;  // `in` data; at most the data phase is sent, the rest is residue
};

// One logical unit, backed by one simulated device. The disk it shows holds
// zeros and keeps nothing written to it; the device's own flash is reached
// only through the vendor command blocks (first byte 0xC0).
class bot_target {
public:
    explicit bot_target(std::shared_ptr<usb_device> device);

    // `out` is the data phase the host sent (`out` commands only).
    bot_answer execute(const bot_command& command, std::span<const std::uint8_t> out);
    // The device asked to leave after its last command (the simulator's
    // unplug-after fault).
    bool leaving() const { return leaving_; }

private:
    bot_answer fail(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
    bot_answer vendor(const bot_command& command, std::span<const std::uint8_t> out);

    std::shared_ptr<usb_device> device_;
    std::uint32_t blocks_ = 0;
    std::array<std::uint8_t, 3> sense_{};  // key, ASC, ASCQ of the last failed command
    bool leaving_ = false;
};

}  // namespace corvane::sim
