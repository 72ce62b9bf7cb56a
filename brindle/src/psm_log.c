#include "psm_log.h"

#include <string.h>

#include "psm_crc.h"
#include "psm_flash.h"

static int32_t read_header(const psm_module *store, uint32_t o, psm_header *header)
{
    uint8_t raw[PSM_HEADER_SIZE];
    int32_t rc = psm_flash_read(store, o, raw, sizeof raw);
    if (rc == PSM_OK)
        psm_header_decode(raw, header);
    return rc;
}

/* Offset of the record after the one at o, or 0 when it would not fit the
 * 32-bit offsets (only possible for areas of several gigabytes). */
static uint32_t next_record(uint32_t o, const psm_header *header)
{
    uint64_t next = (uint64_t)o + psm_record_size(header);
    return next > UINT32_MAX ? 0 : (uint32_t)next;
}

static int length_is_damaged(const psm_module *store, const psm_header *header)
{
    return header->data_length == PSM_LENGTH_OPEN || header->data_length >= store->logical_size / 2;
}

int32_t psm_scan(psm_module *store)
{
    uint8_t seen[(PSM_ID_TRACKED + 7) / 8]; /* 65 bytes: ids 0..519 */
    memset(seen, 0, sizeof seen);
    uint32_t o = 0;
    uint32_t used = 0;
    uint16_t highest = 0;
    int32_t rc = PSM_OK;
    while (o < store->walk_limit) {
        psm_header header;
        rc = read_header(store, o, &header);
        if (rc != PSM_OK)
            break;
        if (header.magic == PSM_MAGIC_END)
            break;
        if (header.magic != PSM_MAGIC_RECORD || length_is_damaged(store, &header)) {
            rc = PSM_EFAIL;
            break;
        }
        if (header.id > highest)
            highest = header.id;
        if (psm_record_active(&header)) {
            /* Ids the store hands out stay below the tracked range; an active
             * one above it comes from a damaged or foreign log. */
            if (header.id >= PSM_ID_TRACKED) {
                rc = PSM_EFAIL;
                break;
            }
            uint8_t bit = (uint8_t)(1u << (header.id % 8));
            if (seen[header.id / 8] & bit) {
                /* The later copy is the one whose supersede never happened:
                 * kill it so the older committed value stays. */
                if (!psm_store_read_only(store)) {
                    static const uint8_t killed[2] = {0x00, 0x00};
                    psm_flash_write(store, o, killed, sizeof killed, 0);
                }
                rc = PSM_EFAIL;
                break;
            }
            seen[header.id / 8] |= bit;
            used += psm_record_size(&header);
        }
        uint32_t next = next_record(o, &header);
        if (next == 0) {
            rc = PSM_EFAIL;
            break;
        }
        o = next;
    }
    store->end = o;
    store->used = used;
    store->highest_id = highest;
    return rc;
}

/* 1 when the record at `o` is a torn commit: its stored checksum does not
 * match its bytes at the stored data length, but does at a shorter length
 * whose bits are a subset of the stored one's. Programming only clears bits,
 * so a cut while the length is written leaves every bit of the true length
 * cleared and some others still set. A record damaged in any other way has
 * no such length and is kept as it is (its reader gets the checksum error). */
static int torn_commit(const psm_module *store, uint32_t o, const psm_header *header)
{
    uint32_t stored = header->data_length;
    uint32_t value_at = o + PSM_HEADER_SIZE + header->name_length;
    if ((uint64_t)value_at > store->logical_size)
        return 0;
    uint32_t readable = store->logical_size - value_at < stored ? store->logical_size - value_at : stored;
    uint8_t piece[PSM_PIECE_SIZE];
    uint32_t checksum = 0;
    for (uint32_t done = 0; done < header->name_length;) {
        uint32_t size = header->name_length - done < PSM_PIECE_SIZE ? header->name_length - done : PSM_PIECE_SIZE;
        if (psm_flash_read(store, o + PSM_HEADER_SIZE + done, piece, size) != PSM_OK)
            return 0;
        checksum = psm_crc_update(checksum, piece, size);
        done += size;
    }
    int shorter_matches = 0;
    for (uint32_t length = 0;; ++length) {
        if ((length & ~stored) == 0) {
            psm_header candidate = *header;
            candidate.data_length = (uint16_t)length;
            if (psm_crc_fold_header(checksum, &candidate) == header->crc) {
                if (length == stored)
                    return 0; /* whole: committed as it stands */
                shorter_matches = 1;
            }
        }
        if (length == readable)
            break;
        if (length % PSM_PIECE_SIZE == 0) {
            uint32_t size = readable - length < PSM_PIECE_SIZE ? readable - length : PSM_PIECE_SIZE;
            if (psm_flash_read(store, value_at + length, piece, size) != PSM_OK)
                return 0;
        }
        checksum = psm_crc_update(checksum, piece + length % PSM_PIECE_SIZE, 1);
    }
    return shorter_matches;
}

int psm_drop_torn_tail(psm_module *store)
{
    /* The scan checked every header before E, so the walk can trust them. */
    uint32_t o = 0;
    uint32_t last = UINT32_MAX;
    psm_header last_header = {0};
    while (o < store->end) {
        psm_header header;
        if (read_header(store, o, &header) != PSM_OK || header.magic != PSM_MAGIC_RECORD)
            break;
        uint32_t next = next_record(o, &header);
        if (next == 0)
            break;
        last = o;
        last_header = header;
        o = next;
    }
    if (last == UINT32_MAX || !psm_record_active(&last_header) || !torn_commit(store, last, &last_header))
        return 0;
    psm_store_release_bytes(store, psm_record_size(&last_header));
    store->end = last;
    return 1;
}

/* Compares the stored name at `o` with `name`, 64 bytes at a time. Returns 1
 * on a match, 0 on a difference, or a negative read failure. */
static int32_t stored_name_equals(const psm_module *store, uint32_t o, const char *name, uint32_t length)
{
    uint8_t piece[PSM_PIECE_SIZE];
    for (uint32_t done = 0; done < length;) {
        uint32_t size = length - done < PSM_PIECE_SIZE ? length - done : PSM_PIECE_SIZE;
        int32_t rc = psm_flash_read(store, o + done, piece, size);
        if (rc != PSM_OK)
            return rc;
        if (memcmp(piece, name + done, size) != 0)
            return 0;
        done += size;
    }
    return 1;
}

int32_t psm_lookup(const psm_module *store, const char *name, uint32_t name_length, psm_lookup_result *result)
{
    memset(result, 0, sizeof *result);
    result->id = 0xFFFF;
    uint32_t o = 0;
    while (o < store->walk_limit) {
        psm_header header;
        int32_t rc = read_header(store, o, &header);
        if (rc != PSM_OK)
            return rc;
        if (header.magic != PSM_MAGIC_RECORD)
            return PSM_OK;
        if (!result->id_learnt) {
            if (header.name_length == 0)
                return PSM_EFAIL;
            if (header.name_length == name_length) {
                int32_t same = stored_name_equals(store, o + PSM_HEADER_SIZE, name, name_length);
                if (same < 0)
                    return same;
                if (same) {
                    result->id_learnt = 1;
                    result->id = header.id;
                }
            }
        }
        /* Once the id is known, its first active record is the object. */
        if (result->id_learnt && header.id == result->id && psm_record_active(&header)) {
            result->found = 1;
            result->offset = o;
            result->header = header;
            return PSM_OK;
        }
        uint32_t next = next_record(o, &header);
        if (next == 0)
            return PSM_OK;
        o = next;
    }
    return PSM_OK;
}

void psm_list_objects(psm_module *store, psm_list_callback callback)
{
    pthread_rwlock_rdlock(&store->lock);
    uint32_t o = 0;
    while (o < store->walk_limit) {
        psm_header header;
        if (read_header(store, o, &header) != PSM_OK || header.magic != PSM_MAGIC_RECORD)
            break;
        if (psm_record_active(&header) && header.name_length > 0) {
            if (header.name_length > PSM_LIST_NAME_MAX)
                break;
            char name[PSM_LIST_NAME_MAX + 1];
            if (psm_flash_read(store, o + PSM_HEADER_SIZE, name, header.name_length) != PSM_OK)
                break;
            name[header.name_length] = '\0';
            if (callback(store, name) != 0)
                break;
        }
        uint32_t next = next_record(o, &header);
        if (next == 0)
            break;
        o = next;
    }
    pthread_rwlock_unlock(&store->lock);
}

int32_t psm_name_length(const char *name)
{
    /* Bounded: a name is never read past its 257th byte. */
    size_t length = strnlen(name, PSM_NAME_MAX + 2);
    return (length >= 1 && length <= PSM_NAME_MAX) ? (int32_t)length : PSM_EINVAL;
}
