/* Attaching and detaching stores, the store registry, and format. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brindle.h"
#include "psm_compact.h"
#include "psm_flash.h"
#include "psm_log.h"
#include "psm_store.h"

#define PSM_MIN_BLOCK_SIZE 64u

/* Process-wide circular list of attached stores. */
static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
static psm_module *registry_head;

static psm_module *registry_find(const flash_desc *desc)
{
    psm_module *found = NULL;
    pthread_mutex_lock(&registry_lock);
    psm_module *store = registry_head;
    if (store) {
        do {
            if (store->kind == desc->kind && store->base == desc->base && store->image == desc->image &&
                store->index == desc->index) {
                found = store;
                break;
            }
            store = store->next;
        } while (store != registry_head);
    }
    pthread_mutex_unlock(&registry_lock);
    return found;
}

static void registry_add(psm_module *store)
{
    pthread_mutex_lock(&registry_lock);
    if (!registry_head) {
        store->prev = store->next = store;
        registry_head = store;
    } else {
        psm_module *tail = registry_head->prev;
        store->prev = tail;
        store->next = registry_head;
        tail->next = store;
        registry_head->prev = store;
    }
    pthread_mutex_unlock(&registry_lock);
}

static void registry_remove(psm_module *store)
{
    pthread_mutex_lock(&registry_lock);
    if (store->next) {
        if (store->next == store) {
            registry_head = NULL;
        } else {
            store->prev->next = store->next;
            store->next->prev = store->prev;
            if (registry_head == store)
                registry_head = store->next;
        }
    }
    pthread_mutex_unlock(&registry_lock);
}

static int power_of_two(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

/* The geometry rules; the mapping and the block rounding need powers of two
 * with B <= S. */
static int32_t check_geometry(const flash_desc *desc, const psm_config *config)
{
    if (desc->size == 0 || desc->sector_size == 0)
        return PSM_EINVAL;
    uint32_t required = (config && config->read_only) ? 1 : 2;
    if (desc->size / desc->sector_size < required)
        return PSM_EPERM;
    if (desc->block_size < PSM_MIN_BLOCK_SIZE)
        return PSM_EINVAL;
    if (!power_of_two(desc->sector_size) || !power_of_two(desc->block_size) || desc->block_size > desc->sector_size)
        return PSM_EINVAL;
    if (desc->kind != PSM_FLASH_KIND_IMAGE)
        return PSM_EINVAL;
    return PSM_OK;
}

static void fill_store(psm_module *store, flash_desc *copy, const psm_config *config)
{
    store->kind = copy->kind;
    store->desc = copy;
    if (config)
        store->config = *config;
    store->block_size = copy->block_size;
    store->sector_size = copy->sector_size;
    store->sector_count = copy->size / copy->sector_size;
    store->logical_size = copy->block_size * store->sector_count;
    store->base = copy->base;
    store->index = copy->index;
    store->image = copy->image;
    /* A writable configuration keeps the last block out of every walk. */
    uint32_t reserve = (config && !config->read_only) ? store->block_size : 0;
    store->walk_limit = store->logical_size - reserve - PSM_SWAP_DESCRIPTOR_SIZE;
}

/* Scans the log; 1 when it ends cleanly and its last record is whole. A torn
 * last record is handled like the unfinished one of a cut before the commit:
 * E and U leave it out and the compaction keeps only the records before it.
 * That holds too when the scan failed where the torn record claims to end
 * (the bytes there were written since, by an interrupted compaction). */
static int scan_intact(psm_module *store)
{
    int32_t rc = psm_scan(store);
    int torn = psm_drop_torn_tail(store);
    return rc == PSM_OK && !torn;
}

/* Brings the area into a clean state: finishes or undoes an interrupted
 * compaction and compacts a damaged log. Needs the exclusive lock. */
static int32_t recover(psm_module *store)
{
    if (psm_store_read_only(store))
        return psm_scan(store);
    uint8_t raw[PSM_SWAP_DESCRIPTOR_SIZE];
    int32_t rc = psm_flash_read(store, store->logical_size - PSM_SWAP_DESCRIPTOR_SIZE, raw, sizeof raw);
    if (rc != PSM_OK)
        return rc;
    uint32_t swap_start = 0;
    psm_compact_state state;
    switch (psm_swap_classify(raw, &swap_start)) {
    case PSM_SWAP_IDLE:
        state = scan_intact(store) ? PSM_COMPACT_NONE : PSM_COMPACT_START;
        break;
    case PSM_SWAP_VALID:
        state = PSM_COMPACT_COPY_BACK;
        break;
    default:
        state = scan_intact(store) ? PSM_COMPACT_CLEAN_TAIL : PSM_COMPACT_START;
        break;
    }
    rc = psm_compact(store, state, swap_start);
    if (rc != PSM_OK || state == PSM_COMPACT_NONE)
        return rc;
    return psm_scan(store);
}

int32_t psm_module_init(const flash_desc *desc, psm_module **out, const psm_config *config)
{
    if (!desc)
        return PSM_EINVAL;
    if (out)
        *out = NULL;
    psm_module *existing = registry_find(desc);
    if (existing) {
        if (out)
            *out = existing;
        return PSM_OK;
    }
    int32_t rc = check_geometry(desc, config);
    if (rc != PSM_OK)
        return rc;

    flash_desc *copy = malloc(sizeof *copy);
    if (!copy) {
        printf("Error: no enough memory to alloc dev\n");
        return PSM_EFAIL;
    }
    *copy = *desc;
    if (!copy->image) {
        printf("Error: no enough memory use for psm zone\n");
        free(copy);
        return PSM_EFAIL;
    }
    psm_module *store = calloc(1, sizeof *store);
    if (!store) {
        free(copy);
        return PSM_ENOMEM;
    }
    rc = pthread_rwlock_init(&store->lock, NULL);
    if (rc != 0) {
        free(store);
        free(copy);
        return rc;
    }
    fill_store(store, copy, config);

    pthread_rwlock_wrlock(&store->lock);
    rc = recover(store);
    pthread_rwlock_unlock(&store->lock);
    if (rc != PSM_OK) {
        pthread_rwlock_destroy(&store->lock);
        free(store);
        free(copy);
        return rc;
    }
    registry_add(store);
    if (out)
        *out = store;
    return PSM_OK;
}

int32_t psm_module_deinit(psm_module **handle)
{
    if (!handle)
        return PSM_EFAIL;
    psm_module *store = *handle;
    if (!store)
        return PSM_OK;
    /* Waits for every open object of the store to be closed. */
    pthread_rwlock_wrlock(&store->lock);
    pthread_rwlock_unlock(&store->lock);
    pthread_rwlock_destroy(&store->lock);
    free(store->desc);
    registry_remove(store);
    memset(store, 0, sizeof *store);
    free(store);
    return PSM_OK;
}

int32_t psm_format(psm_module *store)
{
    if (!store)
        return PSM_EINVAL;
    if (psm_store_read_only(store))
        return PSM_EPERM;
    pthread_rwlock_wrlock(&store->lock);
    int32_t rc = psm_flash_erase(store, 0, store->logical_size);
    int32_t scanned = psm_scan(store);
    pthread_rwlock_unlock(&store->lock);
    return rc != PSM_OK ? rc : scanned;
}
