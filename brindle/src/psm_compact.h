/* Compaction: copies the active records into a swap region near the end of
 * the area and back to offset 0, renumbering them 1..n. The 12-byte swap
 * descriptor at T - 12 records how far it got, so a power cut at any step
 * is finished or undone by the next psm_module_init. */
#ifndef BRINDLE_PSM_COMPACT_H
#define BRINDLE_PSM_COMPACT_H

#include <stdint.h>

#include "psm_store.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSM_SWAP_DESCRIPTOR_SIZE 12u

typedef enum psm_compact_state {
    PSM_COMPACT_START = 0,     /* copy to the swap region, then back */
    PSM_COMPACT_COPY_BACK = 2, /* the swap copy is complete: copy it back */
    PSM_COMPACT_CLEAN_TAIL = 3, /* only erase what follows the log */
    PSM_COMPACT_NONE = 4
} psm_compact_state;

typedef enum psm_swap_status {
    PSM_SWAP_IDLE,    /* all 0xFF: no compaction under way */
    PSM_SWAP_VALID,   /* the swap copy is complete */
    PSM_SWAP_OTHER    /* started, copied back, or damaged */
} psm_swap_status;

/* Classifies the descriptor bytes; for PSM_SWAP_VALID, *swap_start is s. */
psm_swap_status psm_swap_classify(const uint8_t raw[PSM_SWAP_DESCRIPTOR_SIZE], uint32_t *swap_start);

/* Runs the state machine from `state` (`swap_start` is used by state 2) with
 * the store's current U and E. Needs the exclusive lock. Returns 0 or the
 * first failure; nothing is undone after a failure. The caller rescans. */
int32_t psm_compact(psm_module *store, psm_compact_state state, uint32_t swap_start);

#ifdef __cplusplus
}
#endif

#endif
