#include "psm_crc.h"

#include <pthread.h>

/* Reflected form of the IEEE 802.3 polynomial 0x04C11DB7. */
#define PSM_CRC_POLY_REFLECTED 0xEDB88320u

static uint32_t table_entry(uint32_t index)
{
    uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit)
        value = (value & 1u) ? (value >> 1) ^ PSM_CRC_POLY_REFLECTED : value >> 1;
    return value;
}

/* Computed once instead of a 1 KB literal, so the polynomial stays visible;
 * pthread_once makes the first use safe from any thread. */
static uint32_t crc_table[256];
static pthread_once_t crc_table_once = PTHREAD_ONCE_INIT;

static void build_table(void)
{
    for (uint32_t i = 0; i < 256; ++i)
        crc_table[i] = table_entry(i);
}

uint32_t psm_crc_update(uint32_t reg, const uint8_t *data, size_t n)
{
    pthread_once(&crc_table_once, build_table);
    for (size_t i = 0; i < n; ++i)
        reg = (reg >> 8) ^ crc_table[(reg ^ data[i]) & 0xFFu];
    return reg;
}

uint32_t psm_crc_fold_header(uint32_t reg, const psm_header *header)
{
    uint8_t raw[PSM_HEADER_SIZE];
    psm_header_encode(header, raw);
    static const uint8_t crc_placeholder[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    reg = psm_crc_update(reg, raw, 3);
    reg = psm_crc_update(reg, crc_placeholder, sizeof crc_placeholder);
    return psm_crc_update(reg, raw + 7, 5);
}
