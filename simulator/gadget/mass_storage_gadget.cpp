/*
 * Presents a simulated device to the kernel as a USB disk. Control requests are answered on the
 * spot by a small handler, while one loop carries the bulk traffic: it reads a wrapper, collects
 * any data from the host, has the bot_target execute the command, then sends data and status in
 * that order. The loop alone uses the target, so the two paths share no state. When the device
 * asks to leave, the loop reports it through on_leave and goes on serving until it is stopped.
 */
#include "gadget/mass_storage_gadget.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "gadget/bot_target.h"
#include "usb/usb_device.h"
#include "usb/usb_device_options.h"

namespace corvane::sim {
namespace {

// Class requests of Bulk-Only Transport.
constexpr std::uint8_t get_max_lun = 0xFE;
constexpr std::uint8_t bulk_only_reset = 0xFF;

// Takes bare hex digits: with a "0x" prefix from_chars would stop after the 0. Text without
// digits, or a number beyond 16 bits, leaves the result at 0.
std::uint16_t hex16(std::string_view text) {
    std::uint16_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Reads exactly `bytes.size()` bytes; false when the endpoint fails first.
bool read_exactly(int fd, std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        // Zero counts as a failure too, since a read that brings nothing would keep this loop
        // going without progress.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Continues after a short write from where it stopped; an empty span succeeds without touching the
// endpoint.
bool write_exactly(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Command, data and status, one command after the other, for as long as the
// gadget lives. A failing endpoint (the host went, the gadget is unbound)
// drops the command under way; the next read waits for the host to return.
void serve_bulk_only(bot_target& target, const ffs_endpoints& files, const std::atomic<bool>& stopping,
                     const std::function<void()>& on_leave) {
    const int in = files.endpoints.at(0);
    const int out = files.endpoints.at(1);
    // Larger than a wrapper, so that an overlong packet shows its real size and is refused instead
    // of being cut to a valid 31 bytes.
    std::vector<std::uint8_t> wrapper(512);
    std::vector<std::uint8_t> data;
    bool left = false;
    while (!stopping) {
        const ssize_t got = ::read(out, wrapper.data(), wrapper.size());
        if (got < 0) {
            // The pause keeps an endpoint that fails at once from spinning the thread; an
            // interrupted read is simply tried again.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto command = parse_bot_command(std::span(wrapper.data(), static_cast<std::size_t>(got)));
        if (!command) continue;  // not a command wrapper: wait for the host's reset
        data.assign(command->in ? 0 : command->length, 0);
        // The target gets the host's data whole, so it is read before execute. With a length of 0
        // this succeeds without reading.
        if (!command->in && !read_exactly(out, data)) continue;
        bot_answer answer = target.execute(*command, data);
        std::uint32_t residue = 0;
        if (command->in && command->length > 0) {
            // If the host asks for 192 bytes and the answer has 4, the residue is 188 and 188
            // zeros follow the data. A longer answer is cut to the length asked for, with residue
            // 0.
            const std::size_t meant = std::min<std::size_t>(answer.data.size(), command->length);
            residue = static_cast<std::uint32_t>(command->length - meant);
            // The whole data phase is sent; what the device had less is padding, told by the residue.
            answer.data.resize(command->length, 0);
            if (!write_exactly(in, answer.data)) continue;
        }
        // Failed commands get a status wrapper as well; the tag is echoed so that the host can
        // match it to its command.
        if (!write_exactly(in, bot_status(command->tag, residue, answer.status))) continue;
        // Checked only after the status is sent, so the host has the last command's answer before
        // on_leave runs. `left` limits that to one call, as later commands may find leaving()
        // still true.
        if (target.leaving() && !left) {
            left = true;
            if (on_leave) on_leave();
        }
    }
}

}  // namespace

// The device must not be null: its options are read at once to choose the product id and serial
// number.
std::unique_ptr<usb_gadget> present_mass_storage(std::shared_ptr<usb_device> device, const std::string& udc,
                                                 const std::filesystem::path& mount_dir,
                                                 std::function<void()> on_leave, std::string& error) {
    const sim_chip chip = device->options().chip;
    gadget_identity identity;
    identity.vendor_id = hex16(sim_usb_vid);
    identity.product_id = hex16(usb_pid_of(chip));
    identity.manufacturer = std::string(sim_inquiry_vendor);
    identity.product = std::string(sim_inquiry_product);
    identity.serial_number = std::string(usb_serial_of(chip));
    // Class 8, subclass 6 and protocol 0x50 stand for mass storage, SCSI commands and Bulk-Only
    // Transport, by which the host picks its driver.
    const std::vector<ffs_interface> interfaces{{0x08, 0x06, 0x50, "Mass storage"}};
    ffs_function function;
    function.descriptors = ffs_descriptors(interfaces);
    function.strings = ffs_strings(interfaces);
    function.endpoint_count = 2;
    function.control = [](const std::uint8_t* setup,
                          const std::vector<std::uint8_t>&) -> std::optional<std::vector<std::uint8_t>> {
        // The answer is the highest unit number, not a count, so 0 means one unit.
        if (setup[1] == get_max_lun && setup[0] == 0xA1) return std::vector<std::uint8_t>{0};
        if (setup[1] == bulk_only_reset && setup[0] == 0x21) return std::vector<std::uint8_t>{};
        return std::nullopt;
    };
    // The loop's copy of this pointer keeps the target, and through it the device, alive after
    // this function returns.
    auto target = std::make_shared<bot_target>(device);
    function.loops.push_back([target, on_leave](const ffs_endpoints& files, const std::atomic<bool>& stopping) {
        serve_bulk_only(*target, files, stopping, on_leave);
    });
    return usb_gadget::start(device->volume(), identity, std::move(function), udc, mount_dir, error);
}

}  // namespace corvane::sim
