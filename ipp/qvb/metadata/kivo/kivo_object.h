/* The Kivo object: creation from a main JPEG picture, its options, the size
 * estimate and the version query, and the preview encoder that the
 * creation drives.
 *
 * Layout (a chunked container, qvbcontainer.h), in stored order:
 *
 *   KIVO { META { VERS, QVX0 record }, QVX1 { WDTH HGHT WDEC HDEC QUAL CSPC
 *          DATA }, QVI0 { CHKH CHKL DATA }, MAIN { [WDTH HGHT] CHKH CHKL CLEN },
 *          [QVI1 { [CHKH CHKL LSLS] DATA }], trailer QVX0 }
 *
 * QVX1's DATA is the preview JPEG without its first 607 bytes (a header
 * fixed but for size, quality and sampling: kivoBuildPreviewHeader) and
 * without its EOI; QVI0's DATA the preview's full index blob; QVI1's DATA
 * the main picture's compressed index. The 18-byte QVX0 record repeats the
 * preview's size, quality, sampling and data size for readers of the
 * earlier layout. */
#ifndef KIVO_OBJECT_H
#define KIVO_OBJECT_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"
#include "qvf/osil/oslfile.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QvbScanProc;

/* Format version written into META's VERS, and the versions of the
 * earlier layouts (QVX1 without META; QVX0 alone). */
#define DUVO_KIVO_VERSION 0x20100u
#define DUVO_KIVO_VERSION_NO_META 0x20000u
#define DUVO_KIVO_VERSION_QVX0 0x10000u

/* Preview qualities: 75 + 2q for the option q from 0 to 10. */
#define DUVO_KIVO_QUALITY_BASE 75u
#define DUVO_KIVO_QUALITY_OPTION_MAX 10u
#define DUVO_KIVO_MODE_MAX 10u
/* Entropy bytes of the main picture the checksum covers. */
#define DUVO_KIVO_CHECKSUM_BYTES 1024u
/* The fixed preview header, and the bytes a preview adds around its data
 * (header and EOI). */
#define DUVO_KIVO_PREVIEW_HEADER_BYTES 607u
#define DUVO_KIVO_PREVIEW_OVERHEAD 609u
/* The placeholder preview: a 1 x 1 picture whose MCU codes in six bytes. */
#define DUVO_KIVO_PLACEHOLDER_BYTES 615u

/* Creation options. A caller may set the length table (one little-endian
 * 16-bit coded length per data unit of the main picture, in scan order) and
 * the preview flag directly. */
typedef struct DTKivoOptions {
  uint32_t lengthTableSize;   /* bytes of lengthTable, 0 for none */
  const uint8_t* lengthTable; /* the caller's, not copied */
  uint32_t quality;           /* preview JPEG quality, 75 + 2q */
  uint32_t mode;              /* 0: no main index; 1 to 10: a compressed main index */
  uint32_t previewFlag;       /* 1: decode a preview; 0: placeholder and the table's index */
} DTKivoOptions;

/* Builds a Kivo object for the JPEG picture of `stream` (type 1 only),
 * with a preview of at most about twice the box. Without `iterator` it runs
 * to completion (a stream that answers 1537 ends it with 1537 and no
 * object); with one, the work is returned as an iterator whose last step
 * writes *out. 3 for bad arguments; the decode's or serialisation's code. */
QV_API DRESULT duvo_createKivo(DTStream* stream, uint32_t type, uint32_t boxWidth, uint32_t boxHeight,
                               const DTKivoOptions* options, DTKivo** out, DTIterator** iterator);
/* The same over a buffer, a file (mapped or read through a 32,768-byte
 * window) or a file handle; with an iterator the stream is the iterator's. */
QV_API DRESULT duvo_createKivoFromBuffer(const DTBuffer* buffer, uint32_t type, uint32_t boxWidth,
                                         uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out,
                                         DTIterator** iterator);
QV_API DRESULT duvo_createKivoFromFile(const char* path, uint32_t type, uint32_t boxWidth, uint32_t boxHeight,
                                       const DTKivoOptions* options, DTKivo** out, DTIterator** iterator);
QV_API DRESULT duvo_createKivoFromFileHandle(oslfile* handle, uint32_t type, uint32_t boxWidth,
                                             uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out,
                                             DTIterator** iterator);

/* Serialises an object from its parts: the preview JPEG (at least 610
 * bytes, ending in EOI, its first 607 bytes the template for its size,
 * quality and sampling: else 16), the main compressed index and its check
 * word (each optional), the main size (optional) and checksum. 15 for a
 * preview data size of 2^24 or more or an object above the storage cap. */
QV_API DRESULT fmkrv_makeKivo(const DTBuffer* preview, uint32_t quality, const DTBuffer* index,
                              const uint32_t* checkWord, const DTSize* mainSize, uint32_t checksum, DTKivo** out);

QV_API DRESULT duvo_kivoCreateOptions(DTKivoOptions** out);
/* Frees a record of duvo_kivoCreateOptions; null is accepted. */
QV_API void duvo_kivoDestroyOptions(DTKivoOptions* options);
QV_API DRESULT duvo_kivoOptionsSetQuality(DTKivoOptions* options, uint32_t q);
QV_API DRESULT duvo_kivoOptionsGetQuality(const DTKivoOptions* options, uint32_t* q);
QV_API DRESULT duvo_kivoOptionsSetMode(DTKivoOptions* options, uint32_t mode);
QV_API DRESULT duvo_kivoOptionsGetMode(const DTKivoOptions* options, uint32_t* mode);
QV_API DRESULT fmkrv_qualityToJpegQuality(uint32_t q, uint32_t* quality);
/* Modes 1 to 10: enabled 1, threshold 0; others: enabled 0, threshold as it was. */
QV_API DRESULT fmkrv_modeToCompressedIndexThreshold(uint32_t mode, uint32_t* threshold, uint32_t* enabled);

/* Estimated object size in bytes (saturating at 2^32 - 1); 0 when an
 * argument is null. */
QV_API uint32_t duvo_estimateKivoSizeWithOptions(const DTSize* size, const DTSize* box, const DTKivoOptions* options);
QV_API uint32_t duvo_estimateKivoSize(const DTSize* size, const DTSize* box);

/* VERS when present; else 0x20000 with a QVX1, 0x10000 with a QVX0, and 7
 * (version 0) otherwise. */
QV_API DRESULT duvo_kivoGetVersion(const DTKivo* kivo, uint32_t* version);

/* The preview encoder: a scanline processor that reduces the rows of a
 * whole-image decode by a power of two and codes them as a 4:2:0 baseline
 * JPEG of the given quality into `stream`. 3 for null arguments or a zero
 * box, 6 when out of memory. */
QV_API DRESULT kivo_scanlineproc_create(DTStream* stream, uint32_t boxWidth, uint32_t boxHeight, uint32_t quality,
                                        struct QvbScanProc** out);

#ifdef __cplusplus
}
#endif

#endif
