/* Whole-variable calls: one open, transfer and close under one lock. */
#include "brindle.h"
#include "psm_object.h"
#include "psm_store.h"

int32_t psm_set_variable(psm_module *store, const char *name, const uint8_t *value, uint32_t len)
{
    if (!store || !name || !value)
        return PSM_EINVAL;
    /* A length of half the area or more is refused before the lock is taken: an 8192-byte store
       accepts at most 4095 value bytes here. */
    if (len >= PSM_RECORD_MAX || len >= store->logical_size / 2)
        return PSM_EINVAL;
    pthread_rwlock_wrlock(&store->lock);
    psm_object object = {0};
    int32_t rc = psm_object_begin_write(store, &object, name, len, 0);
    /* An empty value has nothing to append and goes straight to commit; a failed append skips the
       commit. */
    if (rc == PSM_OK && len > 0)
        rc = psm_object_append(&object, value, len);
    if (rc == PSM_OK)
        rc = psm_object_commit(&object);
    pthread_rwlock_unlock(&store->lock);
    return rc;
}

int32_t psm_get_variable(psm_module *store, const char *name, uint8_t *buf, uint32_t buflen)
{
    if (!store || !name || !buf || buflen == 0)
        return PSM_EINVAL;
    pthread_rwlock_rdlock(&store->lock);
    psm_object object = {0};
    int32_t rc = psm_object_begin_read(store, &object, name);
    /* A value too long for the buffer is refused whole, before any byte is copied; a negative
       lookup result passes through unchanged. */
    if (rc >= 0 && (uint32_t)rc > buflen)
        rc = PSM_ENOSPC;
    else if (rc >= 0)
        rc = psm_object_take(&object, buf, buflen);
    pthread_rwlock_unlock(&store->lock);
    return rc;
}
