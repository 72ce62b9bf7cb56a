#include "gadget/bot_target.h"

#include <algorithm>
#include <cstring>

#include "dravis_wire/frame.h"
#include "usb/usb_device.h"
#include "usb/usb_device_options.h"

namespace corvane::sim {
namespace {

constexpr std::uint32_t cbw_signature = 0x43425355;  // "USBC"
constexpr std::uint32_t csw_signature = 0x53425355;  // "USBS"
constexpr std::uint32_t block_size = 512;
constexpr std::uint8_t vendor_marker = 0xC0;

// SCSI operation codes and sense keys used here.
enum : std::uint8_t {
    test_unit_ready = 0x00,
    request_sense = 0x03,
    inquiry = 0x12,
    mode_sense_6 = 0x1A,
    start_stop_unit = 0x1B,
    prevent_allow_removal = 0x1E,
    read_capacity_10 = 0x25,
    read_10 = 0x28,
    write_10 = 0x2A,
    verify_10 = 0x2F,
    synchronize_cache_10 = 0x35,
    mode_sense_10 = 0x5A,
};
constexpr std::uint8_t illegal_request = 0x05;
constexpr std::uint8_t hardware_error = 0x04;

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

void put_le32(std::uint8_t* to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_be32(std::uint8_t* to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// A text field of an INQUIRY answer, space-padded.
void put_text(std::vector<std::uint8_t>& data, std::size_t at, std::string_view text, std::size_t width) {
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), width, ' ');
    std::copy_n(text.begin(), std::min(text.size(), width), data.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::optional<bot_command> parse_bot_command(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != bot_cbw_size || le32(bytes, 0) != cbw_signature) return std::nullopt;
    bot_command command;
    command.tag = le32(bytes, 4);
    command.length = le32(bytes, 8);
    command.in = (bytes[12] & 0x80) != 0;
    command.lun = bytes[13] & 0x0F;
    command.block_length = bytes[14] & 0x1F;
    if (command.block_length == 0 || command.block_length > 16) return std::nullopt;
    std::copy_n(bytes.begin() + 15, 16, command.block.begin());
    return command;
}

std::array<std::uint8_t, bot_csw_size> bot_status(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
    std::array<std::uint8_t, bot_csw_size> csw{};
    put_le32(csw.data(), csw_signature);
    put_le32(csw.data() + 4, tag);
    put_le32(csw.data() + 8, residue);
    csw[12] = status;
    return csw;
}

bot_target::bot_target(std::shared_ptr<usb_device> device)
    : device_(std::move(device)), blocks_(device_->options().flash_kb * 1024 / block_size) {}

bot_answer bot_target::fail(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    sense_ = {key, asc, ascq};
    return {bot_status_failed, {}};
}

bot_answer bot_target::vendor(const bot_command& command, std::span<const std::uint8_t> out) {
    sim_wire::command_request request;
    request.block = command.block;
    request.length = command.length;
    request.direction = command.length == 0 ? sim_wire::data_direction::none
                        : command.in        ? sim_wire::data_direction::in
                                            : sim_wire::data_direction::out;
    if (!command.in) request.data.assign(out.begin(), out.end());
    usb_reply reply = device_->execute(request);
    leaving_ = leaving_ || reply.unplug;
    if (!reply.ok) return fail(hardware_error, 0x44, 0x00);  // internal target failure
    return {bot_status_passed, std::move(reply.data)};
}

bot_answer bot_target::execute(const bot_command& command, std::span<const std::uint8_t> out) {
    const auto& cdb = command.block;
    if (cdb[0] == vendor_marker) return vendor(command, out);
    if (command.lun != 0) return fail(illegal_request, 0x25, 0x00);  // logical unit not supported
    const auto sense = sense_;
    sense_ = {};  // reported once, by the REQUEST SENSE right after the failure
    switch (cdb[0]) {
        case test_unit_ready:
        case start_stop_unit:
        case prevent_allow_removal:
        case synchronize_cache_10:
        case verify_10:
        case write_10:
            return {};
        case request_sense: {
            std::vector<std::uint8_t> data(18, 0);
            data[0] = 0x70;  // current error, fixed format
            data[2] = sense[0];
            data[7] = 10;
            data[12] = sense[1];
            data[13] = sense[2];
            return {bot_status_passed, std::move(data)};
        }
        case inquiry: {
            if ((cdb[1] & 0x01) != 0) return fail(illegal_request, 0x24, 0x00);  // no vital product data pages
            std::vector<std::uint8_t> data(36, 0);
            data[1] = 0x80;  // removable
            data[2] = 0x02;  // SCSI-2: the disk driver asks READ CAPACITY(10)
            data[3] = 0x02;  // response data format
            data[4] = 31;    // additional length
            put_text(data, 8, sim_inquiry_vendor, 8);
            put_text(data, 16, sim_inquiry_product, 16);
            put_text(data, 32, "1.00", 4);
            return {bot_status_passed, std::move(data)};
        }
        case mode_sense_6:
            return {bot_status_passed, {3, 0, 0, 0}};
        case mode_sense_10:
            return {bot_status_passed, {0, 6, 0, 0, 0, 0, 0, 0}};
        case read_capacity_10: {
            std::vector<std::uint8_t> data(8, 0);
            put_be32(data.data(), blocks_ - 1);
            put_be32(data.data() + 4, block_size);
            return {bot_status_passed, std::move(data)};
        }
        case read_10:
            return {bot_status_passed, std::vector<std::uint8_t>(command.length, 0)};
        default:
            return fail(illegal_request, 0x20, 0x00);  // invalid command operation code
    }
}

}  // namespace corvane::sim
