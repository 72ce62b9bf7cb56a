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

// The C exports of the bridge library, as the engine calls them. Results are
// C ints; for most calls 0 means failure.
using mass_storage_init_fn = int (*)(const char* vendor, const char* product);
using mass_storage_set_working_mode_fn = int (*)(const char16_t* mode);
using mass_storage_size_fn = int (*)(int kind);
using mass_storage_get_fn = int (*)(int kind, DevMsg* msg);
using mass_storage_device_io_fn = int (*)(const DevMsg* msg, int cmd_len, const unsigned char* cmd,
                                          int data_len, unsigned char* data);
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
