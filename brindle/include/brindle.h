/*
 * brindle: the PSM store library.
 *
 * A PSM area is a byte image of a flash partition that holds named variables
 * (objects) in an append-only log with a power-cut-safe compaction. The device
 * firmware reads the same bytes, so every write follows the on-flash format
 * exactly. All exports use C linkage and return a signed 32-bit status:
 * 0 (or a count where stated) on success, one of the PSM_E* codes on failure.
 *
 * Threads: every store has one reader/writer lock. Read opens hold it shared,
 * write opens, deletes, formats and the recovery inside psm_module_init hold it
 * exclusively. An open object keeps the lock until psm_object_close, which must
 * run on the thread that opened it; that thread must close the object before it
 * makes any other call on the same store.
 */
#ifndef BRINDLE_H
#define BRINDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRINDLE_API __declspec(dllexport)
#else
#define BRINDLE_API __attribute__((visibility("default")))
#endif

/* Status codes. */
#define PSM_OK 0
#define PSM_EFAIL (-1)     /* not found, damaged log, failed copy, read-back mismatch */
#define PSM_EPERM (-2)     /* read-only store, write through a read object, too few sectors */
#define PSM_ENOMEM (-13)   /* out of memory */
#define PSM_EINVAL (-23)   /* invalid argument or offset out of range */
#define PSM_ENOSPC (-29)   /* no space, reserved length exceeded, ids exhausted, buffer too small */
#define PSM_ECHECKSUM (-36) /* stored checksum does not match the value read */

/* Kinds of flash descriptor. */
#define PSM_FLASH_KIND_IMAGE 1 /* an area held in a memory image (the only kind) */

/* Modes of psm_object_open. */
#define PSM_MODE_READ 1
#define PSM_MODE_WRITE 2

/* Bits of the option word of psm_object_open. */
#define PSM_OPTION_CLEAR_FLAG2 0x1u /* the new record's flags byte loses bit 2 */
#define PSM_OPTION_CLEAR_FLAG1 0x2u /* flags bit 1 is cleared; implies PSM_OPTION_CLEAR_FLAG2 */

/* Number of bridge slots of pc_psm_init / pc_psm_uninit. */
#define PSM_SLOT_COUNT 32

/* Where a PSM area lives. The caller fills it; psm_module_init copies it. */
typedef struct flash_desc {
    uint8_t kind;         /* PSM_FLASH_KIND_IMAGE */
    uint32_t base;        /* offset of the area's first byte in `image` */
    uint32_t size;        /* area length in bytes */
    uint32_t sector_size; /* erase unit S, a power of two */
    uint32_t block_size;  /* usable bytes B at the start of each sector: 64 <= B <= S, a power of two */
    uint8_t *image;       /* memory image of flash address 0; must hold base + size bytes */
    uint32_t index;       /* the caller's slot number; tells stores over one image apart */
} flash_desc;

/* Optional store configuration (8 bytes). Only `read_only` is looked at. */
typedef struct psm_config {
    uint32_t read_only; /* non-zero: scan only, refuse every change */
    uint32_t reserved;
} psm_config;

typedef struct psm_module psm_module; /* one attached area */
typedef struct psm_object psm_object; /* one open object */

/*
 * Attaches a store to the area described by `desc`.
 * Needs: `desc` (required); `out` may be null; `config` may be null. A second
 * call with the same kind, base, image and index returns the same store and
 * touches nothing. Otherwise the area needs two sectors (one when read-only).
 * Returns: 0 with *out set, or PSM_EINVAL (bad geometry or null desc), PSM_EPERM
 * (too few sectors), PSM_EFAIL (no image, unrecoverable area), PSM_ENOMEM, or the
 * positive code of the lock library. *out is set to null first.
 * Changes: finishes or cleans up an interrupted compaction and compacts a
 * damaged log, so the image may be rewritten in place (never for read-only).
 */
BRINDLE_API int32_t psm_module_init(const flash_desc *desc, psm_module **out, const psm_config *config);

/*
 * Detaches a store. Needs: the address of a store pointer. Waits until every
 * open object of the store is closed, then frees the store. The caller's
 * pointer is not cleared. Returns: PSM_EFAIL for a null address, else 0.
 * Changes: nothing in the image.
 */
BRINDLE_API int32_t psm_module_deinit(psm_module **store);

/*
 * Erases the whole area. Needs: an attached, writable store.
 * Returns: 0, PSM_EINVAL (null), PSM_EPERM (read-only) or a failure of the erase.
 * Changes: every byte of the area becomes 0xFF; every object is gone.
 */
BRINDLE_API int32_t psm_format(psm_module *store);

/*
 * Opens the object `name` (NUL-terminated, 1 to 255 bytes) for reading
 * (mode PSM_MODE_READ) or for writing a new value of at most `max_len` bytes
 * (mode PSM_MODE_WRITE). `options` may be null; when bit 1 is set, bit 0 is set
 * as well and the word is written back. The store's lock stays held until
 * psm_object_close.
 * Returns: the stored value length (read) or 0 (write) with *out set;
 * PSM_EFAIL (read: not found), PSM_EINVAL, PSM_EPERM (write on a read-only
 * store), PSM_ENOSPC (no room even after compaction, ids exhausted), PSM_ENOMEM.
 * Changes (write): may compact the area; writes the new record's header and name.
 */
BRINDLE_API int32_t psm_object_open(psm_module *store, const char *name, int32_t mode, uint32_t max_len,
                                    uint32_t *options, psm_object **out);

/*
 * Reads up to `len` bytes of the value from the current position.
 * Returns: the number of bytes read, 0 at the end of the value or for an object
 * opened for writing, PSM_EINVAL, or PSM_ECHECKSUM when the last bytes complete
 * a value whose stored checksum does not match (the position then stays, so a
 * repeated read reports it again). Changes: nothing in the image.
 */
BRINDLE_API int32_t psm_object_read(psm_object *object, uint8_t *buf, uint32_t len);

/*
 * Appends `len` (> 0) bytes to the value of an object opened for writing.
 * Returns: 0, PSM_EINVAL, PSM_EPERM (read object) or PSM_ENOSPC (more than the
 * length reserved at open; nothing is written). Changes: the value bytes.
 */
BRINDLE_API int32_t psm_object_write(psm_object *object, const uint8_t *data, uint32_t len);

/*
 * Closes an object and releases the store's lock. For a write object this
 * commits the value: checksum and length are written, then the previous record
 * of the name is marked obsolete. Returns: the status of the commit
 * (PSM_EINVAL for a null address). The object is always freed and *object set
 * to null.
 */
BRINDLE_API int32_t psm_object_close(psm_object **object);

/*
 * Deletes the object `name`. Returns: 0 (also when it is not present),
 * PSM_EINVAL, PSM_EPERM (read-only store) or a failure of the write.
 * Changes: the active record's flags byte becomes 0xFE.
 */
BRINDLE_API int32_t psm_object_delete(psm_module *store, const char *name);

/*
 * Stores `len` bytes at `value` (non-null, also for len 0) under `name`,
 * replacing any previous value, as one open/write/close under one lock.
 * Returns: 0 or an error of psm_object_open / psm_object_write / psm_object_close.
 */
BRINDLE_API int32_t psm_set_variable(psm_module *store, const char *name, const uint8_t *value, uint32_t len);

/*
 * Copies the value of `name` into `buf` (capacity `buflen` > 0).
 * Returns: the value length, PSM_EFAIL (not found), PSM_EINVAL, PSM_ENOSPC
 * (value longer than buflen) or PSM_ECHECKSUM (the bytes are still copied).
 */
BRINDLE_API int32_t psm_get_variable(psm_module *store, const char *name, uint8_t *buf, uint32_t buflen);

/*
 * Unpacks the PSM area `psm_buf` (`psm_len` bytes, sectors of 4096 bytes) into
 * the wrap buffer `wrap_buf` (`wrap_len` bytes): a u32 count N, then per
 * variable a 256-byte NUL-padded name, a u32 length and the value bytes; the
 * rest is zero. Records that do not fit are left out (the count still says N).
 * Needs: index < PSM_SLOT_COUNT, not used by another thread at the same time.
 * Returns: 0 or -1 (after a console message). Changes: records psm_len for the
 * slot; may repair an interrupted update in psm_buf.
 */
BRINDLE_API int32_t pc_psm_init(uint32_t index, uint8_t *psm_buf, uint32_t psm_len, uint8_t *wrap_buf,
                                uint32_t wrap_len);

/*
 * Formats `psm_buf` and writes every variable of `wrap_buf` into it, in wrap
 * order. Needs: a preceding pc_psm_init on the same index; its recorded area
 * length is used and `psm_len` must be at least that long. The wrap buffer is
 * read only within `wrap_len` bytes: a record that runs past it ends the walk.
 * Variables that cannot be stored are skipped.
 * Returns: 0 or -1 (after a console message). Changes: all of the area.
 */
BRINDLE_API int32_t pc_psm_uninit(uint32_t index, uint8_t *psm_buf, uint32_t psm_len, uint8_t *wrap_buf,
                                  uint32_t wrap_len);

#ifdef __cplusplus
}
#endif

#endif /* BRINDLE_H */
