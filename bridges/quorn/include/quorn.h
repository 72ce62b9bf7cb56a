/* quorn: CRC of flash images (CRC-16/CCITT-FALSE). */
#ifndef QUORN_H
#define QUORN_H

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-16 with polynomial 0x1021, no reflection and no final XOR, continued from
 * `init` (0xFFFF for a fresh CRC) over `len` bytes at `data`.
 * Needs: `data` pointing at `len` readable bytes; only the low 16 bits of
 * `init` count. A null `data` is taken as no bytes, whatever `len` says.
 * Returns: the CRC, 0..65535; CalcCRC(CalcCRC(i, a, n), b, m) is the CRC of
 * the n + m bytes a then b. Lengths are 32-bit: a longer image is the
 * caller's to refuse (the up file writer does).
 * Changes: nothing. Threads: keeps no state; safe from any thread. */
unsigned CalcCRC(unsigned init, const unsigned char* data, unsigned len);

#ifdef __cplusplus
}
#endif

#endif
