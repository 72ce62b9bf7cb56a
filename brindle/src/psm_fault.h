/* Emulated power cuts for the test build (BRINDLE_FAULT_INJECTION).
 *
 * Every write and erase of the image access layer asks psm_fault_admit how
 * many of its bytes reach the image. Once armed, the first `writes_before_cut`
 * operations go through whole, the next one keeps only its first
 * `torn_keep % n` bytes, and every later one is dropped, until disarmed. */
#ifndef BRINDLE_PSM_FAULT_H
#define BRINDLE_PSM_FAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void psm_fault_arm(uint64_t writes_before_cut, uint32_t torn_keep);
void psm_fault_disarm(void);
/* Write operations seen since the last arm or disarm. */
uint64_t psm_fault_writes(void);
/* Whether the cut has happened since the last arm. */
int psm_fault_tripped(void);
/* How many of the `n` bytes of the next write operation reach the image. */
uint32_t psm_fault_admit(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
