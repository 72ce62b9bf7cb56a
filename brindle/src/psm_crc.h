/* Record checksum: reflected CRC-32 (IEEE 802.3 table) without the usual
 * initial and final inversion, as the device firmware computes it. */
#ifndef BRINDLE_PSM_CRC_H
#define BRINDLE_PSM_CRC_H

#include <stddef.h>
#include <stdint.h>

#include "psm_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Folds `n` bytes into the checksum register `reg` (a fresh register is 0). */
uint32_t psm_crc_update(uint32_t reg, const uint8_t *data, size_t n);

/* Folds a record header the way a record checksum ends: magic and flags, four
 * 0xFF bytes in place of the crc field, then data length, id and name length. */
uint32_t psm_crc_fold_header(uint32_t reg, const psm_header *header);

#ifdef __cplusplus
}
#endif

#endif
