/* quillet: prepares watch-face (dial) files for a firmware package.
 *
 * quillet_init names the output folder (emptied of files, given a fresh
 * thumbnail database); each quillet_append_dial_file then writes the fixed
 * dial, its video if it has one, and adds the dial to the database. Both take a
 * NUL-terminated UTF-16 path and are called from one thread. */
#ifndef QUILLET_QUILLET_H
#define QUILLET_QUILLET_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32)
#define QUILLET_EXPORT __declspec(dllexport)
#else
#define QUILLET_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success; 1 when the folder is missing and cannot be created; the
 * system's error code when the database cannot be written; the byte count of
 * a short database write. */
QUILLET_EXPORT int32_t quillet_init(const char16_t *folder);

/* 0 when the file was processed; the system's error code when it cannot be
 * opened or its video cannot be written; 6 when the file is rejected. */
QUILLET_EXPORT int32_t quillet_append_dial_file(const char16_t *path);

#ifdef __cplusplus
}
#endif

#endif
