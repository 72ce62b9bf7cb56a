/* quorn: CRC of flash images (CRC-16/CCITT-FALSE). */
#ifndef QUORN_H
#define QUORN_H

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16 with polynomial 0x1021, no reflection and no final XOR, continued from
 * `init` (0xFFFF for a fresh CRC) over `len` bytes at `data`. Returns 0..65535. */
unsigned CalcCRC(unsigned init, const unsigned char* data, unsigned len);

#ifdef __cplusplus
}
#endif

#endif
