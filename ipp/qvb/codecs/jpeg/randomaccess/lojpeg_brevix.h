/* The compressed (Brevix) index of the random-access decoder: the coded
 * length of every data unit as small differences coded with the picture's
 * own DC Huffman tables. Only pictures whose DC tables define exactly the
 * twelve categories 0 to 11 can carry it. */
#ifndef LOJPEG_BREVIX_H
#define LOJPEG_BREVIX_H

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct LojpegIndexCompressor;

/* 1 when the DC table selected by every component (absent tables passed
 * over) defines exactly 12 codes, or the header has no components; else 0. */
QV_API int32_t lojpegCanCompressIndex(const qvbjpegHeader* header);

QV_END_DECLS

#endif
