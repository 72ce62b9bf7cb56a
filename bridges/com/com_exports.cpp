// The C exports of libCOM.so and libCOM_4106.so; CORVANE_COM_CHIP (0x4101 or
// 0x4106) says which library this build is. Each export finds its slot's
// connection and runs under that connection's lock; a slot without one fails.

#include <climits>
#include <cstring>
#include <mutex>
#include <span>

#include "com/com_device.h"
#include "com_connection.h"

#ifndef CORVANE_COM_CHIP
#error "CORVANE_COM_CHIP names the chip of the library being built"
#endif

namespace {

using corvane::com::com_connection;

// Never destroyed (and the library is linked to stay mapped): the exports are
// called from the destructors of the engine's jobs, which may run at exit
// after this library's static objects were destroyed (a job held by a static
// of the program), and a destroyed map freed its connections a second time.
corvane::com::com_connections& connections() {
    static auto* all = new corvane::com::com_connections(CORVANE_COM_CHIP);
    return *all;
}

// Runs `operation` on the slot's connection; 0 when there is none.
template <typename Operation>
int with_connection(int index, Operation operation) {
    // The lookup comes before the lock because the lock belongs to the connection itself. Calls on
    // one connection therefore wait for each other, while other connections stay free to run.
    auto connection = connections().find(index);
    if (!connection) return 0;
    const std::lock_guard lock(connection->lock());
    return operation(*connection) ? 1 : 0;
}

// Callers rule out a negative length first: the cast would turn -1 into the largest size_t. A null
// pointer with length 0 gives a valid empty span.
std::span<const std::uint8_t> bytes_of(const unsigned char* data, int length) {
    return {data, static_cast<std::size_t>(length)};
}

}  // namespace

extern "C" {

// Bad arguments are refused before the slot is touched, so a call with bit_rate 0 leaves an open
// connection as it was.
int com_device_open(const char* port, int index, int bit_rate) {
    if (port == nullptr || bit_rate <= 0) return 0;
    // The old connection is closed under its own lock, which waits for a call still running on it.
    // It must let go of its port before the new open: uart_link locks the device exclusively, so
    // reopening the same port would otherwise find it busy.
    if (auto old = connections().find(index)) {
        const std::lock_guard lock(old->lock());
        old->close();
    }
    // The new connection takes the slot before its port is opened, and a failed open does not take
    // it out again here.
    auto connection = connections().replace(index);
    const std::lock_guard lock(connection->lock());
    return connection->open(port, static_cast<std::uint32_t>(bit_rate)) ? 1 : 0;
}

int com_device_close(int index) {
    auto connection = connections().find(index);
    if (!connection) return 0;
    // The slot is emptied first, so later calls find nothing and return 0. Only then does this
    // call wait for the lock, letting an operation already running finish before the port closes.
    connections().remove(index);
    const std::lock_guard lock(connection->lock());
    connection->close();
    return 1;
}

int com_device_connect_boot_rom(int index) {
    return with_connection(index, [](com_connection& c) { return c.connect_boot_rom(); });
}

int com_device_connect_startup(int index) {
    return with_connection(index, [](com_connection& c) { return c.connect_startup(); });
}

int com_device_update_boot_ram(int index, const unsigned char* data, int length, unsigned int ram_address) {
    if (data == nullptr || length <= 0) return 0;
    // Capturing by reference is fine because the lambda runs before with_connection returns, while
    // the arguments are still alive.
    return with_connection(index, [&](com_connection& c) { return c.update_boot_ram(bytes_of(data, length), ram_address); });
}

int com_device_run_boot_ram(int index, unsigned int ram_address) {
    return with_connection(index, [&](com_connection& c) { return c.run_boot_ram(ram_address); });
}

int com_device_chip_erase_flash(int index) {
    return with_connection(index, [](com_connection& c) { return c.chip_erase(); });
}

int com_device_write_flash(int index, const unsigned char* data, int length, unsigned int flash_address) {
    if (data == nullptr || length <= 0) return 0;
    return with_connection(index, [&](com_connection& c) { return c.write_flash(bytes_of(data, length), flash_address); });
}

// The caller's buffer must have room for 4 bytes, since the span has that fixed size and no length
// is passed for it. Length 0 is let through; a negative one is refused because -1 would become
// 4294967295 in the cast.
int com_device_get_check_sum(int index, unsigned int flash_address, int length, unsigned char* sum) {
    if (sum == nullptr || length < 0) return 0;
    return with_connection(index, [&](com_connection& c) {
        return c.check_sum(flash_address, static_cast<std::uint32_t>(length), std::span<std::uint8_t, 4>(sum, 4));
    });
}

int com_device_start_drift(int index) {
    return with_connection(index, [](com_connection& c) { return c.start_drift(); });
}

// Here length is the size of the caller's buffer, and it becomes the size of the span the
// connection gets.
int com_device_get_drift_val(int index, unsigned char* result, int length) {
    if (result == nullptr || length <= 0) return 0;
    return with_connection(index, [&](com_connection& c) {
        return c.drift_value(std::span<std::uint8_t>(result, static_cast<std::size_t>(length)));
    });
}

int com_device_reset_baudrate(int index, int bit_rate) {
    if (bit_rate <= 0) return 0;
    return with_connection(index, [&](com_connection& c) { return c.reset_baudrate(static_cast<std::uint32_t>(bit_rate)); });
}

#if CORVANE_COM_CHIP == 0x4101

// The C interface takes kind as an int, but it goes on as one byte. Without the upper bound 256
// would wrap to 0 and ask for another kind; 255 is the last value accepted.
int com_device_get_gyro_offset(int index, int kind, unsigned char* offsets, int length) {
    if (offsets == nullptr || length <= 0 || kind < 0 || kind > UCHAR_MAX) return 0;
    return with_connection(index, [&](com_connection& c) {
        return c.gyro_offset(static_cast<std::uint8_t>(kind),
                             std::span<std::uint8_t>(offsets, static_cast<std::size_t>(length)));
    });
}

#else

// Each value must lie in 0 to 100, both ends included, which also makes the narrowing to one byte
// lossless.
int com_device_set_partition(int index, int first, int second, unsigned char* emmc_flag) {
    if (emmc_flag == nullptr || first < 0 || second < 0 || first > 100 || second > 100) return 0;
    return with_connection(index, [&](com_connection& c) {
        return c.set_partition(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second), *emmc_flag);
    });
}

int com_device_fopen(int index, const char* path) {
    if (path == nullptr) return 0;
    return with_connection(index, [&](com_connection& c) { return c.file_open(path); });
}

// Unlike com_device_write_flash, an empty block is accepted, even with null data. Null data with a
// length above 0 is refused, as the span would point at nothing.
int com_device_fwrite(int index, const unsigned char* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    return with_connection(index, [&](com_connection& c) { return c.file_write(bytes_of(data, length)); });
}

int com_device_fclose(int index) {
    return with_connection(index, [](com_connection& c) { return c.file_close(); });
}

#endif

}  // extern "C"
