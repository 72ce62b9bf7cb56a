/* The store (one attached area) and the open object. */
#ifndef BRINDLE_PSM_STORE_H
#define BRINDLE_PSM_STORE_H

#include <pthread.h>
#include <stdint.h>

#include "brindle.h"
#include "psm_record.h"

struct psm_module {
    pthread_rwlock_t lock;
    uint32_t used;        /* U: total size of the active records */
    uint32_t walk_limit;  /* scans and lookups stop here */
    uint32_t end;         /* E: the append point */
    uint16_t highest_id;
    psm_config config;    /* zero when none was given */
    uint8_t kind;
    flash_desc *desc;
    uint32_t block_size;   /* B */
    uint32_t sector_size;  /* S */
    uint32_t sector_count;
    uint32_t logical_size; /* T = B * sector count */
    uint32_t base;
    uint32_t index;
    uint8_t *image;
    struct psm_module *prev;
    struct psm_module *next;
};

struct psm_object {
    psm_module *store;
    psm_header header;        /* working copy of the record header */
    uint32_t header_offset;
    uint32_t position;        /* next value byte to read or write */
    int32_t mode;             /* PSM_MODE_READ or PSM_MODE_WRITE */
    uint32_t reserved_length; /* write: the most value bytes allowed */
    uint32_t checksum;        /* running record checksum */
    uint8_t supersedes;       /* write: an older active record gets obsolete at commit */
    uint32_t superseded_offset;
    uint32_t superseded_size;
};

static inline int psm_store_read_only(const psm_module *store)
{
    return store->config.read_only != 0;
}

static inline uint32_t psm_round_down(uint64_t value, uint32_t block)
{
    return (uint32_t)(value - value % block);
}

/* Lowers U by `size` without wrapping; U can only be short when an image
 * written elsewhere holds records the scan did not count. */
static inline void psm_store_release_bytes(psm_module *store, uint32_t size)
{
    store->used = store->used > size ? store->used - size : 0;
}

#endif
