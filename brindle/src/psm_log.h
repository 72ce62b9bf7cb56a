/* Walking the record log: the scan that learns a store's state, the lookup of
 * a name, and the listing of active names. */
#ifndef BRINDLE_PSM_LOG_H
#define BRINDLE_PSM_LOG_H

#include <stdint.h>

#include "psm_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Walks the log from offset 0 and sets E, U and the highest id of the store,
 * whether it succeeds or fails. Returns 0 when the log ends cleanly (end
 * marker or walk limit), PSM_EFAIL at a damaged record (wrong magic, open or
 * oversized length, duplicate active id, active id above the tracked range).
 * A second active record of an id already met gets its magic overwritten
 * with 0x0000 (not on a read-only store). */
int32_t psm_scan(psm_module *store);

/* After a scan, whether it succeeded or not: checks the last record before
 * E. A power cut while a commit writes the checksum and the data
 * length can leave the length half programmed (some of its bits still set)
 * yet small enough to pass the scan; the record then claims bytes that were
 * never written, and its checksum matches only at the length meant. Such a
 * torn commit (when active) is handled like an unfinished record: E is set
 * back to its offset and U lowered by its size, as if the scan had failed
 * there, and 1 is returned; else 0. */
int psm_drop_torn_tail(psm_module *store);

typedef struct psm_lookup_result {
    int found;              /* an active record of the name was found */
    uint32_t offset;        /* its header offset */
    psm_header header;      /* its header */
    int id_learnt;          /* an id of the name is known (from an obsolete record too) */
    uint16_t id;
} psm_lookup_result;

/* Finds the active record of `name` (`name_length` bytes). Returns 0 with
 * `result` filled (found or not), PSM_EFAIL when a record with name length 0
 * is met before the name's id is known, or a read failure. */
int32_t psm_lookup(const psm_module *store, const char *name, uint32_t name_length, psm_lookup_result *result);

/* Names longer than this end a listing. */
#define PSM_LIST_NAME_MAX 64u

/* Called with each active name (NUL-terminated); non-zero stops the listing. */
typedef int (*psm_list_callback)(psm_module *store, const char *name);

/* Reports the active names in log order under the store's shared lock. */
void psm_list_objects(psm_module *store, psm_list_callback callback);

/* Length of a NUL-terminated name, looked for within the first 257 bytes;
 * PSM_EINVAL unless it is 1 to 255. */
int32_t psm_name_length(const char *name);

#ifdef __cplusplus
}
#endif

#endif
