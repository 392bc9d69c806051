/* Kivo storage: the Kivo object inside JPEG files.
 *
 * The object travels in consecutive APP4 segments right after SOI and the
 * leading application segments (other readers skip them). Each segment:
 *
 *   FF E4  L (2)  "QUORVEX" 00  n (2)  index (2)  S (4)  L - 18 object bytes
 *
 * big-endian, 19 <= L <= 65,535; 65,517 object bytes in every segment but
 * the last, n = ceil(S / 65,517), so a file grows by S + 20 n bytes. Outside
 * JPEG a raw Kivo stream is the object's bytes alone, starting "KIVO".
 *
 * Every function returns a DRESULT (3 for a null argument). Functions that
 * add or remove segments refuse (15) a JPEG with an "MPF" APP2 segment: the
 * shift would break its multi-picture offsets. Files are rewritten through
 * a temporary beside them and renamed over them only when complete. */
#ifndef KIVO_STORAGE_H
#define KIVO_STORAGE_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The object in memory: its size and owned bytes (the shape of a DTBuffer,
 * and accepted wherever one is). Never empty. */
typedef DTBuffer DTKivo;

/* Largest object read, written or stored (64 MiB): a larger S in a file is
 * refused before anything is allocated for it. */
#define DUVO_KIVO_MAX_SIZE (64u << 20)
/* Object bytes per full segment, and the bytes a segment adds around them. */
#define DUVO_KIVO_SEGMENT_DATA 65517u
#define DUVO_KIVO_SEGMENT_OVERHEAD 20u

/* S + 20 ceil(S / 65,517): how much an insertion grows a JPEG. */
QV_API DRESULT duvo_kivoGetStorageSizeForJpeg(const DTKivo* kivo, uint32_t* outSize);

/* Reads the object from a JPEG stream, or a raw "KIVO" stream; 7 when there
 * is none, 2817 when its segments disagree, 16 for damaged markers. */
QV_API DRESULT duvo_getKivo(DTStream* stream, DTKivo** out);
QV_API DRESULT duvo_getKivoFromFile(const char* path, DTKivo** out);
QV_API DRESULT duvo_getKivoFromFileHandle(oslfile* handle, DTKivo** out);
QV_API DRESULT duvo_getKivoFromMem(const DTBuffer* buffer, DTKivo** out);

/* Flag 1 when the JPEG holds Kivo segments; the stream is sought back to 0.
 * 1538 for a stream that cannot seek; on any failure the flag is 0 and the
 * failure's code is returned. */
QV_API DRESULT duvo_hasKivo(DTStream* stream, uint32_t* outFlag);
QV_API DRESULT duvo_hasKivoFromBuffer(const DTBuffer* buffer, uint32_t* outFlag);
QV_API DRESULT duvo_hasKivoFromFile(const char* path, uint32_t* outFlag);

/* The input JPEG written to the output with the object inserted (an older
 * object is replaced), or without its Kivo segments. */
QV_API DRESULT duvo_addKivo(const DTKivo* kivo, DTStream* in, DTStream* out);
QV_API DRESULT duvo_removeKivo(DTStream* in, DTStream* out);

/* Input and output must be different files (3, also through links); the
 * output is replaced only when complete. */
QV_API DRESULT duvo_addKivoToJpegFile(const char* inPath, const char* outPath, const DTKivo* kivo);
/* out->size is the capacity; *outSize the bytes written (0 on failure). */
QV_API DRESULT duvo_addKivoToJpegBuffer(const DTBuffer* in, DTBuffer* out, const DTKivo* kivo, uint32_t* outSize);
QV_API DRESULT duvo_addKivoToJpegBufferToFileHandle(const DTBuffer* in, const DTKivo* kivo, oslfile* handle);
/* In place: buffer->size is the capacity, jpegSize the JPEG's length (0:
 * measured). 2 when the grown JPEG would not fit (nothing changes), 3 for a
 * JPEG size above the capacity. */
QV_API DRESULT duvo_insertKivoIntoJpegBuffer(DTBuffer* buffer, const DTKivo* kivo, uint32_t jpegSize,
                                             uint32_t* outNewSize);
/* Rewrites the file with the object inserted; on failure it is untouched. */
QV_API DRESULT duvo_insertKivoIntoJpegFile(const char* path, const DTKivo* kivo);

/* The object itself as its DTBuffer view (not a copy). */
QV_API DRESULT duvo_kivoGetDataBuffer(DTKivo* kivo, DTBuffer** out);
/* Frees the bytes and the record; null is accepted. */
QV_API void duvo_destroyKivo(DTKivo* kivo);

#ifdef __cplusplus
}
#endif

#endif
