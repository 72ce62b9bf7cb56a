/* The wrap-buffer bridge of the desktop program: pc_psm_init unpacks an area
 * into a flat list of variables, pc_psm_uninit packs such a list into a freshly
 * formatted area. Each caller slot (0..31) keeps its state in a fixed table;
 * different slots may be used from different threads at once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brindle.h"
#include "psm_log.h"
#include "psm_record.h"
#include "psm_store.h"

#define WRAP_NAME_SIZE 256u
#define WRAP_COUNT_SIZE 4u
#define WRAP_LENGTH_SIZE 4u
#define BRIDGE_SECTOR_SIZE 4096u

typedef struct cached_obj {
    char name[WRAP_NAME_SIZE];
    int32_t length; /* a negative value is the error of opening the name */
    uint8_t *value;
} cached_obj;

typedef struct psm_slot {
    cached_obj *objs;
    int32_t count;         /* entries listed */
    uint32_t area_length;  /* recorded by the last pc_psm_init */
    int32_t filled;        /* entries named so far */
    psm_module *store;     /* while a call runs */
} psm_slot;

static psm_slot slots[PSM_SLOT_COUNT];

static int32_t attach(uint32_t index, uint8_t *psm_buf, uint32_t length, psm_module **store)
{
    flash_desc desc = {
        .kind = PSM_FLASH_KIND_IMAGE,
        .base = 0,
        .size = length,
        .sector_size = BRIDGE_SECTOR_SIZE,
        .block_size = BRIDGE_SECTOR_SIZE,
        .image = psm_buf,
        .index = index,
    };
    if (psm_module_init(&desc, store, NULL) != PSM_OK) {
        printf("%s: init failed\r\n", "prepare_flash_desc");
        return PSM_EFAIL;
    }
    return PSM_OK;
}

static psm_slot *slot_of(const psm_module *store, const char *caller)
{
    if (store->index >= PSM_SLOT_COUNT) {
        printf("[ERROR]%s:can`t find psm handle\n", caller);
        return NULL;
    }
    return &slots[store->index];
}

static int psm_list_callback1(psm_module *store, const char *name)
{
    (void)name;
    psm_slot *slot = slot_of(store, "psm_list_callback1");
    if (!slot)
        return -1;
    ++slot->count;
    return 0;
}

static int psm_list_callback2(psm_module *store, const char *name)
{
    psm_slot *slot = slot_of(store, "psm_list_callback2");
    if (!slot)
        return -1;
    /* The area is not changed between the two listings; the bound keeps the
     * table safe regardless. */
    if (slot->filled >= slot->count)
        return -1;
    strncpy(slot->objs[slot->filled].name, name, WRAP_NAME_SIZE - 1);
    ++slot->filled;
    return 0;
}

static int valid_call(uint32_t index, const uint8_t *psm_buf, const uint8_t *wrap_buf)
{
    if (index >= PSM_SLOT_COUNT) {
        printf("ERROR: invaild index(%d)\n", (int)index);
        return 0;
    }
    if (!psm_buf || !wrap_buf) {
        printf("illegal psm or wrap buff\n");
        return 0;
    }
    return 1;
}

static void free_values(cached_obj *objs, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        free(objs[i].value);
}

static int32_t value_length(psm_module *store, const char *name)
{
    psm_object *object = NULL;
    int32_t length = psm_object_open(store, name, PSM_MODE_READ, 0, NULL, &object);
    if (object)
        psm_object_close(&object);
    return length;
}

/* Reads every listed variable's value; −1 when one cannot be opened or its
 * buffer cannot be allocated (the values read so far are freed). */
static int32_t load_values(uint32_t index, psm_slot *slot)
{
    for (int32_t i = 0; i < slot->count; ++i) {
        cached_obj *entry = &slot->objs[i];
        entry->length = value_length(slot->store, entry->name);
        /* One spare byte: a zero-length value still gets a buffer. */
        entry->value = entry->length >= 0 ? calloc((size_t)entry->length + 1, 1) : NULL;
        if (!entry->value) {
            printf("%d calloc cached_objs value failed\n", (int)index);
            free_values(slot->objs, i);
            return PSM_EFAIL;
        }
        if (entry->length > 0)
            psm_get_variable(slot->store, entry->name, entry->value, (uint32_t)entry->length);
        /* The value as text stops at its first NUL and never passes its length. */
        int shown = (int)strnlen((const char *)entry->value, (size_t)entry->length);
        printf("%s:%.*s:%d\r\n", entry->name, shown, (const char *)entry->value, (int)entry->length);
    }
    return PSM_OK;
}

/* Copies the pieces that fit; at the first one that does not, zeroes the rest
 * of the buffer and stops. */
typedef struct wrap_writer {
    uint8_t *buf;
    uint32_t length;
    uint32_t position;
    int full;
} wrap_writer;

static void wrap_put(wrap_writer *writer, const void *piece, uint32_t size)
{
    if (writer->full)
        return;
    if (size > writer->length - writer->position) {
        memset(writer->buf + writer->position, 0, writer->length - writer->position);
        writer->full = 1;
        return;
    }
    memcpy(writer->buf + writer->position, piece, size);
    writer->position += size;
}

static void fill_wrap(const psm_slot *slot, uint8_t *wrap_buf, uint32_t wrap_len)
{
    wrap_writer writer = {wrap_buf, wrap_len, 0, 0};
    uint8_t number[4];
    psm_put_u32(number, (uint32_t)slot->count);
    wrap_put(&writer, number, sizeof number);
    for (int32_t i = 0; i < slot->count; ++i) {
        const cached_obj *entry = &slot->objs[i];
        wrap_put(&writer, entry->name, WRAP_NAME_SIZE);
        psm_put_u32(number, (uint32_t)entry->length);
        wrap_put(&writer, number, sizeof number);
        wrap_put(&writer, entry->value, (uint32_t)entry->length);
    }
}

static int32_t init_failed(psm_slot *slot)
{
    psm_module_deinit(&slot->store);
    slot->store = NULL;
    slot->count = 0;
    slot->filled = 0;
    return PSM_EFAIL;
}

int32_t pc_psm_init(uint32_t index, uint8_t *psm_buf, uint32_t psm_len, uint8_t *wrap_buf, uint32_t wrap_len)
{
    if (!valid_call(index, psm_buf, wrap_buf))
        return PSM_EFAIL;
    psm_slot *slot = &slots[index];
    slot->area_length = psm_len;
    if (attach(index, psm_buf, psm_len, &slot->store) != PSM_OK)
        return PSM_EFAIL;

    slot->count = 0;
    slot->filled = 0;
    psm_list_objects(slot->store, psm_list_callback1);
    slot->objs = calloc((size_t)slot->count + 1, sizeof *slot->objs);
    if (!slot->objs) {
        printf("%d calloc cached_objs failed\n", (int)index);
        return init_failed(slot);
    }
    psm_list_objects(slot->store, psm_list_callback2);
    if (load_values(index, slot) != PSM_OK) {
        free(slot->objs);
        slot->objs = NULL;
        return init_failed(slot);
    }
    fill_wrap(slot, wrap_buf, wrap_len);

    psm_module_deinit(&slot->store);
    slot->store = NULL;
    free_values(slot->objs, slot->count);
    free(slot->objs);
    slot->objs = NULL;
    slot->count = 0;
    slot->filled = 0;
    return PSM_OK;
}

/* Reads wrap records within the buffer's length. */
typedef struct wrap_reader {
    const uint8_t *buf;
    uint32_t length;
    uint32_t position;
} wrap_reader;

static int wrap_take(wrap_reader *reader, const uint8_t **piece, uint32_t size)
{
    if (size > reader->length - reader->position)
        return 0;
    *piece = reader->buf + reader->position;
    reader->position += size;
    return 1;
}

int32_t pc_psm_uninit(uint32_t index, uint8_t *psm_buf, uint32_t psm_len, uint8_t *wrap_buf, uint32_t wrap_len)
{
    if (!valid_call(index, psm_buf, wrap_buf))
        return PSM_EFAIL;
    psm_slot *slot = &slots[index];
    /* The area is rewritten over the length recorded by pc_psm_init; a
     * shorter buffer would be written past its end. */
    if (psm_len < slot->area_length) {
        printf("%s: init failed\r\n", "prepare_flash_desc");
        return PSM_EFAIL;
    }
    if (attach(index, psm_buf, slot->area_length, &slot->store) != PSM_OK)
        return PSM_EFAIL;
    psm_format(slot->store);

    wrap_reader reader = {wrap_buf, wrap_len, 0};
    const uint8_t *piece;
    int32_t count = wrap_take(&reader, &piece, WRAP_COUNT_SIZE) ? (int32_t)psm_get_u32(piece) : 0;
    for (int32_t i = 0; i < count; ++i) {
        char name[WRAP_NAME_SIZE + 1];
        if (!wrap_take(&reader, &piece, WRAP_NAME_SIZE))
            break;
        memcpy(name, piece, WRAP_NAME_SIZE);
        name[WRAP_NAME_SIZE] = '\0'; /* a name field without a NUL is refused by the store */
        if (!wrap_take(&reader, &piece, WRAP_LENGTH_SIZE))
            break;
        uint32_t length = psm_get_u32(piece);
        if (!wrap_take(&reader, &piece, length))
            break;
        uint8_t *value = malloc((size_t)length + 1);
        if (!value) {
            printf("%d calloc cached_objs value failed\n", (int)index);
            psm_module_deinit(&slot->store);
            slot->store = NULL;
            return PSM_EFAIL;
        }
        memcpy(value, piece, length);
        psm_set_variable(slot->store, name, value, length);
        free(value);
    }
    psm_module_deinit(&slot->store);
    slot->store = NULL;
    return PSM_OK;
}
