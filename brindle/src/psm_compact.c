#include "psm_compact.h"

#include <string.h>

#include "psm_crc.h"
#include "psm_flash.h"

#define PSM_SWAP_FIRST_MARK 0x55AAu
#define PSM_SWAP_SECOND_MARK 0xAA55u
/* The swap copies start 4 bytes into the swap region; those stay erased. */
#define PSM_SWAP_GAP 4u
/* A copy carries at most this many active records. */
#define PSM_COPY_MAX_RECORDS 512u

psm_swap_status psm_swap_classify(const uint8_t raw[PSM_SWAP_DESCRIPTOR_SIZE], uint32_t *swap_start)
{
    int all_erased = 1;
    for (uint32_t i = 0; i < PSM_SWAP_DESCRIPTOR_SIZE; ++i)
        all_erased &= raw[i] == 0xFF;
    if (all_erased)
        return PSM_SWAP_IDLE;
    uint32_t start = psm_get_u32(raw);
    uint32_t check = psm_get_u32(raw + 4);
    uint16_t first = psm_get_u16(raw + 8);
    uint16_t second = psm_get_u16(raw + 10);
    uint16_t second_inverted = (uint16_t)~second;
    if (first == second_inverted && start == ~check) {
        *swap_start = start;
        return PSM_SWAP_VALID;
    }
    return PSM_SWAP_OTHER;
}

/* Copies one active record of total size `size` from `from` to `to` with the
 * new id `id`. A record whose stored checksum does not match its bytes lands
 * as an obsolete copy, so the copy back drops it. */
static int32_t copy_record(psm_module *store, uint32_t from, uint32_t to, const psm_header *source, uint16_t id)
{
    psm_header copy = *source;
    copy.id = id;
    copy.crc = PSM_CRC_OPEN;
    uint8_t raw[PSM_HEADER_SIZE];
    psm_header_encode(&copy, raw);
    int32_t rc = psm_flash_write(store, to, raw, sizeof raw, 0);
    if (rc != PSM_OK)
        return rc;

    uint32_t checksum = 0;
    uint32_t body = (uint32_t)source->name_length + source->data_length;
    uint8_t piece[PSM_PIECE_SIZE];
    for (uint32_t done = 0; done < body;) {
        uint32_t size = body - done < PSM_PIECE_SIZE ? body - done : PSM_PIECE_SIZE;
        rc = psm_flash_read(store, from + PSM_HEADER_SIZE + done, piece, size);
        if (rc != PSM_OK)
            return rc;
        rc = psm_flash_write(store, to + PSM_HEADER_SIZE + done, piece, size, 0);
        if (rc != PSM_OK)
            return rc;
        checksum = psm_crc_update(checksum, piece, size);
        done += size;
    }

    if (psm_crc_fold_header(checksum, source) == source->crc) {
        uint8_t crc[4];
        psm_put_u32(crc, psm_crc_fold_header(checksum, &copy));
        return psm_flash_write(store, to + PSM_OFFSET_CRC, crc, sizeof crc, 0);
    }
    static const uint8_t obsolete = PSM_FLAGS_OBSOLETE;
    return psm_flash_write(store, to + PSM_OFFSET_FLAGS, &obsolete, 1, 0);
}

/* Copies the active records of [from, to) to `dest` onward, renumbered from 1,
 * each ending below `limit`. Returns 0 at the end of the log or range (also
 * when fewer bytes than a header are left before `to`),
 * PSM_EFAIL for a damaged record, a record that does not fit, too many
 * records, or a failing transfer. */
static int32_t copy_records(psm_module *store, uint32_t from, uint32_t to, uint32_t dest, uint32_t limit)
{
    uint32_t copied = 0;
    /* A header needs 12 bytes: fewer before `to` hold no record. The copy back
     * ends at the swap descriptor, and a swap copy may end up to 11 bytes
     * before it; a header read there would take the descriptor's bytes. */
    while ((uint64_t)from + PSM_HEADER_SIZE <= to) {
        uint8_t raw[PSM_HEADER_SIZE];
        if (psm_flash_read(store, from, raw, sizeof raw) != PSM_OK)
            return PSM_EFAIL;
        psm_header header;
        psm_header_decode(raw, &header);
        if (header.magic == PSM_MAGIC_END)
            return PSM_OK;
        if (header.data_length == PSM_LENGTH_OPEN || header.data_length >= store->logical_size / 2)
            return PSM_EFAIL;
        if (header.magic != PSM_MAGIC_RECORD)
            return PSM_OK;
        uint32_t size = psm_record_size(&header);
        if (psm_record_active(&header)) {
            /* Counted at the record, not at the loop head: a log of exactly
             * 512 objects must still copy back from the swap region, where
             * the walk goes on to its end marker after the last copy. */
            if (copied == PSM_COPY_MAX_RECORDS)
                return PSM_EFAIL;
            if ((uint64_t)dest + size >= limit)
                return PSM_EFAIL;
            ++copied;
            if (copy_record(store, from, dest, &header, (uint16_t)copied) != PSM_OK)
                return PSM_EFAIL;
            dest += size;
        }
        if ((uint64_t)from + size > UINT32_MAX)
            return PSM_EFAIL;
        from += size;
    }
    return PSM_OK;
}

static int32_t write_descriptor(psm_module *store, const uint8_t *bytes, uint32_t at, uint32_t n)
{
    return psm_flash_write(store, store->logical_size - PSM_SWAP_DESCRIPTOR_SIZE + at, bytes, n, 1);
}

/* Erases [start, T); start is taken up to a whole block first. */
static int32_t final_erase(psm_module *store, uint32_t start)
{
    uint64_t aligned = ((uint64_t)start + store->block_size - 1) / store->block_size * store->block_size;
    if (aligned > store->logical_size)
        return PSM_EFAIL;
    return psm_flash_erase(store, (uint32_t)aligned, store->logical_size - (uint32_t)aligned) == PSM_OK
               ? PSM_OK
               : PSM_EFAIL;
}

/* End of the last active record in [0, E) (0 when there is none). The scan
 * that set E checked every header before it, so the walk can trust them. */
static int32_t live_end(const psm_module *store, uint32_t *end)
{
    uint32_t o = 0;
    *end = 0;
    while (o < store->end) {
        uint8_t raw[PSM_HEADER_SIZE];
        if (psm_flash_read(store, o, raw, sizeof raw) != PSM_OK)
            return PSM_EFAIL;
        psm_header header;
        psm_header_decode(raw, &header);
        if (header.magic != PSM_MAGIC_RECORD)
            break;
        uint64_t next = (uint64_t)o + psm_record_size(&header);
        if (next > UINT32_MAX)
            return PSM_EFAIL;
        if (psm_record_active(&header))
            *end = (uint32_t)next;
        o = (uint32_t)next;
    }
    return PSM_OK;
}

static int32_t copy_to_swap(psm_module *store, uint32_t *swap_start)
{
    uint32_t T = store->logical_size;
    uint64_t room = (uint64_t)T - PSM_SWAP_DESCRIPTOR_SIZE;
    if (store->used > room)
        return PSM_EFAIL;
    uint32_t s = psm_round_down(room - store->used, store->block_size);
    /* The copies start 4 bytes into the swap region and must end below the
     * descriptor. When the rounding leaves less room than that (U within 4
     * bytes of a block multiple below T - 12) the copy could never succeed
     * and every later write would fail, so the region starts a block lower,
     * as long as the log still ends below it. */
    uint32_t live = 0;
    if (live_end(store, &live) != PSM_OK)
        return PSM_EFAIL;
    if ((uint64_t)s + PSM_SWAP_GAP + store->used >= room && s >= store->block_size &&
        live <= s - store->block_size)
        s -= store->block_size;
    /* A log written by these rules never reaches the swap start. One written
     * elsewhere may: the erase below may then take obsolete records and an
     * unfinished one (the copy skips them anyway), but never an active one. */
    if (live > s)
        return PSM_EFAIL;
    if (psm_flash_erase(store, s, T - s) != PSM_OK)
        return PSM_EFAIL;
    uint8_t start[8];
    psm_put_u32(start, s);
    psm_put_u32(start + 4, ~s);
    if (write_descriptor(store, start, 0, sizeof start) != PSM_OK)
        return PSM_EFAIL;
    /* Only [0, live) is copied: what follows holds no active record and may
     * already be erased. */
    int32_t rc = copy_records(store, 0, live, s + PSM_SWAP_GAP, T - PSM_SWAP_DESCRIPTOR_SIZE);
    if (rc != PSM_OK)
        return rc;
    uint8_t marks[4];
    psm_put_u16(marks, PSM_SWAP_FIRST_MARK);
    psm_put_u16(marks + 2, PSM_SWAP_SECOND_MARK);
    if (write_descriptor(store, marks, 8, sizeof marks) != PSM_OK)
        return PSM_EFAIL;
    *swap_start = s;
    return PSM_OK;
}

static int32_t copy_back(psm_module *store, uint32_t s)
{
    uint32_t T = store->logical_size;
    int32_t rc = psm_flash_erase(store, 0, s);
    if (rc != PSM_OK)
        return rc;
    rc = copy_records(store, s + PSM_SWAP_GAP, T - PSM_SWAP_DESCRIPTOR_SIZE, 0, s);
    if (rc != PSM_OK)
        return rc;
    static const uint8_t done[PSM_SWAP_DESCRIPTOR_SIZE] = {0};
    rc = write_descriptor(store, done, 0, sizeof done);
    if (rc != PSM_OK)
        return rc;
    return final_erase(store, s);
}

int32_t psm_compact(psm_module *store, psm_compact_state state, uint32_t swap_start)
{
    switch (state) {
    case PSM_COMPACT_START: {
        int32_t rc = copy_to_swap(store, &swap_start);
        if (rc != PSM_OK)
            return rc;
        return copy_back(store, swap_start);
    }
    case PSM_COMPACT_COPY_BACK:
        return copy_back(store, swap_start);
    case PSM_COMPACT_CLEAN_TAIL:
        return final_erase(store, store->end);
    case PSM_COMPACT_NONE:
        return PSM_OK;
    }
    return PSM_EFAIL;
}
