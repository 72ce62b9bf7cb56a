#include "psm_flash.h"

#include <string.h>

#ifdef BRINDLE_FAULT_INJECTION
#include "psm_fault.h"
#define ADMIT(n) psm_fault_admit(n)
#else
#define ADMIT(n) (n)
#endif

/* Copies one block piece into the image; the test build also notes bits the
 * write raises (flash cannot raise a bit without an erase). */
static void program(uint8_t *image, const uint8_t *data, uint32_t n)
{
#ifdef BRINDLE_FAULT_INJECTION
    for (uint32_t i = 0; i < n; ++i)
        psm_fault_note_program(image[i], data[i]);
#endif
    memcpy(image, data, n);
}

static int range_inside(const psm_module *store, uint32_t o, uint32_t n)
{
    return (uint64_t)o + n <= store->logical_size;
}

/* The image byte that holds logical offset o: the last S - B bytes of every
 * sector are skipped. */
static uint8_t *image_at(const psm_module *store, uint32_t o)
{
    uint64_t block = o / store->block_size;
    uint64_t address = (uint64_t)store->base + o + block * (store->sector_size - store->block_size);
    return store->image + address;
}

/* Bytes from o to the end of its block. */
static uint32_t block_rest(const psm_module *store, uint32_t o)
{
    return store->block_size - o % store->block_size;
}

int32_t psm_flash_read(const psm_module *store, uint32_t o, void *buf, uint32_t n)
{
    if (!range_inside(store, o, n))
        return PSM_EINVAL;
    uint8_t *out = buf;
    while (n > 0) {
        uint32_t piece = block_rest(store, o) < n ? block_rest(store, o) : n;
        memcpy(out, image_at(store, o), piece);
        out += piece;
        o += piece;
        n -= piece;
    }
    return PSM_OK;
}

static int32_t verify_range(const psm_module *store, uint32_t o, const uint8_t *expected, uint32_t n)
{
    uint8_t piece[PSM_PIECE_SIZE];
    while (n > 0) {
        uint32_t size = n < PSM_PIECE_SIZE ? n : PSM_PIECE_SIZE;
        int32_t rc = psm_flash_read(store, o, piece, size);
        if (rc != PSM_OK)
            return rc;
        if (memcmp(piece, expected, size) != 0)
            return PSM_EFAIL;
        o += size;
        expected += size;
        n -= size;
    }
    return PSM_OK;
}

int32_t psm_flash_write(psm_module *store, uint32_t o, const void *data, uint32_t n, int verify)
{
    if (!range_inside(store, o, n))
        return PSM_EINVAL;
    const uint8_t *in = data;
    uint32_t reaching = ADMIT(n); /* all of it, except across an emulated power cut */
    uint32_t at = o;
    for (uint32_t left = reaching; left > 0;) {
        uint32_t piece = block_rest(store, at) < left ? block_rest(store, at) : left;
        program(image_at(store, at), in, piece);
        in += piece;
        at += piece;
        left -= piece;
    }
#ifdef BRINDLE_FAULT_INJECTION
    /* A cut in the middle of programming a byte leaves it half done. */
    if (reaching < n) {
        uint8_t *torn = image_at(store, at);
        *torn = psm_fault_torn_program(*torn, *in);
    }
#endif
    return verify ? verify_range(store, o, data, n) : PSM_OK;
}

int32_t psm_flash_erase(psm_module *store, uint32_t o, uint32_t n)
{
    if (o % store->block_size != 0 || n % store->block_size != 0 || !range_inside(store, o, n))
        return PSM_EINVAL;
    uint32_t first_sector = o / store->block_size;
    uint32_t sectors = n / store->block_size;
    /* Whole sectors, unused tails included (at most sector count * S <= size,
     * so it fits 32 bits); a cut erase clears only a prefix. */
    uint32_t physical = sectors * store->sector_size;
    uint32_t reaching = ADMIT(physical);
    uint8_t *start = store->image + store->base + (uint64_t)first_sector * store->sector_size;
    memset(start, 0xFF, reaching);
#ifdef BRINDLE_FAULT_INJECTION
    if (reaching < physical)
        start[reaching] = psm_fault_torn_erase(start[reaching]);
#endif
    return PSM_OK;
}
