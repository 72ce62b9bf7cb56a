/*
 * Translates the 12-byte record header between its packed little-endian log bytes and the
 * psm_header struct, one field at a time, so struct padding and host byte order do not reach the
 * log.
 */
#include "psm_record.h"

void psm_header_decode(const uint8_t raw[PSM_HEADER_SIZE], psm_header *header)
{
    header->magic = psm_get_u16(raw);
    header->flags = raw[2];
    header->crc = psm_get_u32(raw + 3);
    header->data_length = psm_get_u16(raw + 7);
    header->id = psm_get_u16(raw + 9);
    header->name_length = raw[11];
}

void psm_header_encode(const psm_header *header, uint8_t raw[PSM_HEADER_SIZE])
{
    psm_put_u16(raw, header->magic);
    raw[2] = header->flags;
    psm_put_u32(raw + 3, header->crc);
    psm_put_u16(raw + 7, header->data_length);
    psm_put_u16(raw + 9, header->id);
    raw[11] = header->name_length;
}
