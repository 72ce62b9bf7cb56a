/* The 12-byte object record header and the fixed values of the log format.
 * All multi-byte fields are little-endian. */
#ifndef BRINDLE_PSM_RECORD_H
#define BRINDLE_PSM_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSM_HEADER_SIZE 12u
#define PSM_MAGIC_RECORD 0xAA55u
#define PSM_MAGIC_END 0xFFFFu    /* erased bytes: the log ends here */
#define PSM_MAGIC_KILLED 0x0000u /* a duplicate active record killed by the scan */
#define PSM_FLAGS_NEW 0xFFu
#define PSM_FLAGS_OBSOLETE 0xFEu
#define PSM_FLAG_ACTIVE 0x01u
#define PSM_CRC_OPEN 0xFFFFFFFFu
#define PSM_LENGTH_OPEN 0xFFFFu /* data length of a record not yet committed */
#define PSM_NAME_MAX 255u
#define PSM_RECORD_MAX 65535u /* a record (and a value) stays below this */

/* Field offsets inside the header. */
#define PSM_OFFSET_FLAGS 2u
#define PSM_OFFSET_CRC 3u

/* Ids run 1..512; the scan's duplicate bitmap covers ids 0..519. */
#define PSM_ID_NEW_LIMIT 512u
#define PSM_ID_TRACKED 520u
#define PSM_ID_EXHAUSTED 0xFFFEu

typedef struct psm_header {
    uint16_t magic;
    uint8_t flags;
    uint32_t crc;
    uint16_t data_length;
    uint16_t id;
    uint8_t name_length;
} psm_header;

void psm_header_decode(const uint8_t raw[PSM_HEADER_SIZE], psm_header *header);
void psm_header_encode(const psm_header *header, uint8_t raw[PSM_HEADER_SIZE]);

/* Total bytes of the record: header, name and value. */
static inline uint32_t psm_record_size(const psm_header *header)
{
    return PSM_HEADER_SIZE + header->name_length + header->data_length;
}

static inline int psm_record_active(const psm_header *header)
{
    return (header->flags & PSM_FLAG_ACTIVE) != 0;
}

static inline void psm_put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void psm_put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint16_t psm_get_u16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t psm_get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

#ifdef __cplusplus
}
#endif

#endif
