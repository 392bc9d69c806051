/* oslfile: buffered files through stdio. A handle keeps the FILE, the open
 * flags and the path, so that it can be opened again by oslfile_clone. */
#ifndef OSLFILE_H
#define OSLFILE_H

#include <stdio.h>

#include "qvf/base/qvbdefs.h"

/* Open flags (a bit set). */
#define OSLFILE_READ   0x1u
#define OSLFILE_WRITE  0x2u
#define OSLFILE_BINARY 0x10u
#define OSLFILE_TEXT   0x20u
#define OSLFILE_KEEP   0x1000u /* with READ|WRITE: update without truncating */

/* Seek origins; any other value is taken as from the start. */
#define OSLFILE_SEEK_CURRENT 1
#define OSLFILE_SEEK_START   2
#define OSLFILE_SEEK_END     3

typedef struct oslfile {
  FILE* fp;       /* first member: the stdio stream */
  uint32_t flags; /* the flags given to oslfile_open */
  char* path;     /* full copy of the path, owned */
} oslfile;

QV_API DRESULT oslfile_open(const char* path, uint32_t flags, oslfile** out);
/* Opens the same file again, positioned at its start. A handle that was
 * opened for writing without OSLFILE_KEEP is refused with 4: opening it
 * again would truncate the file that the first handle is writing. */
QV_API DRESULT oslfile_clone(const oslfile* handle, oslfile** out);
QV_API void oslfile_close(oslfile* handle);
QV_API uint32_t oslfile_read(oslfile* handle, void* buffer, uint32_t n);
QV_API uint32_t oslfile_write(oslfile* handle, const void* buffer, uint32_t n);
QV_API DRESULT oslfile_seek(oslfile* handle, int32_t offset, int32_t origin);
/* The current position; 2310 when the system cannot tell it or it lies at
 * 4 GiB or beyond. */
QV_API DRESULT oslfile_pos(oslfile* handle, uint32_t* out);
/* The file's size; the position is left where it was. A file of 4 GiB or
 * more gives UINT32_MAX (never its size modulo 4 GiB). */
QV_API uint32_t oslfile_size(oslfile* handle);
QV_API int32_t oslfile_eof(oslfile* handle);
QV_API DRESULT oslfile_flush(oslfile* handle);
QV_API DRESULT oslfile_remove(const char* path);

#endif
