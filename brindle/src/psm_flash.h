/* Image access: read, write and erase on logical offsets of an area. Logical
 * offset o lives at image address base + o + (o / B) * (S - B); transfers are
 * split at block boundaries, and nothing outside [0, T) is ever touched. */
#ifndef BRINDLE_PSM_FLASH_H
#define BRINDLE_PSM_FLASH_H

#include <stdint.h>

#include "psm_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes moved through the stack per piece of a copy or a read-back check. */
#define PSM_PIECE_SIZE 64u

/* PSM_EINVAL when [o, o + n) leaves [0, T); else copies n bytes out. */
int32_t psm_flash_read(const psm_module *store, uint32_t o, void *buf, uint32_t n);

/* PSM_EINVAL when [o, o + n) leaves [0, T); else overwrites n bytes. With
 * `verify` the range is read back in 64-byte pieces: PSM_EFAIL on a difference. */
int32_t psm_flash_write(psm_module *store, uint32_t o, const void *data, uint32_t n, int verify);

/* PSM_EINVAL unless o and n are multiples of B and o + n <= T; else sets every
 * byte of each sector holding one of the blocks to 0xFF. */
int32_t psm_flash_erase(psm_module *store, uint32_t o, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
