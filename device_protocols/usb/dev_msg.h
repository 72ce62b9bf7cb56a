#pragma once
// DevMsg: the record of one attached USB device, exchanged with the
// mass-storage bridge library (a C ABI: the layout below is fixed, 1844 bytes,
// texts in NUL-terminated UTF-16 units).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct DevMsg {
    char16_t pid[260];        // product id text
    char16_t vid[260];        // vendor id text
    std::int32_t connect;     // not read by the engine
    char16_t path[260];       // device path
    char16_t volume[10];      // volume name, the key of a device
    std::uint8_t serial[260]; // USB serial number, 8-bit, NUL-terminated
};

static_assert(sizeof(DevMsg) == 1844);
static_assert(offsetof(DevMsg, vid) == 520);
static_assert(offsetof(DevMsg, connect) == 1040);
static_assert(offsetof(DevMsg, path) == 1044);
static_assert(offsetof(DevMsg, volume) == 1564);
static_assert(offsetof(DevMsg, serial) == 1584);

// The C exports of the mass-storage bridge library (DRAVIS, built from
// bridges/dravis/dravis.cpp, which checks its exports against these types),
// as the engine binds them. Results are C ints: 1 = success, 0 = failure,
// except for the counts and the CRC where stated.
//
// Threads: every export may be called from any thread at any time, also
// before mass_storage_init (then the device calls fail and the counts are 0)
// and while the process exits (the bridge is never unloaded and its state
// never destroyed).
// Commands to different devices run in parallel; commands to one device run
// one at a time, in the order they take the device's lock.

// mass_storage_init(vendor, product): starts the bridge for the devices whose
// USB vendor and product names are `vendor` and `product` (NUL-terminated
// 8-bit texts; null counts as ""). With the environment variable CORVANE_SIM
// naming a folder it reaches the corvane-sim running there, else real devices
// (sysfs and SCSI generic). Blocks until the devices attached now are queued
// as arrivals (for the simulator 3 s at most).
// Returns: 1. Only the first call does anything: later calls return 1 and
// ignore their names and CORVANE_SIM.
// Changes: starts the bridge's watching thread, which lives until the process
// ends.
using mass_storage_init_fn = int (*)(const char* vendor, const char* product);

// mass_storage_set_working_mode(mode): names the caller's way of working
// ("engineer"), a NUL-terminated UTF-16 text. Both back ends serve every mode
// alike. Returns: 1 for a non-null `mode`, 0 for null. Changes: nothing.
using mass_storage_set_working_mode_fn = int (*)(const char16_t* mode);

// mass_storage_size(kind): the number of pending events of `kind`
// (mass_storage_arrival or mass_storage_removal, below) not yet taken with
// mass_storage_get; 0 for another kind or before mass_storage_init.
// Changes: nothing.
using mass_storage_size_fn = int (*)(int kind);

// mass_storage_get(kind, msg): takes the oldest pending event of `kind`.
// Needs: `msg` pointing at a writable DevMsg. Returns: 1 with the whole of
// *msg overwritten; 0 (msg untouched) when none is pending, for another kind,
// a null `msg`, or before mass_storage_init. An arrival fills `pid`, `vid`,
// `path`, `volume` and `serial`; a removal only `volume` (the other texts
// empty); `connect` is 1 in both.
// Changes: the event is dropped, so each arrival and removal is handed out
// once, to one caller. A device is reported as arriving once until it is
// reported as removed.
using mass_storage_get_fn = int (*)(int kind, DevMsg* msg);

// mass_storage_device_read / mass_storage_device_write(msg, cmd_len, cmd,
// data_len, data): sends the command block `cmd` of `cmd_len` bytes (1 to 16;
// shorter blocks are padded with zeros to 16) to the device whose `volume`
// is msg->volume (the record's other fields are not read), with a data phase
// of `data_len` bytes: read fills `data`, write sends it.
// Needs: `msg` and `cmd` non-null, `data_len` >= 0, `data` non-null unless
// `data_len` is 0 (no data phase). Write takes a mutable pointer only to
// share the type with read; it never changes the data. The caller keeps
// every buffer; they are used only during the call.
// Returns: 1 when the device carried out the command (and, for read, sent
// exactly `data_len` bytes); 0 for bad arguments, a volume that is not
// attached, a device that refused or failed the command, or a time-out
// (real devices: 5 s for short commands up to 120 s for a chip erase; the
// simulator is waited for without a limit). A real device's data phase
// larger than it takes at once is split into reads or writes over
// consecutive addresses; any other command that large fails unsent. After a
// failed read `data` may hold part of an answer.
// Changes: whatever the command does on the device.
using mass_storage_device_io_fn = int (*)(const DevMsg* msg, int cmd_len, const unsigned char* cmd,
                                          int data_len, unsigned char* data);

// mass_storage_calc_data_crc16(data, len): the CRC-16/CCITT-FALSE (polynomial
// 0x1021, initial value 0xFFFF, no reflection, no final XOR) of `len` bytes
// at `data`, the CRC the devices answer to command 0x82 over the same bytes
// in flash. Needs: `len` >= 0, `data` non-null unless `len` is 0.
// Returns: the CRC, 0 to 65535 (0xFFFF for no bytes); 0 for bad arguments,
// which is also a valid CRC. Pure: needs no mass_storage_init.
using mass_storage_calc_data_crc16_fn = int (*)(const unsigned char* data, int len);

// Event kinds of mass_storage_size / mass_storage_get.
inline constexpr int mass_storage_removal = 0;
inline constexpr int mass_storage_arrival = 1;

// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Stores `text` NUL-terminated in `field`; a text that does not fit is cut at
// a character boundary. The rest of the field is zeroed.
void set_dev_msg_text(std::span<char16_t> field, std::string_view text);
// The text up to the first NUL, never reading past the field.
std::string dev_msg_text(std::span<const char16_t> field);

void set_dev_msg_serial(DevMsg& msg, std::string_view serial);
std::string dev_msg_serial(const DevMsg& msg);

// The record a caller sends with a command: the four texts of the device's
// arrival, `serial` and `connect` zero.
DevMsg make_dev_msg(std::string_view pid, std::string_view vid, std::string_view path,
                    std::string_view volume);

}  // namespace corvane
