/* The exports of the UART libraries libCOM.so (tz4101) and libCOM_4106.so
 * (tz4106): the boot ROM handshake, RAM loader download and start, bit-rate
 * switch, flash erase, writes and checksum, RF check, gyroscope offsets
 * (COM) and the file store calls (COM_4106), over our UART boot protocol
 * (docs/uart-boot-protocol.md, which also gives each command's time-outs).
 *
 * Results: every export returns 1 on success and 0 on failure; there are no
 * other codes and no error text. A call fails at once, sending nothing, when
 * the slot has no connection (never opened, or closed), when a pointer it
 * needs is null or a length is out of range; a call on a connection whose
 * port failed to open or has gone (the device vanished) fails too.
 * Output buffers are written only on success.
 *
 * Slots: `index` is any int the caller picks for one device. Each slot has at
 * most one connection, made by com_device_open and dropped by
 * com_device_close. The library keeps its connections until the process
 * ends (it stays mapped once loaded), so these calls are safe from static
 * destructors at exit.
 *
 * Threads: any thread may call any export. Each call holds its slot's lock
 * for its whole run, so calls for different slots run in parallel and calls
 * for one slot run one at a time, in the order the lock is taken; a
 * connection's calls are meant to come from one job in order (a flash write
 * is confirmed by the call after it). Calls block for as long as the device
 * needs: a handshake up to about a second, a whole-chip erase up to 60 s.
 *
 * On Linux `com_device_open` takes the burn port's device path
 * ("/dev/ttyUSB3") where the chip maker's library takes a COM number. */
#ifndef CORVANE_COM_DEVICE_H
#define CORVANE_COM_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define COM_DEVICE_EXPORT __attribute__((visibility("default")))

/* Opens the slot's connection on the serial port `port` (a NUL-terminated
 * device path) at `bit_rate` bit/s, 8N1, raw.
 * Needs: `port` non-null, `bit_rate` > 0 (else 0 and nothing changes).
 * Returns: 1 when the port is open, locked for us (flock, exclusive) and set
 * to the rate; 0 when it does not exist, is busy (another holder of the
 * lock) or is no serial port.
 * Changes: a connection the slot had is closed first (after its running call
 * ends), whatever the outcome; after a failed open the slot keeps a closed
 * connection on which every call fails but com_device_close (and a
 * zero-length com_device_fwrite). Input waiting on the port is dropped. */
COM_DEVICE_EXPORT int com_device_open(const char* port, int index, int bit_rate);

/* Closes the slot's connection and forgets it; waits for a call running on
 * it to end first. Returns: 1 when the slot had a connection (also one whose
 * open failed), 0 when it had none. A write still in flight is dropped
 * unconfirmed. */
COM_DEVICE_EXPORT int com_device_close(int index);

/* Handshake with the boot ROM: a `hello` every 100 ms, at most 10.
 * Returns: 1 once a boot ROM answers in ROM mode with the chip id of this
 * library (0x4101 for COM, 0x4106 for COM_4106); 0 when none does (a silent
 * slot takes about one second), or the answer is from another mode or chip. */
COM_DEVICE_EXPORT int com_device_connect_boot_rom(int index);

/* As com_device_connect_boot_rom for the started RAM loader: at most 5
 * `hello`s, success only for an answer in loader mode from this library's
 * chip. */
COM_DEVICE_EXPORT int com_device_connect_startup(int index);

/* Writes `length` bytes at `data` into the device's RAM from `ram_address`,
 * in pieces of at most 4096 bytes, each confirmed before the next.
 * Needs: `data` non-null, `length` > 0. Returns: 1 when every piece was
 * accepted, 0 at the first piece that was not (the pieces before it stay
 * written). The caller keeps `data`; it is read only during the call. */
COM_DEVICE_EXPORT int com_device_update_boot_ram(int index, const unsigned char* data, int length,
                                                 unsigned int ram_address);

/* Starts the code at `ram_address` (the RAM loader). Needs: the boot ROM
 * talking (the loader refuses it). Returns: 1 when the device accepted the
 * command; it answers before the loader takes over, so only
 * com_device_connect_startup tells that the loader runs. */
COM_DEVICE_EXPORT int com_device_run_boot_ram(int index, unsigned int ram_address);

/* Erases the whole flash: `chip_erase`, then `flash_status` every 20 ms.
 * Needs: the loader running. Returns: 1 once the device reports the erase
 * done; 0 when it refuses, stops answering, or is still busy after 60 s
 * (the call blocks that long at most). */
COM_DEVICE_EXPORT int com_device_chip_erase_flash(int index);

/* Sends `length` bytes at `data` to flash from `flash_address`, in pieces of
 * at most 4096 bytes (piece k at flash_address + 4096 k).
 * Needs: `data` non-null, `length` > 0; the area erased; the loader running.
 * Returns: 1 when every piece went out and each piece before the last was
 * confirmed (including the last piece of the previous call). 1 does NOT
 * say the last piece is in flash: it stays in flight and is confirmed by the
 * slot's next call, which fails when that piece failed; a burn therefore ends
 * with com_device_get_check_sum. 0 when a piece was refused or lost.
 * Changes: the device's flash. `data` is read only during the call. */
COM_DEVICE_EXPORT int com_device_write_flash(int index, const unsigned char* data, int length,
                                             unsigned int flash_address);

/* Asks for the byte sum of the flash range [flash_address, flash_address +
 * length), waiting for a write in flight to program first.
 * Needs: `sum` pointing at 4 writable bytes, `length` >= 0 (0 is a valid,
 * empty range). Returns: 1 with `sum` holding the sum of the bytes, 32 bits,
 * wrapping, little-endian (the engine reads it as a signed 32-bit number);
 * 0 when the device refused, did not answer within 100 ms + 100 ms per MB of
 * range per attempt, or the write in flight before it failed (a sum never
 * vouches for an unconfirmed piece). `sum` is untouched on failure. */
COM_DEVICE_EXPORT int com_device_get_check_sum(int index, unsigned int flash_address, int length,
                                               unsigned char* sum);

/* Starts the RF check (frequency-drift calibration) on the device.
 * Returns: 1 when it started. Its result is polled with
 * com_device_get_drift_val. */
COM_DEVICE_EXPORT int com_device_start_drift(int index);

/* Reads the RF check's result into `result`.
 * Needs: `result` non-null with `length` (> 0) writable bytes; the device's
 * answer must be exactly `length` bytes (14 for our loaders), else 0.
 * Returns: 1 with the 14-byte RF result in `result` (its status word is
 * 0x7FFF while the check is still running: poll again); 0 on failure, with
 * `result` untouched. */
COM_DEVICE_EXPORT int com_device_get_drift_val(int index, unsigned char* result, int length);

/* Switches the line to `bit_rate`: `set_baud` (answered at the old rate), then
 * the host port switches and sends up to 3 `hello`s at the new rate.
 * Needs: `bit_rate` > 0 (the device takes 1200 to 4 000 000); the loader
 * running. Returns: 1 when the loader answers at the new rate. 0 otherwise;
 * the port is then back at the old rate, though a device that took
 * `set_baud` already listens at the new one. */
COM_DEVICE_EXPORT int com_device_reset_baudrate(int index, int bit_rate);

/* COM only (libCOM_4106.so does not export it). Reads the gyroscope offsets
 * of read kind `kind` into `offsets`.
 * Needs: 0 <= `kind` <= 255 (the engine passes 2), `offsets` non-null with
 * `length` writable bytes, 0 < `length` <= 255; the device's answer must be
 * exactly `length` bytes (18: six signed 16-bit little-endian values, then
 * zeros). Returns: 1 with `offsets` filled; 0 with `offsets` untouched. */
COM_DEVICE_EXPORT int com_device_get_gyro_offset(int index, int kind, unsigned char* offsets, int length);

/* COM_4106 only (libCOM.so does not export it, nor the three file calls
 * below). Divides the device's file storage into two partitions of `first`
 * and `second` percent (the engine passes 90 and 10).
 * Needs: 0 <= `first`, `second` <= 100 (their sum is not checked here), and
 * `emmc_flag` pointing at one writable byte. Returns: 1 with *emmc_flag set
 * to the device's answer (non-zero when the storage is eMMC: files then go
 * to "1:/", else "0:/"); 0 with *emmc_flag untouched (the engine's binding
 * then reads 0). */
COM_DEVICE_EXPORT int com_device_set_partition(int index, int first, int second, unsigned char* emmc_flag);

/* COM_4106 only. Opens the file `path` in the device's store for writing:
 * a NUL-terminated 8-bit path such as "0:/name", 1 to 4096 bytes (else 0,
 * nothing sent). Needs: a partitioned store (com_device_set_partition).
 * Returns: 1 when the device opened it. */
COM_DEVICE_EXPORT int com_device_fopen(int index, const char* path);

/* COM_4106 only. Appends `length` bytes at `data` to the file opened by
 * com_device_fopen, in pieces of at most 4096 bytes, each confirmed.
 * Needs: `length` >= 0, `data` non-null unless `length` is 0.
 * Returns: 1 when every piece was written; a `length` of 0 returns 1
 * without asking the device (even with no file open). 0 at the first
 * piece refused (the pieces before it stay written). */
COM_DEVICE_EXPORT int com_device_fwrite(int index, const unsigned char* data, int length);

/* COM_4106 only. Closes the open file; from then on the file exists in the
 * device's store. Returns: 1 when the device closed it. */
COM_DEVICE_EXPORT int com_device_fclose(int index);

#ifdef __cplusplus
}
#endif

#endif
