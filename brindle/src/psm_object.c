/*
 * Writes named values to the end of a store's record log and reads them back in pieces through an
 * open object. Opening takes the store's lock, exclusive for a write and shared for a read, and a
 * successful open keeps it until psm_object_close. A write first puts down a header with open
 * checksum and length, then appends data, and counts as a record only once close commits it; the
 * commit then marks the record it replaces as obsolete. Deleting sets the same mark and leaves the
 * bytes in the log.
 */
#include "psm_object.h"

#include <stdlib.h>
#include <string.h>

#include "brindle.h"
#include "psm_compact.h"
#include "psm_crc.h"
#include "psm_flash.h"
#include "psm_log.h"

/* Slack kept free beyond a new record when checking for room. */
#define PSM_SPACE_SLACK 16u

/* Takes 64 bits so that a sum of header, name and value cannot wrap before the check. The
   half-area limit matches the scan, which treats a data length of half the logical size or more as
   damage. */
static int length_too_big(const psm_module *store, uint64_t length)
{
    return length >= PSM_RECORD_MAX || length >= store->logical_size / 2;
}

/* The scan afterwards is needed because compaction moves and renumbers records: it sets the end,
   the used bytes and the highest id anew. */
static int32_t compact_now(psm_module *store)
{
    int32_t rc = psm_compact(store, PSM_COMPACT_START, 0);
    return rc != PSM_OK ? rc : psm_scan(store);
}

/* Room for a record of `size` bytes at E, compacting first when the log is
 * too long. Keeps the active bytes below about half of the area, so that a
 * compaction always has room for a full copy. Sets *compacted. */
static int32_t make_room(psm_module *store, uint32_t size, int *compacted)
{
    /* Checked against the whole area first, so that the subtraction below cannot wrap. */
    uint64_t needed = (uint64_t)store->used + size + PSM_SPACE_SLACK;
    if (needed > store->logical_size)
        return PSM_ENOSPC;
    /* With 16384 logical bytes, 4096-byte blocks, 1000 bytes used and a new record of 100, needed
       is 1116 and the fence is 15268 rounded down to 12288. A record ending below that goes in at
       once; otherwise the log is compacted, since 1100 active bytes fit under the fence. With 8200
       used the fence drops to 4096, and 8300 bytes no longer fit even after a compaction. */
    uint32_t fence = psm_round_down(store->logical_size - needed, store->block_size);
    if ((uint64_t)store->end + size < fence)
        return PSM_OK;
    if ((uint64_t)store->used + size > fence)
        return PSM_ENOSPC;
    *compacted = 1;
    return compact_now(store);
}

/* Picks the id of a name that has no active record. Ids stop at 512 (the
 * scan tracks 0..519), so when they run out a compaction renumbers the
 * active objects from 1 and frees the ids above them. */
static int32_t new_id(psm_module *store, const psm_lookup_result *lookup, int compacted, uint16_t *id)
{
    if (store->highest_id == PSM_ID_EXHAUSTED)
        return PSM_ENOSPC;
    /* The old id must be reused: psm_lookup takes the id from the first record with this name,
       obsolete or not, and then accepts only active records of that id. A value stored under a
       fresh id would not be found. */
    if (lookup->id_learnt) {
        *id = lookup->id;
        return PSM_OK;
    }
    /* If make_room has just compacted, the ids are already renumbered and a second pass would gain
       nothing. */
    if (store->highest_id >= PSM_ID_NEW_LIMIT && !compacted) {
        int32_t rc = compact_now(store);
        if (rc != PSM_OK)
            return rc;
    }
    if (store->highest_id >= PSM_ID_NEW_LIMIT)
        return PSM_ENOSPC;
    *id = ++store->highest_id;
    return PSM_OK;
}

static uint8_t new_flags(uint32_t options)
{
    uint8_t flags = PSM_FLAGS_NEW;
    if (options & PSM_OPTION_CLEAR_FLAG2)
        flags &= (uint8_t)~0x04u;
    if (options & PSM_OPTION_CLEAR_FLAG1)
        flags &= (uint8_t)~0x02u;
    return flags;
}

/* Needs the exclusive lock. The store's end and used bytes do not count the new record until the
   commit. */
int32_t psm_object_begin_write(psm_module *store, psm_object *object, const char *name, uint32_t max_len,
                               uint32_t options)
{
    int32_t name_length = psm_name_length(name);
    if (name_length < 0)
        return name_length;
    if (psm_store_read_only(store))
        return PSM_EPERM;
    uint64_t size = (uint64_t)PSM_HEADER_SIZE + (uint32_t)name_length + max_len;
    if (length_too_big(store, size))
        return PSM_EINVAL;

    int compacted = 0;
    int32_t rc = make_room(store, (uint32_t)size, &compacted);
    if (rc != PSM_OK)
        return rc;

    /* Looked up only after make_room, because a compaction there would leave the offset and id
       found here out of date. */
    psm_lookup_result lookup;
    rc = psm_lookup(store, name, (uint32_t)name_length, &lookup);
    if (rc != PSM_OK)
        return rc;
    uint16_t id;
    if (lookup.found) {
        id = lookup.header.id;
        object->supersedes = 1;
        object->superseded_offset = lookup.offset;
        object->superseded_size = psm_record_size(&lookup.header);
    } else {
        rc = new_id(store, &lookup, compacted, &id);
        if (rc != PSM_OK)
            return rc;
    }

    object->store = store;
    object->mode = PSM_MODE_WRITE;
    object->reserved_length = max_len;
    /* Read this late because new_id may have compacted too and moved the end. */
    object->header_offset = store->end;
    object->header = (psm_header){
        .magic = PSM_MAGIC_RECORD,
        .flags = new_flags(options),
        .crc = PSM_CRC_OPEN,
        .data_length = PSM_LENGTH_OPEN,
        .id = id,
        .name_length = (uint8_t)name_length,
    };
    uint8_t raw[PSM_HEADER_SIZE];
    psm_header_encode(&object->header, raw);
    rc = psm_flash_write(store, object->header_offset, raw, sizeof raw, 0);
    if (rc != PSM_OK)
        return rc;
    rc = psm_flash_write(store, object->header_offset + PSM_HEADER_SIZE, name, (uint32_t)name_length, 0);
    if (rc != PSM_OK)
        return rc;
    object->position = object->header_offset + PSM_HEADER_SIZE + (uint32_t)name_length;
    /* The log still holds the open length, at which a scan stops. In memory the field now counts
       the bytes appended so far. */
    object->header.data_length = 0;
    object->checksum = psm_crc_update(0, (const uint8_t *)name, (size_t)name_length);
    return PSM_OK;
}

int32_t psm_object_append(psm_object *object, const uint8_t *data, uint32_t len)
{
    if (object->mode != PSM_MODE_WRITE)
        return PSM_EPERM;
    /* Cannot wrap, as the count never passes the reserve: with 100 reserved and 60 written, 40
       more bytes fit and 41 are refused. */
    if (object->reserved_length - object->header.data_length < len)
        return PSM_ENOSPC;
    int32_t rc = psm_flash_write(object->store, object->position, data, len, 0);
    if (rc != PSM_OK)
        return rc;
    object->checksum = psm_crc_update(object->checksum, data, len);
    object->position += len;
    object->header.data_length = (uint16_t)(object->header.data_length + len);
    return PSM_OK;
}

/* Writes checksum and length, which lie next to each other in the header, in one operation. This
   turns the open record into a valid one. */
int32_t psm_object_commit(psm_object *object)
{
    psm_module *store = object->store;
    uint8_t closing[6];
    psm_put_u32(closing, psm_crc_fold_header(object->checksum, &object->header));
    psm_put_u16(closing + 4, object->header.data_length);
    int32_t rc = psm_flash_write(store, object->header_offset + PSM_OFFSET_CRC, closing, sizeof closing, 0);
    if (rc != PSM_OK)
        return rc;
    /* Counts the bytes really appended, not the reserve: if 40 of 100 reserved bytes were written,
       the next record starts right after those 40. */
    uint32_t size = psm_record_size(&object->header);
    store->used += size;
    if (object->supersedes) {
        /* Only after the commit: a cut in between leaves two active copies,
         * and the next scan keeps the older one. */
        static const uint8_t obsolete = PSM_FLAGS_OBSOLETE;
        psm_flash_write(store, object->superseded_offset + PSM_OFFSET_FLAGS, &obsolete, 1, 0);
        psm_store_release_bytes(store, object->superseded_size);
    }
    store->end += size;
    return PSM_OK;
}

/* Returns the value's length, which may be 0, so callers must test for a negative result rather
   than for PSM_OK. */
int32_t psm_object_begin_read(psm_module *store, psm_object *object, const char *name)
{
    int32_t name_length = psm_name_length(name);
    if (name_length < 0)
        return name_length;
    psm_lookup_result lookup;
    int32_t rc = psm_lookup(store, name, (uint32_t)name_length, &lookup);
    if (rc != PSM_OK)
        return rc;
    if (!lookup.found)
        return PSM_EFAIL;
    object->store = store;
    object->mode = PSM_MODE_READ;
    object->header = lookup.header;
    object->header_offset = lookup.offset;
    object->position = lookup.offset + PSM_HEADER_SIZE + lookup.header.name_length;
    object->checksum = psm_crc_update(0, (const uint8_t *)name, (size_t)name_length);
    return lookup.header.data_length;
}

/* Returns the bytes copied, or 0 at the end of the value. Only the read that reaches the end can
   check the checksum: a 100-byte value read with a 64-byte buffer gives 64 unchecked bytes, then
   36 with the check, then 0. */
int32_t psm_object_take(psm_object *object, uint8_t *buf, uint32_t len)
{
    if (object->mode != PSM_MODE_READ)
        return 0;
    uint64_t value_end = (uint64_t)object->header_offset + PSM_HEADER_SIZE + object->header.name_length +
                         object->header.data_length;
    if (value_end <= object->position)
        return 0;
    uint64_t remaining = value_end - object->position;
    uint32_t n = remaining < len ? (uint32_t)remaining : len;
    int32_t rc = psm_flash_read(object->store, object->position, buf, n);
    if (rc != PSM_OK)
        return rc;
    uint32_t checksum = psm_crc_update(object->checksum, buf, n);
    /* The running checksum only advances with the position, so a failed
     * check repeats on the next read instead of drifting. */
    if (n == remaining && psm_crc_fold_header(checksum, &object->header) != object->header.crc)
        return PSM_ECHECKSUM;
    object->checksum = checksum;
    object->position += n;
    return (int32_t)n;
}

/* ---- exports ---- */

static int32_t open_write(psm_module *store, const char *name, uint32_t max_len, uint32_t options,
                          psm_object **out)
{
    pthread_rwlock_wrlock(&store->lock);
    /* Zeroed memory matters: begin_write sets supersedes only when it finds an older record, and
       the commit relies on it being 0 otherwise. */
    psm_object *object = calloc(1, sizeof *object);
    if (!object) {
        pthread_rwlock_unlock(&store->lock);
        return PSM_ENOMEM;
    }
    int32_t rc = psm_object_begin_write(store, object, name, max_len, options);
    if (rc != PSM_OK) {
        free(object);
        pthread_rwlock_unlock(&store->lock);
        return rc;
    }
    *out = object;
    return PSM_OK;
}

static int32_t open_read(psm_module *store, const char *name, psm_object **out)
{
    pthread_rwlock_rdlock(&store->lock);
    psm_object *object = calloc(1, sizeof *object);
    if (!object) {
        pthread_rwlock_unlock(&store->lock);
        return PSM_ENOMEM;
    }
    int32_t rc = psm_object_begin_read(store, object, name);
    if (rc < 0) {
        free(object);
        pthread_rwlock_unlock(&store->lock);
        return rc;
    }
    *out = object;
    return rc;
}

int32_t psm_object_open(psm_module *store, const char *name, int32_t mode, uint32_t max_len, uint32_t *options,
                        psm_object **out)
{
    if (!store || !name || !out)
        return PSM_EINVAL;
    if (mode != PSM_MODE_READ && mode != PSM_MODE_WRITE)
        return PSM_EINVAL;
    if (mode == PSM_MODE_WRITE && length_too_big(store, max_len))
        return PSM_EINVAL;
    uint32_t option_word = 0;
    if (options) {
        /* Clearing flag 1 also clears flag 2, and the widened options are written back to the
           caller's word. */
        if (*options & PSM_OPTION_CLEAR_FLAG1)
            *options |= PSM_OPTION_CLEAR_FLAG2;
        option_word = *options;
    }
    if (mode == PSM_MODE_READ)
        return open_read(store, name, out);
    return open_write(store, name, max_len, option_word, out);
}

int32_t psm_object_read(psm_object *object, uint8_t *buf, uint32_t len)
{
    if (!object || !buf || len == 0)
        return PSM_EINVAL;
    return psm_object_take(object, buf, len);
}

int32_t psm_object_write(psm_object *object, const uint8_t *data, uint32_t len)
{
    if (!object || !data || len == 0)
        return PSM_EINVAL;
    return psm_object_append(object, data, len);
}

/* Must run on the thread that opened the object, since that thread holds the lock. The object is
   freed and the handle cleared even when the commit fails, so a failed close cannot be repeated. */
int32_t psm_object_close(psm_object **handle)
{
    if (!handle || !*handle)
        return PSM_EINVAL;
    psm_object *object = *handle;
    int32_t rc = object->mode == PSM_MODE_WRITE ? psm_object_commit(object) : PSM_OK;
    pthread_rwlock_unlock(&object->store->lock);
    memset(object, 0, sizeof *object);
    free(object);
    *handle = NULL;
    return rc;
}

/* Deleting a name that has no active record succeeds without a write. */
int32_t psm_object_delete(psm_module *store, const char *name)
{
    if (!store || !name)
        return PSM_EINVAL;
    int32_t name_length = psm_name_length(name);
    if (name_length < 0)
        return name_length;
    if (psm_store_read_only(store))
        return PSM_EPERM;
    pthread_rwlock_wrlock(&store->lock);
    psm_lookup_result lookup;
    int32_t rc = psm_lookup(store, name, (uint32_t)name_length, &lookup);
    if (rc == PSM_OK && lookup.found) {
        static const uint8_t obsolete = PSM_FLAGS_OBSOLETE;
        /* Only the flags byte changes. The record stays in the log, so the end does not move, and
           the name keeps its id for a later write until a compaction. */
        rc = psm_flash_write(store, lookup.offset + PSM_OFFSET_FLAGS, &obsolete, 1, 0);
        if (rc == PSM_OK)
            psm_store_release_bytes(store, psm_record_size(&lookup.header));
    }
    pthread_rwlock_unlock(&store->lock);
    return rc;
}
