/* The JPEG header record: everything that precedes the entropy-coded data of
 * a JPEG file (frame, tables, selectors, restart interval, the application
 * data the library keeps), the marker parser that fills it from a stream,
 * the derived facts (colour type, quality estimate) and the small probes that
 * work on raw bytes.
 *
 * The record owns every table and block it points to (an encoder's Exif block
 * is the one exception: the encoder borrows it). Every length read from a
 * file is checked before use; the parser never reads past a segment and
 * answers hostile input with a result code. */
#ifndef QVBJPEG_HEADER_H
#define QVBJPEG_HEADER_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbuffer.h"

QV_BEGIN_DECLS

struct DTStream;

/* Slot layout of a Huffman table set: DC slot n at n, AC slot n at 8 + n. */
#define QVBJPEG_AC_TABLE_BASE 8
#define QVBJPEG_TABLE_SET_SIZE 16

/* Cap on the comments one parse keeps (count and total text bytes); further
 * COM segments are skipped. */
#define QVBJPEG_MAX_COMMENTS 1024u
#define QVBJPEG_MAX_COMMENT_BYTES (1u << 20)

typedef struct qvbjpegComment {
  uint16_t length;
  uint8_t* text; /* length bytes, owned by the header */
} qvbjpegComment;

/* One MP entry of the MPF index IFD. */
typedef struct qvbjpegMpEntry {
  uint32_t attribute;
  uint32_t size;
  uint32_t offset;
  uint16_t dependent1;
  uint16_t dependent2;
} qvbjpegMpEntry;

typedef struct qvbjpegHeader {
  uint32_t mark; /* 0 on creation; set by decoders that own their record */
  uint16_t width;
  uint16_t height;
  /* Huffman tables: 16 code counts (lengths 1..16) then the symbols; null
   * when absent. DC slot n at huffmanTables[n], AC slot n at
   * huffmanTables[QVBJPEG_AC_TABLE_BASE + n]; the other slots stay null. */
  uint8_t* huffmanTables[QVBJPEG_TABLE_SET_SIZE];
  uint32_t dcTableSizes[4]; /* 16 + code count; filled by the header writer */
  uint32_t acTableSizes[4];
  uint8_t* quantTables[4]; /* 64 bytes, natural (row-major) order, 1..255 */
  uint8_t dcSelector[4];   /* per component, from SOS */
  uint8_t acSelector[4];   /* per component, from SOS */
  uint8_t quantSelector[4];/* per component, from SOF */
  uint8_t componentIds[4]; /* per component, from SOF */
  uint32_t componentCount; /* 1, 3 or 4 */
  uint32_t samplingId;     /* packed sampling factors (see below) */
  uint16_t restartInterval;
  uint32_t app0Flag;
  uint32_t jpsFlag;
  uint32_t jpsDescriptor;
  uint32_t adobeFlag;
  uint8_t adobeTransform;
  uint16_t commentCount;
  uint16_t commentCursor; /* running index of the writers */
  qvbjpegComment* comments;
  uint32_t commentCapacity; /* entries allocated in comments */
  uint32_t commentBytes;    /* total text bytes kept */
  uint32_t firstMcuPos;
  uint8_t* exifBlock; /* starts with "Exif", 0, 0 */
  uint32_t exifSize;
  /* Multi-picture data (first APP2 "MPF" segment). */
  uint32_t mpfFlag;
  uint32_t mpfBase; /* stream position of the TIFF byte-order mark */
  uint32_t mpImageCount;
  qvbjpegMpEntry* mpEntries;  /* mpEntryCount entries */
  uint8_t** mpUniqueIds;      /* mpUniqueIdCount pointers (each null or 34 bytes: 33 + zero) */
  uint32_t mpEntryCount;      /* length of mpEntries */
  uint32_t mpUniqueIdCount;   /* length of mpUniqueIds */
  uint32_t mpTotalFrames;
  uint32_t mpIndividualNumber;
  uint32_t panOrientation;
  uint32_t panOverlapH[2];
  uint32_t panOverlapV[2];
  uint32_t baseViewpointNumber;
  int32_t convergenceAngle[2];
  uint32_t baselineLength[2];
  int32_t verticalDivergence[2];
  int32_t axisDistance[3][2]; /* X, Y, Z; numerator, denominator */
  int32_t angles[3][2];       /* yaw, pitch, roll */
  uint32_t mpTagsPresent[3];  /* word (tag >> 8) & 15, bit tag & 255 */
  uint32_t exifNotOwned; /* non-zero: exifBlock is borrowed and never freed here */
  uint32_t progressive;
  uint32_t reserved46[2];
  uint8_t markerWindow[4]; /* parser scratch */
  uint32_t readWindowSize; /* parser scratch */
  uint32_t startPosition;  /* stream position at which the last parse began */
} qvbjpegHeader;

/* Sampling id: (H0 << 20) | (V0 << 16) | (H1 << 12) | (V1 << 8) | (H2 << 4) |
 * V2 | (H3 << 24) | (V3 << 28). Examples: 0x221111 (4:2:0), 0x211111 (4:2:2),
 * 0x111111 (4:4:4), 0x110000 (grey). */

/* JPEG properties record handed out by decoders. The caller owns the two
 * arrays and the buffers in them after success. */
typedef struct DTJpegImageProperties {
  uint32_t samplingId;
  uint32_t progressive;
  uint32_t huffmanBufferCount;  /* 6 */
  DTBuffer** huffmanBuffers;    /* DC 0, 1, 2, AC 0, 1, 2 */
  uint32_t quantBufferCount;    /* 3 */
  DTBuffer** quantBuffers;      /* quantisation slots 0, 1, 2 */
  uint32_t jpsFlag;
  uint32_t stereo;
  int32_t leftEye[4];  /* x, y, width, height */
  int32_t rightEye[4]; /* x, y, width, height */
  uint32_t interleaved;
  uint32_t anaglyph;
  uint32_t anaglyphLeftFirst;
  uint32_t halfHeight;
  uint32_t halfWidth;
  uint32_t mpf;
} DTJpegImageProperties;

/* Standard properties record (five 32-bit fields). */
typedef struct DTStandardProperties {
  uint32_t format;       /* 1: JPEG */
  uint32_t colorMode;
  uint32_t bitsPerPixel;
  uint32_t alpha;
  uint32_t interlaced;
} DTStandardProperties;

/* Colour types of qvbjpeg_getJPGColorType. */
#define QVBJPEG_COLOR_YCC   1
#define QVBJPEG_COLOR_RGB   2
#define QVBJPEG_COLOR_FOUR  3
#define QVBJPEG_COLOR_YCCK  4
#define QVBJPEG_COLOR_CMYK  5

/* Record life. */
QV_API DRESULT qvbjpeg_createHeader(qvbjpegHeader** out);
QV_API void qvbjpeg_destroyHeader(qvbjpegHeader* header);
QV_API DRESULT qvbjpeg_setQuantizationTable(qvbjpegHeader* header, const uint8_t* table, uint32_t slot);

/* Accessors: no checks; slot and component 0..3; class 0 is DC. */
QV_API uint16_t qvbjpeg_getHeaderWidth(const qvbjpegHeader* header);
QV_API uint16_t qvbjpeg_getHeaderHeight(const qvbjpegHeader* header);
QV_API uint8_t* qvbjpeg_getHeaderHuffmanTable(const qvbjpegHeader* header, uint32_t slot, uint32_t tableClass);
QV_API uint8_t qvbjpeg_getHeaderHuffmanTableSelector(const qvbjpegHeader* header, uint32_t component,
                                                     uint32_t tableClass);
QV_API uint8_t* qvbjpeg_getHeaderQuantizationTable(const qvbjpegHeader* header, uint32_t slot);
QV_API uint8_t qvbjpeg_getHeaderQuantizationTableSelector(const qvbjpegHeader* header, uint32_t component);
QV_API uint32_t qvbjpeg_getColorSpacing(const qvbjpegHeader* header);
QV_API uint32_t qvbjpeg_isProgressive(const qvbjpegHeader* header);
QV_API uint32_t qvbjpeg_getFirstMCUPos(const qvbjpegHeader* header);
QV_API uint32_t qvbjpeg_hasJpsHeader(const qvbjpegHeader* header);
QV_API uint32_t qvbjpeg_getJpsData(const qvbjpegHeader* header);
QV_API void qvbjpeg_getExifDataBlock(const qvbjpegHeader* header, uint8_t** outPointer, uint32_t* outSize);

/* Derived facts. */
QV_API uint32_t qvbjpeg_getNumberOfComponents(uint32_t samplingId);
/* Index of the first frame component with this identifier; -1 when none. */
QV_API int32_t getComponentIndex(const qvbjpegHeader* header, uint8_t identifier);
QV_API uint32_t qvbjpeg_getJPGColorType(const qvbjpegHeader* header);
/* Estimated encoder quality; 0 when the record holds no quantisation table. */
QV_API uint32_t qvbjpeg_getDecoderQuality(const qvbjpegHeader* header);
QV_API DRESULT qvbjpeg_getJpegProperties(const qvbjpegHeader* header, DTJpegImageProperties* record);
QV_API DRESULT qvbjpeg_getStandardProperties(const qvbjpegHeader* header, DTStandardProperties* record);

/* Probes. */
QV_API DRESULT qvbjpeg_checkIfJpeg(struct DTStream* stream, uint32_t* outFlag);
QV_API DRESULT qvbjpeg_getImageDataOffset(const char* path, uint32_t* out);
QV_API DRESULT qvbjpeg_getImageDataOffsetFromBuffer(const DTBuffer* buffer, uint32_t* out);
QV_API DRESULT qvbjpeg_getJpegFileSize(const DTBuffer* buffer, uint32_t* out);

/* Parser. Not resumable: on a stream code (1537 ...) the caller seeks back to
 * header->startPosition and parses again into a fresh record. */
QV_API DRESULT qvbjpeg_parseHeader(struct DTStream* stream, qvbjpegHeader* header, uint32_t keepTables);
/* Copies, checks and installs one Huffman table (16 counts + symbols) into a
 * table set (DC slot n at n, AC slot n at 8 + n). */
QV_API DRESULT qvbjpeg_setHuffmanTable(uint8_t** tableSet, const uint8_t* table, uint32_t slot,
                                       uint32_t tableClass);

/* One scan of a progressive file as the between-scans parser describes it.
 * tableSet points at QVBJPEG_TABLE_SET_SIZE table pointers owned by the
 * scan's owner (DHT segments before this scan go there). */
typedef struct qvbjpegScanHeader {
  uint8_t** tableSet;
  uint16_t restartInterval; /* DRI before this scan, 0 when none */
  uint8_t componentCount;   /* Ns, 1..4 */
  uint8_t componentIds[4];
  uint8_t dcSelector[4];
  uint8_t acSelector[4];
  uint8_t ss, se, ah, al;
} qvbjpegScanHeader;

/* Resumable parser of the segments between the scans of a progressive file:
 * from the stream's position to the next SOS (into scan) or EOI
 * (*outEndOfImage := 1); DQT tables go into the header. -255 after
 * consuming exactly those bytes; otherwise nothing is consumed and the code
 * is returned (1537: call again once the stream has more data). */
QV_API DRESULT qvbjpeg_parseHeaderProgressive(struct DTStream* stream, qvbjpegHeader* header,
                                              qvbjpegScanHeader* scan, uint32_t* outEndOfImage);

QV_END_DECLS

#endif
