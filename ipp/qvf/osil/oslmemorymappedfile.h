/* oslmemorymappedfile: read-only mapping of a whole file. */
#ifndef OSLMEMORYMAPPEDFILE_H
#define OSLMEMORYMAPPEDFILE_H

#include "qvf/base/qvbdefs.h"

struct DTBuffer;

typedef struct oslmemorymappedfile {
  void* address; /* null or MAP_FAILED when there is no mapping */
  int fd;        /* -1 when there is none */
  size_t size;   /* the file's size when it was mapped */
} oslmemorymappedfile;

QV_API int32_t oslmemorymappedfile_platformSupported(void);
/* Maps the file; 3 missing argument, 6 memory, 2305 open or status failure,
 * 12 mapping failure (an empty file, or one of 4 GiB or more). */
QV_API DRESULT oslmemorymappedfile_memoryMapFile(const char* path, oslmemorymappedfile** out);
/* Describes the mapping as a DTBuffer without copying; valid until unmap. */
QV_API DRESULT oslmemorymappedfile_asBuffer(const oslmemorymappedfile* mapping, struct DTBuffer* buffer);
QV_API void oslmemorymappedfile_unmapFile(oslmemorymappedfile* mapping);

#endif
