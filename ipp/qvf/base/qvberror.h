/* Result codes. -255 is success and also "call me again" from an iteration
 * step; -254 ends an iteration. Errors are positive. Code never spells the
 * numbers: it names them here. */
#ifndef QVBERROR_H
#define QVBERROR_H

#include "qvf/base/qvbdefs.h"

#define QVB_OK                     ((DRESULT)-255) /* success; iterate again */
#define QVB_DONE                   ((DRESULT)-254) /* iteration finished */

#define QVB_IPL_MORE_BLOCKS        ((DRESULT)1)    /* ipl_renderBlock: a step was done, more remain */
#define QVB_E_BUFFER_NO_ROOM       ((DRESULT)2)    /* output buffer too small: in-place Kivo insertion, Exif into JFIF */
#define QVB_E_BAD_ARG              ((DRESULT)3)    /* bad argument */
#define QVB_E_NOT_IMPLEMENTED      ((DRESULT)4)    /* operation not implemented by this object */
#define QVB_E_NOT_READY            ((DRESULT)5)    /* object not ready, invalid, or buffer too small */
#define QVB_E_NO_MEMORY            ((DRESULT)6)    /* out of memory */
#define QVB_E_NOT_FOUND            ((DRESULT)7)    /* not found or out of range */
#define QVB_E_WRONG_STATE          ((DRESULT)8)    /* wrong state */
#define QVB_E_EMBEDDED_DATA        ((DRESULT)9)    /* malformed or foreign data inside a file or embedded block */
#define QVB_E_EMPTY_VIEWPORT       ((DRESULT)11)   /* empty viewport */
#define QVB_E_NOT_AVAILABLE        ((DRESULT)12)   /* value not available; stream cannot seek */
#define QVB_E_UNSUPPORTED_CODING   ((DRESULT)14)   /* unsupported compression, filter or JPEG coding */
#define QVB_E_NOT_SUPPORTED        ((DRESULT)15)   /* not supported */
#define QVB_E_CORRUPT              ((DRESULT)16)   /* corrupt or invalid data */
#define QVB_E_BAD_COLOR_MODE       ((DRESULT)17)   /* invalid colour mode */
#define QVB_E_UNEXPECTED_END       ((DRESULT)18)   /* unexpected end of data */
#define QVB_E_BAD_OPS              ((DRESULT)19)   /* invalid operation table */
#define QVB_E_RENDER_UNFINISHED    ((DRESULT)31)   /* glue: a render that did not finish */
#define QVB_E_ENGINE_COLOR_MODE    ((DRESULT)260)  /* colour mode not supported by the engine */

#define QVB_E_HEADER_NOT_PARSED    ((DRESULT)514)  /* size or sub-decoder asked before the header is parsed */

#define QVB_E_JPEG_NO_SOI          ((DRESULT)769)  /* data does not begin with SOI */
#define QVB_E_JPEG_COMPONENTS      ((DRESULT)770)  /* component count not 1, 3 or 4 */
#define QVB_E_JPEG_END_IN_ENTROPY  ((DRESULT)773)  /* data ends inside entropy-coded data */
#define QVB_E_JPEG_END_IN_MARKERS  ((DRESULT)774)  /* data ends inside marker segments; short JPS segment */
#define QVB_E_JPEG_BAD_SEGMENT     ((DRESULT)775)  /* malformed marker segment */
#define QVB_E_JPEG_BAD_SOS         ((DRESULT)776)  /* SOS length does not match the component count */
#define QVB_E_HUFFMAN_NO_ROOM      ((DRESULT)777)  /* no room in a Huffman code space */

#define QVB_E_EXIF_NO_APP1         ((DRESULT)1025) /* no Exif APP1 */
#define QVB_E_EXIF_TIFF_HEADER     ((DRESULT)1026) /* bad TIFF header */
#define QVB_E_EXIF_THUMB_CODING    ((DRESULT)1027) /* unsupported thumbnail compression */
#define QVB_E_EXIF_NO_ENTRY        ((DRESULT)1028) /* entry not found */
#define QVB_E_EXIF_OFFSET          ((DRESULT)1029) /* offset out of range */
#define QVB_E_EXIF_NOTHING         ((DRESULT)1031) /* nothing to write, or block too large */
#define QVB_E_EXIF_NO_DELETE       ((DRESULT)1033) /* nothing to delete */
#define QVB_E_EXIF_STRIPS          ((DRESULT)1034) /* thumbnail strip tags disagree */
#define QVB_E_EXIF_ENTRY_COUNT     ((DRESULT)1036) /* bad entry count */
#define QVB_E_EXIF_VALUE_SIZE      ((DRESULT)1037) /* value too large */
#define QVB_E_EXIF_NO_THUMB        ((DRESULT)1038) /* no thumbnail, or truncated directory */

#define QVB_E_STREAM_MORE_DATA     ((DRESULT)1537) /* more data needed: call again later */
#define QVB_E_STREAM_BEHIND       ((DRESULT)1538) /* data lies behind the position of a stream that cannot seek */
#define QVB_E_STREAM_END           ((DRESULT)1539) /* end of data */
#define QVB_E_STREAM_LOCKED        ((DRESULT)1540) /* already locked */
#define QVB_E_STREAM_NO_REQUEST    ((DRESULT)1541) /* lock without a request */
#define QVB_E_STREAM_REFUSED       ((DRESULT)1542) /* piece refused, or memory stream at its limit */
#define QVB_E_STREAM_REQUEST_SIZE  ((DRESULT)1543) /* read request repeated with another size */

#define QVB_E_PLANAR_SAMPLING      ((DRESULT)2049) /* sampling not supported for planar output */

#define QVB_E_FILE_OPEN            ((DRESULT)2305) /* file cannot be opened, mapped or examined */
#define QVB_E_FILE_READ            ((DRESULT)2307) /* read error */
#define QVB_E_FILE_WRITE           ((DRESULT)2308) /* write error */
#define QVB_E_FILE_DELETE          ((DRESULT)2309) /* file cannot be deleted */
#define QVB_E_FILE_SEEK            ((DRESULT)2310) /* file seek refused */
#define QVB_E_FILE_FLUSH           ((DRESULT)2312) /* flush failed */

#define QVB_E_KIVO_SIZES           ((DRESULT)2817) /* Kivo segment sizes disagree */

#endif
