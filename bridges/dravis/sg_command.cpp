/*
 * Builds an SG_IO request, sends it with signals blocked and turns the answer into an sg_outcome.
 * sg_send() calls send_once(), which gets its request from build_sg_request() and hands the header
 * the driver filled in to interpret_sg_answer(); when the call itself fails, only the errno,
 * length and time-out are kept. kind() and describe() go through the possible causes in the same
 * order, and ok() is true exactly when kind() is empty, so a change to one of the three has to be
 * carried into the others. No state is kept from one command to the next.
 */
#include "sg_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "usb_commands.h"

namespace corvane::dravis {
namespace {

constexpr std::uint8_t status_good = 0x00;
constexpr std::uint8_t status_check_condition = 0x02;
constexpr std::uint8_t status_condition_met = 0x04;
constexpr std::uint16_t host_ok = 0x00;
constexpr std::uint16_t host_time_out = 0x03;  // DID_TIME_OUT
constexpr std::uint16_t driver_sense = 0x08;    // "sense data follows", no error
constexpr std::uint16_t driver_time_out = 0x06;
constexpr std::uint8_t sense_no_sense = 0x0;
constexpr std::uint8_t sense_recovered_error = 0x1;
constexpr std::uint8_t sense_unit_attention = 0x6;

constexpr unsigned seconds = 1000;
// Identification, status, RF polls, RAM start, reset: the device answers at once.
constexpr unsigned quick_timeout_ms = 5 * seconds;
// A CRC over up to a few megabytes of flash.
constexpr unsigned crc_timeout_ms = 10 * seconds;
// A 64 KB erase or the move of one block of data, with room for slow flash.
constexpr unsigned block_timeout_ms = 30 * seconds;
// Data phases beyond a block: full-speed USB moves about a megabyte a second.
constexpr unsigned per_megabyte_ms = 10 * seconds;
// A whole-chip erase of a 4 MB NOR flash.
constexpr unsigned chip_erase_timeout_ms = 120 * seconds;

// The mask keeps the index inside the table, but it would also give the placeholder 0xFF the name
// COMPLETED, so describe() sorts out values above 0x0F first.
const char* sense_key_name(std::uint8_t key) {
    static constexpr std::array<const char*, 16> names{
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "RESERVED",       "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    return names[key & 0x0F];
}

// Expects the status already masked with 0x7E. GOOD, CONDITION MET and CHECK CONDITION have no
// case because describe() deals with them before it calls this.
const char* status_name(std::uint8_t status) {
    switch (status) {
        case 0x08: return "BUSY";
        case 0x18: return "RESERVATION CONFLICT";
        case 0x28: return "TASK SET FULL";
        case 0x30: return "ACA ACTIVE";
        case 0x40: return "TASK ABORTED";
        default: return "unexpected";
    }
}

// The digits are a minimum width filled with zeros: hex(5, 2) gives "05", while a larger value is
// written in full.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Sense key, ASC and ASCQ of fixed (0x70/0x71) or descriptor (0x72/0x73)
// format sense data.
void read_sense(const std::uint8_t* sense, std::size_t length, sg_outcome& outcome) {
    // Returns with the outcome untouched, so the sense_missing set by interpret_sg_answer() stays
    // in place.
    if (sense == nullptr || length == 0) return;
    // The top bit is a flag and not part of the format: 0xF0 is read as 0x70.
    const std::uint8_t response_code = sense[0] & 0x7F;
    if ((response_code == 0x72 || response_code == 0x73) && length >= 4) {
        outcome.sense_key = sense[1] & 0x0F;
        outcome.asc = sense[2];
        outcome.ascq = sense[3];
    } else if ((response_code == 0x70 || response_code == 0x71) && length >= 3) {
        // The upper bits of this byte are flags of their own, so only the low four form the key.
        outcome.sense_key = sense[2] & 0x0F;
        // Fixed format data may end early. With 8 bytes, say, the key is still usable and both
        // codes are taken as 0.
        outcome.asc = length > 12 ? sense[12] : 0;
        outcome.ascq = length > 13 ? sense[13] : 0;
    } else {
        // A format we cannot read tells nothing good about the command.
        outcome.sense_key = 0xFF;
    }
}

bool timed_out(const sg_outcome& o) {
    // The driver code sits in the low four bits, so 0x16 counts as a time-out just as 0x06 does.
    return o.host_status == host_time_out || (o.driver_status & 0x0F) == driver_time_out;
}

bool device_did_it(const sg_outcome& o) {
    // Drops bits 0 and 7, which are not part of the status code.
    const std::uint8_t status = o.status & 0x7E;
    if (status == status_good || status == status_condition_met) return true;
    return status == status_check_condition &&
           (o.sense_key == sense_no_sense || o.sense_key == sense_recovered_error);
}

// Without sense data a CHECK CONDITION says nothing of what happened.
constexpr std::uint8_t sense_missing = 0xFE;

}  // namespace

sg_kernel& system_sg_kernel() {
    class system_kernel final : public sg_kernel {
    public:
        int open(const char* path, int flags) override {
            const int fd = ::open(path, flags);
            // Folding errno into the result at once means that later calls, or a signal handler,
            // cannot change the reason.
            return fd >= 0 ? fd : -errno;
        }
        int sg_io(int fd, sg_io_hdr& request) override {
            return ::ioctl(fd, SG_IO, &request) == 0 ? 0 : -errno;
        }
    };
    // Created on first use, which the language makes safe between threads, and kept until the
    // program ends, so callers may hold the reference.
    static system_kernel kernel;
    return kernel;
}

unsigned sg_timeout_ms(std::span<const std::uint8_t> block, std::size_t data_length) {
    // The opcode is the second byte, so a shorter block has none to look up.
    if (block.size() < 2) return quick_timeout_ms;
    // Rounds up to whole megabytes past the first 64 KB. 0x10000 bytes give 0 and so 30 s; 0x10001
    // give (1 + 0xFFFFF) >> 20 = 1 and so 40 s; 0x110001 give 2 and so 50 s.
    const auto megabytes_beyond_block = data_length > 0x10000 ? (data_length - 0x10000 + 0xFFFFF) >> 20 : 0;
    const auto data_timeout = block_timeout_ms + static_cast<unsigned>(megabytes_beyond_block) * per_megabyte_ms;
    // Without a default label, a compiler that checks switches can point out an enumerator that
    // has no case here.
    switch (static_cast<usb_opcode>(block[1])) {
        case usb_opcode::read_id:
        case usb_opcode::chip_ver:
        case usb_opcode::run_ram:
        case usb_opcode::read_rf_check:
        case usb_opcode::start_rf_check:
        case usb_opcode::reset:
            return quick_timeout_ms;
        case usb_opcode::init_or_write_byte:
            // This opcode is used with and without a data phase, so the length decides: nothing to
            // move gets the 5 s of a quick command.
            return data_length == 0 ? quick_timeout_ms : data_timeout;
        case usb_opcode::crc:
            return crc_timeout_ms;
        case usb_opcode::erase_4K:
        case usb_opcode::erase_32K:
        case usb_opcode::erase_64K:
        case usb_opcode::erase_4K_2:
        case usb_opcode::erase_64K_2:
            return block_timeout_ms;
        case usb_opcode::erase_chip:
            return chip_erase_timeout_ms;
        case usb_opcode::write_page:
        case usb_opcode::write_page_2:
        case usb_opcode::write_ram:
        case usb_opcode::read:
        case usb_opcode::fast_read:
            return data_timeout;
    }
    return data_timeout;  // an opcode we do not know: as for a block of data
}

// The request only points at the block, data and sense buffers. They must stay in place until the
// answer has been interpreted, because the sense bytes are read back through sbp.
sg_io_hdr build_sg_request(std::span<const std::uint8_t> block, sim_wire::data_direction direction,
                           std::span<std::uint8_t> data, std::span<std::uint8_t, sg_sense_size> sense) {
    // The fields not set below have to be zero; a zero iovec_count, for one, makes dxferp a plain
    // buffer and not a scatter list.
    sg_io_hdr request{};
    request.interface_id = 'S';
    switch (direction) {
        case sim_wire::data_direction::in: request.dxfer_direction = SG_DXFER_FROM_DEV; break;
        case sim_wire::data_direction::out: request.dxfer_direction = SG_DXFER_TO_DEV; break;
        case sim_wire::data_direction::none: request.dxfer_direction = SG_DXFER_NONE; break;
    }
    const bool has_data = direction != sim_wire::data_direction::none;
    // The field is one byte wide, so a block must not exceed 255 bytes.
    request.cmd_len = static_cast<unsigned char>(block.size());
    // The driver only reads the command block.
    request.cmdp = const_cast<unsigned char*>(block.data());
    // Without a data phase the buffer is ignored even if the caller passed one, and the time-out
    // below is worked out from zero bytes as well.
    request.dxfer_len = has_data ? static_cast<unsigned>(data.size()) : 0;
    request.dxferp = has_data ? data.data() : nullptr;
    request.mx_sb_len = static_cast<unsigned char>(sense.size());
    request.sbp = sense.data();
    request.timeout = sg_timeout_ms(block, has_data ? data.size() : 0);
    return request;
}

bool sg_outcome::ok() const {
    // Driver code 8 only announces sense data, so it passes here and device_did_it() judges by the
    // sense key.
    return error == 0 && host_status == host_ok && ((driver_status & 0x0F) == 0 || (driver_status & 0x0F) == driver_sense) &&
           device_did_it(*this) && resid == 0;
}

bool sg_outcome::unit_attention() const {
    return error == 0 && host_status == host_ok && (status & 0x7E) == status_check_condition &&
           sense_key == sense_unit_attention;
}

// Serves as the key under which real_backend logs a failure once, so it leaves out details such as
// the residue and ASC/ASCQ. Status 2 with sense key 5 gives "status 2 5" whatever the additional
// codes are.
std::string sg_outcome::kind() const {
    if (error != 0) return "errno " + std::to_string(error);
    // Has to come before the host test, since a host time-out is also a non-zero host status and
    // would otherwise become "host 3".
    if (timed_out(*this)) return "time-out";
    if (host_status != host_ok) return "host " + std::to_string(host_status);
    if ((driver_status & 0x0F) != 0 && (driver_status & 0x0F) != driver_sense) {
        return "driver " + std::to_string(driver_status);
    }
    if (!device_did_it(*this)) return "status " + std::to_string(status) + " " + std::to_string(sense_key);
    if (resid != 0) return "short";
    return "";
}

std::string sg_outcome::describe() const {
    if (error != 0) {
        switch (error) {
            case EINTR:
                return "interrupted by a signal; the command may still run on the device and is not sent again";
            case EPERM:
                return "the kernel refused the vendor command (it needs a SCSI generic node opened for "
                       "reading and writing)";
            case ENODEV:
            case ENXIO:
                return "the device is gone";
            case EINVAL:
                return "the kernel refused the request (a data phase of " + std::to_string(length) +
                       " bytes may be more than the device takes at once)";
            case EMSGSIZE:
                return "a data phase of " + std::to_string(length) +
                       " bytes is more than the device takes at once, and this command cannot be sent in pieces";
            case EDOM:
            case EBUSY:
                return "the device is busy with other commands";
            default:
                return std::strerror(error);
        }
    }
    if (timed_out(*this)) return "no answer within " + std::to_string(timeout_ms / 1000) + " s";
    if (host_status != host_ok) return "USB host adapter error 0x" + hex(host_status, 2);
    if ((driver_status & 0x0F) != 0 && (driver_status & 0x0F) != driver_sense) {
        return "driver error 0x" + hex(driver_status, 2);
    }
    if (!device_did_it(*this)) {
        if ((status & 0x7E) != status_check_condition) {
            return "SCSI status 0x" + hex(status, 2) + " (" + status_name(status & 0x7E) + ")";
        }
        // The placeholder 0xFE is also above 0x0F, so it must be tested before the unknown format;
        // only real keys get as far as the name table.
        if (sense_key == sense_missing) return "CHECK CONDITION without sense data";
        if (sense_key > 0x0F) return "CHECK CONDITION with sense data of an unknown format";
        return std::string("CHECK CONDITION, sense key ") + hex(sense_key, 1) + " (" + sense_key_name(sense_key) +
               "), ASC/ASCQ " + hex(asc, 2) + "/" + hex(ascq, 2);
    }
    if (resid != 0) {
        return "short transfer: " + std::to_string(resid) + " of " + std::to_string(length) +
               " bytes not transferred";
    }
    return "done";
}

sg_outcome interpret_sg_answer(const sg_io_hdr& answered) {
    sg_outcome outcome;
    outcome.status = answered.status;
    outcome.host_status = answered.host_status;
    outcome.driver_status = answered.driver_status;
    outcome.resid = answered.resid;
    outcome.length = answered.dxfer_len;
    outcome.timeout_ms = answered.timeout;
    if ((answered.status & 0x7E) == status_check_condition) {
        // Limited to the size of the buffer, so that a larger reported length cannot lead to a
        // read past its end.
        const std::size_t sense_length = std::min<std::size_t>(answered.sb_len_wr, answered.mx_sb_len);
        // Set before the sense data is read: the default key 0 is NO SENSE, which would make a
        // CHECK CONDITION without any sense bytes count as success.
        outcome.sense_key = sense_missing;
        read_sense(answered.sbp, sense_length, outcome);
    }
    return outcome;
}

namespace {

sg_outcome send_once(sg_kernel& kernel, int fd, std::span<const std::uint8_t> block,
                     sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    // A new zeroed buffer for each attempt, so a second try cannot pick up sense bytes left by the
    // first.
    std::array<std::uint8_t, sg_sense_size> sense{};
    sg_io_hdr request = build_sg_request(block, direction, data, sense);

    // Every signal a handler could take; faults stay deliverable.
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    // If one of these were raised by a fault while blocked, the behaviour would be undefined and
    // its handler would not run.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int result = kernel.sg_io(fd, request);
    // Restores the caller's own mask, so signals it had blocked stay blocked. Others that came in
    // meanwhile are delivered now, when the result has already been taken.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (result != 0) {
        sg_outcome failed;
        // The result is a negative errno, so -EINTR becomes EINTR. Length and time-out come from
        // the request because describe() needs them for its messages.
        failed.error = -result;
        failed.length = request.dxfer_len;
        failed.timeout_ms = request.timeout;
        return failed;
    }
    return interpret_sg_answer(request);
}

}  // namespace

sg_outcome sg_send(sg_kernel& kernel, int fd, std::span<const std::uint8_t> block,
                   sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    const sg_outcome first = send_once(kernel, fd, block, direction, data);
    // At most two sends: the second answer is returned as it is, even if it is UNIT ATTENTION
    // again, so a device that keeps reporting it cannot hold the caller in a loop.
    return first.unit_attention() ? send_once(kernel, fd, block, direction, data) : first;
}

}  // namespace corvane::dravis
