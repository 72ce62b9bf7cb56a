/* Emulated power cuts for the test build (BRINDLE_FAULT_INJECTION).
 *
 * Every write and erase of the image access layer asks psm_fault_admit how
 * many of its bytes reach the image. Once armed, the first `writes_before_cut`
 * operations go through whole, the next one keeps only its first
 * `torn_keep % n` bytes, and every later one is dropped, until disarmed.
 *
 * NOR flash programs by clearing bits (1 -> 0) and erases by setting them; a
 * cut can stop either half way through a byte. With partial bits armed, the
 * byte after the kept ones of the cut operation is left half done: of the
 * bits the write was to clear, those in `partial_bits` are cleared; of the
 * bits an erase was to set, those in `partial_bits` are set. */
#ifndef BRINDLE_PSM_FAULT_H
#define BRINDLE_PSM_FAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void psm_fault_arm(uint64_t writes_before_cut, uint32_t torn_keep);
/* The same, leaving the first byte not kept of the cut operation half done. */
void psm_fault_arm_partial(uint64_t writes_before_cut, uint32_t torn_keep, uint8_t partial_bits);
void psm_fault_disarm(void);
/* Write operations seen since the last arm or disarm. */
uint64_t psm_fault_writes(void);
/* Whether the cut has happened since the last arm. */
int psm_fault_tripped(void);
/* The byte count of the operation the cut hit (0 before the cut). */
uint32_t psm_fault_cut_length(void);
/* How many of the `n` bytes of the next write operation reach the image. */
uint32_t psm_fault_admit(uint32_t n);
/* The byte after the kept ones of the operation just admitted: `old` unless
 * that operation was cut with partial bits armed, then the half-done value
 * between `old` and `wanted` (programming clears bits, erasing sets them). */
uint8_t psm_fault_torn_program(uint8_t old, uint8_t wanted);
uint8_t psm_fault_torn_erase(uint8_t old);
/* Bits that writes asked to raise from 0 to 1 without an erase, since the
 * process started (NOR flash cannot: such a write would not hold on a device). */
uint64_t psm_fault_raised_bits(void);
void psm_fault_note_program(uint8_t old, uint8_t wanted);

#ifdef __cplusplus
}
#endif

#endif
