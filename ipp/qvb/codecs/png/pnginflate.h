/* The PNG inflater: the library's own Deflate decoder for the image data of
 * a PNG file (a zlib stream split over consecutive IDAT chunks).
 *
 * It reads the compressed bytes straight from the stream, walking from one
 * IDAT chunk to the next itself (CRCs are skipped unchecked; a chunk of any
 * other type ends the compressed input), keeps the recent output in a
 * circular window, and hands the output over in pieces of a fixed size (one
 * filtered PNG row each) through the delivery function, so the whole
 * decompressed picture never exists in memory.
 *
 * Every entry point is resumable over the owned-resource registry: 1537 means
 * the stream has no data yet; call again with the same registry and the same
 * arguments and the work continues at the same point.
 *
 * Delivery contract: deliver(context, window, start, length, argument)
 * receives `length` bytes that begin at window index `start` and continue
 * modulo the window size (a piece may wrap from the window's last index to
 * index 0). The window size is 32,768 while every delivery size asked for is
 * at most 32,510 (a piece plus the longest back-reference fit); a larger
 * delivery size makes it the smallest power of two not below size + 258
 * (pngInflaterWindowSize in pnginflate_internal.h tells it). Any result
 * other than -255 stops the inflater and is returned by pngInflate.
 *
 * Results: -255 done; 1537 call again; 6 out of memory; 16 corrupt data;
 * 18 unexpected end of data (input needed after the last IDAT chunk, or
 * output asked for after the last block); 3 bad arguments; a stream error or
 * delivery result as given. After any result other than -255 and 1537 the
 * inflater gives that result again; the caller destroys it. */
#ifndef PNGINFLATE_H
#define PNGINFLATE_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct PngInflater PngInflater;

typedef DRESULT (*PngInflateDeliverFn)(void* context, const uint8_t* window, uint32_t start,
                                       uint32_t length, void* argument);

/* Resumable. The stream must stand at the first byte of the first IDAT
 * chunk's data, whose length is idatRemaining. Skips the two zlib header
 * bytes without looking at them and gives the inflater in *inflaterOut
 * (cleared first); 3 for a null registry, stream, delivery function or
 * out-parameter. */
QV_API DRESULT pngCreateInflater(qvbcrt* registry, DTStream* stream, uint32_t idatRemaining,
                                 PngInflateDeliverFn deliver, void* deliverContext,
                                 PngInflater** inflaterOut);

/* Resumable. Produces `wanted` more bytes (a multiple of deliverySize) and
 * delivers every complete piece of deliverySize bytes, first the pieces
 * held back by the call before. Decoding stops as soon as the bytes are
 * produced: bytes that a back-reference produced past them wait for the
 * next call, the end of the Deflate stream and the zlib trailer are
 * normally never read. 3 when deliverySize is 0 or does not divide wanted;
 * 6 when the window cannot grow to hold a piece. */
QV_API DRESULT pngInflate(qvbcrt* registry, uint64_t wanted, uint32_t deliverySize,
                          void* deliveryArgument, PngInflater* inflater);

/* Frees the inflater with its window; null is accepted. */
QV_API void pngDestroyInflater(PngInflater* inflater);

QV_END_DECLS

#endif
