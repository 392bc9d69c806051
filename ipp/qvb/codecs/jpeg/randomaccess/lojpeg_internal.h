// Internal functions of the random-access decoder (not exported): shared by
// the decoder object, the MCU cache and the converter selection, and by the
// preparation and region code built on them.
#ifndef LOJPEG_INTERNAL_H
#define LOJPEG_INTERNAL_H

#include <cstdint>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_cache.h"
#include "qvf/base/qvbdefs.h"

struct LojpegDecoder;

// Chooses the decoder's MCU converter for its output colour mode, sampling
// and colour type; modes outside the five interleaved ones keep the
// converter. When the output mode moves between the modes whose blocks may
// use the best-subsampling layout (4, 64) and the others, on a picture that
// can use that layout, the cached blocks are dropped.
void setupColorConversionFunctions(LojpegDecoder* decoder);

// The MCU-buffer layout of the present components (up to 3) from the
// decoder's sampling factors and MCU size.
void computeMcuBufferLayout(LojpegDecoder* decoder);

// Forgets every cached block (keys, chains, victim order); buffers stay.
void dropCachedBlocks(LojpegCache* cache);

// Generic MCU converters of RGB-coded pictures (three planes R, G, B of any
// sampling): AYUV4444 through the RGB-to-YCbCr conversion, the others with
// the samples in their byte order, RGB565 truncated without dither.
void mcuRgbToAYUV4444Generic(const uint8_t* block, void* out, uint32_t stride, void* context);
void mcuRgbToARGB8888Generic(const uint8_t* block, void* out, uint32_t stride, void* context);
void mcuRgbToBGRA8888Generic(const uint8_t* block, void* out, uint32_t stride, void* context);
void mcuRgbToRGBA8888Generic(const uint8_t* block, void* out, uint32_t stride, void* context);
void mcuRgbToRGB565Generic(const uint8_t* block, void* out, uint32_t stride, void* context);

// The sampling id the converters and the cache use: 0x110000 for a
// one-component picture whatever its frame declares.
uint32_t effectiveSamplingId(const LojpegDecoder* decoder);

// Builds the Huffman decoders (plain per-slot DC decoders: the scan
// multiplies by q0 itself) and the component set-up, and allocates the
// index tables, zero-filled; state 2. -255, 6, 15 (tables above the index
// budget) or 16. A failure frees the tables again.
DRESULT prepareForIndexingAlloc(LojpegDecoder* decoder);
// Whether the index tables of the picture (sizes in 64 bits) stay within
// the index budget.
bool indexTablesFit(const LojpegDecoder* decoder);
// Frees the index tables and segment copies (not the Huffman decoders).
void freeIndexTables(LojpegDecoder* decoder);
// Frees the segment copies of the current table (an abandoned or finished
// scan's) and empties it, keeping the table itself.
void dropSegmentData(LojpegDecoder* decoder);
// The loaded-segment cache: one block of four slots of 8,192 bytes and
// their zero padding (made once), every entry emptied. -255 or 6.
DRESULT createSegmentCache(LojpegDecoder* decoder);

#endif
