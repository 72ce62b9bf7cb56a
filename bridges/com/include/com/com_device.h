/* The exports of the UART libraries libCOM.so (tz4101) and libCOM_4106.so
 * (tz4106): the boot ROM handshake, RAM loader download and start, bit-rate
 * switch, flash erase, writes and checksum, RF check, gyroscope offsets
 * (COM) and the file store calls (COM_4106), over our UART boot protocol
 * (docs/uart-boot-protocol.md).
 *
 * Every call names the slot whose connection it uses; calls for different
 * slots run in parallel. Results: 0 = failure, non-zero = success. On Linux
 * `com_device_open` takes the burn port's device path ("/dev/ttyUSB3") where
 * the chip maker's library takes a COM number. */
#ifndef CORVANE_COM_DEVICE_H
#define CORVANE_COM_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define COM_DEVICE_EXPORT __attribute__((visibility("default")))

COM_DEVICE_EXPORT int com_device_open(const char* port, int index, int bit_rate);
COM_DEVICE_EXPORT int com_device_close(int index);
COM_DEVICE_EXPORT int com_device_connect_boot_rom(int index);
COM_DEVICE_EXPORT int com_device_connect_startup(int index);
COM_DEVICE_EXPORT int com_device_update_boot_ram(int index, const unsigned char* data, int length,
                                                 unsigned int ram_address);
COM_DEVICE_EXPORT int com_device_run_boot_ram(int index, unsigned int ram_address);
COM_DEVICE_EXPORT int com_device_chip_erase_flash(int index);
COM_DEVICE_EXPORT int com_device_write_flash(int index, const unsigned char* data, int length,
                                             unsigned int flash_address);
COM_DEVICE_EXPORT int com_device_get_check_sum(int index, unsigned int flash_address, int length,
                                               unsigned char* sum);
COM_DEVICE_EXPORT int com_device_start_drift(int index);
COM_DEVICE_EXPORT int com_device_get_drift_val(int index, unsigned char* result, int length);
COM_DEVICE_EXPORT int com_device_reset_baudrate(int index, int bit_rate);
/* COM only. */
COM_DEVICE_EXPORT int com_device_get_gyro_offset(int index, int kind, unsigned char* offsets, int length);
/* COM_4106 only. */
COM_DEVICE_EXPORT int com_device_set_partition(int index, int first, int second, unsigned char* emmc_flag);
COM_DEVICE_EXPORT int com_device_fopen(int index, const char* path);
COM_DEVICE_EXPORT int com_device_fwrite(int index, const unsigned char* data, int length);
COM_DEVICE_EXPORT int com_device_fclose(int index);

#ifdef __cplusplus
}
#endif

#endif
