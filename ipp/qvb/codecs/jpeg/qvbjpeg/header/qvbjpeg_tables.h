/* The typical Huffman tables of the JPEG standard, shared by the marker
 * parser (a table equal to one of them skips its checks) and the encoder
 * (its default tables), in the header record's table form: 16 code counts
 * (lengths 1 to 16), then the symbols in code order. */
#ifndef QVBJPEG_TABLES_H
#define QVBJPEG_TABLES_H

#include "qvf/base/qvbdefs.h"

#ifdef __cplusplus
#define QVBJPEG_STD_TABLE QV_API
#else
#define QVBJPEG_STD_TABLE extern __attribute__((visibility("default")))
#endif

QVBJPEG_STD_TABLE const uint8_t huffman_dc_luminance[28];
QVBJPEG_STD_TABLE const uint8_t huffman_ac_luminance[178];
QVBJPEG_STD_TABLE const uint8_t huffman_dc_chrominance[28];
QVBJPEG_STD_TABLE const uint8_t huffman_ac_chrominance[178];

#endif
