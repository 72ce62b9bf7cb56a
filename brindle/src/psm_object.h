/* Object steps shared by the object exports and the whole-variable calls.
 * None of them takes or releases the store's lock. */
#ifndef BRINDLE_PSM_OBJECT_H
#define BRINDLE_PSM_OBJECT_H

#include <stdint.h>

#include "psm_store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Under the exclusive lock: makes room for a record of `name` with up to
 * `max_len` value bytes (compacting when needed), chooses its id and writes
 * its header and name at E. `options` is the option word (0 for none). */
int32_t psm_object_begin_write(psm_module *store, psm_object *object, const char *name, uint32_t max_len,
                               uint32_t options);

/* Appends value bytes to an object begun for writing. */
int32_t psm_object_append(psm_object *object, const uint8_t *data, uint32_t len);

/* Commits an object begun for writing: checksum and length, then U and E, and
 * the superseded record marked obsolete. */
int32_t psm_object_commit(psm_object *object);

/* Under a lock: finds the active record of `name`. Returns its value length
 * or PSM_EFAIL (not found), PSM_EINVAL (bad name) or a read failure. */
int32_t psm_object_begin_read(psm_module *store, psm_object *object, const char *name);

/* Reads value bytes of an object begun for reading; see psm_object_read. */
int32_t psm_object_take(psm_object *object, uint8_t *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
