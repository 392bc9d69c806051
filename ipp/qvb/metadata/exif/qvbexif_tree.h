/* The Exif tree: every Exif entry the library reads, edits or writes, as a
 * singly linked list of {key, value block}, searched from its head.
 *
 * A key packs the directory and the tag (EXIF_KEY). A value block is one
 * allocation with a fixed byte layout that the readers of the tree rely on:
 * bytes 0-1 the count (low byte first), byte 2 the TIFF type, byte 3 zero,
 * then count elements, each element of two, four or eight bytes stored low
 * byte first (a RATIONAL or SRATIONAL as two 32-bit words, numerator first;
 * a DOUBLE as one 64-bit word). The block never depends on the byte order of
 * the file it came from; only the tree's byteOrder field remembers it.
 *
 * The visits compute what the APP1 writer needs (sizes, directory flags and
 * counts, the key list); they skip nodes whose block was deleted. */
#ifndef QVBEXIF_TREE_H
#define QVBEXIF_TREE_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* Bits 24-31 the IFD (0 main image, 1 thumbnail, 255 the thumbnail data),
 * bits 16-23 the sub-directory (0 the IFD itself, 1 Exif, 2 Interoperability,
 * 3 GPS), bits 0-15 the tag. */
typedef uint32_t ExifKey;

#define EXIF_KEY(ifd, sub, tag) \
  ((ExifKey)((((uint32_t)(ifd) & 0xFFu) << 24) | (((uint32_t)(sub) & 0xFFu) << 16) | ((uint32_t)(tag) & 0xFFFFu)))
#define EXIF_KEY_IFD(key) ((uint32_t)(key) >> 24)
#define EXIF_KEY_SUB(key) (((uint32_t)(key) >> 16) & 0xFFu)
#define EXIF_KEY_TAG(key) ((uint32_t)(key) & 0xFFFFu)
/* The upper 16 bits of a key: one IFD and sub-directory. */
#define EXIF_KEY_PREFIX(key) ((uint32_t)(key) & 0xFFFF0000u)

#define EXIF_IFD0 0u
#define EXIF_IFD1 1u
#define EXIF_IFD_THUMBNAIL 255u
#define EXIF_SUB_IFD 0u
#define EXIF_SUB_EXIF 1u
#define EXIF_SUB_INTEROP 2u
#define EXIF_SUB_GPS 3u
/* The thumbnail data entry: its block holds the thumbnail bytes as BYTE. */
#define EXIF_THUMBNAIL_KEY EXIF_KEY(EXIF_IFD_THUMBNAIL, 0, 0)

/* TIFF field types. */
#define EXIF_TYPE_BYTE 1u
#define EXIF_TYPE_ASCII 2u
#define EXIF_TYPE_SHORT 3u
#define EXIF_TYPE_LONG 4u
#define EXIF_TYPE_RATIONAL 5u
#define EXIF_TYPE_SBYTE 6u
#define EXIF_TYPE_UNDEFINED 7u
#define EXIF_TYPE_SSHORT 8u
#define EXIF_TYPE_SLONG 9u
#define EXIF_TYPE_SRATIONAL 10u
#define EXIF_TYPE_FLOAT 11u
#define EXIF_TYPE_DOUBLE 12u

/* Bytes 0-3 of every value block; the values follow. */
#define EXIF_BLOCK_HEADER 4u

typedef struct ExifTreeNode {
  struct ExifTreeNode* next; /* null at the end */
  ExifKey key;
  uint8_t* block; /* owned; null after map_find_and_delete_data */
} ExifTreeNode;

/* The writer's summary. The entry counts are 16-bit so that a directory of
 * more than 255 entries (possible through the tag setters) is measured
 * right. */
typedef struct ExifDirCounts {
  uint16_t dirs[8];    /* (IFD0, 0..3), then (IFD1, 0..3) */
  uint16_t thumbnails; /* thumbnail data entries (IFD 255) */
  uint32_t valueBytes; /* out-of-line value bytes, each rounded up to even */
} ExifDirCounts;

/* Directory flags of the size visit, by directory (IFD0, 0) ... (IFD1, 3). */
#define EXIF_DIRFLAG(ifd, sub) ((uint8_t)(0x80u >> ((ifd) * 4u + (sub))))

typedef struct ExifTree {
  ExifTreeNode* head;        /* newest first */
  uint32_t sizeAccumulator;  /* visits: out-of-line bytes */
  uint32_t entryCounter;     /* size visit: entries; key-list visit: next index */
  uint8_t dirFlags;          /* size visit: EXIF_DIRFLAG of every directory met */
  ExifDirCounts* counts;     /* only while the counts visit runs */
  ExifKey* keyList;          /* only while the writer lays the tree out */
  uint32_t byteOrder;        /* 1 "II", 2 "MM", 0 fresh or copied */
} ExifTree;

#define EXIF_VISIT_DESTROY 1
#define EXIF_VISIT_SIZE 2
#define EXIF_VISIT_COUNTS 3
#define EXIF_VISIT_KEYLIST 4

/* Element size of a TIFF type (1..12), 0 for any other. One function under
 * two names. */
QV_API uint32_t EXIF_typeSize(uint32_t type);
QV_API uint32_t map_typeSize(uint32_t type);

/* A zeroed root in *out; 3 for a null out, 6. */
QV_API DRESULT map_create(ExifTree** out);
/* Links {key, block} at the head; the node takes the block. 6 without memory
 * (the block stays the caller's), 3 for a null root or block. */
QV_API DRESULT map_insert(ExifTree* root, ExifKey key, uint8_t* block);
/* Links a copy of the block (header and count x element size value bytes)
 * at the head. 6 without memory (nothing linked), 3 for null arguments. */
QV_API DRESULT map_insertCopy(ExifTree* root, ExifKey key, const uint8_t* block);
/* 1 and the block of the first node with the key; 0 (out untouched). */
QV_API int32_t map_find(const ExifTree* root, ExifKey key, uint8_t** outBlock);
/* The first node with the key gets the block pointer (the old block is not
 * freed). 1, or 0 when none. */
QV_API int32_t map_update(ExifTree* root, ExifKey key, uint8_t* block);
/* Unlinks and frees the first node with the key (not its block). -255. */
QV_API DRESULT map_delete(ExifTree* root, ExifKey key);
/* Unlinks and frees every node whose key's upper 16 bits equal the prefix's
 * (blocks not freed). -255. */
QV_API DRESULT map_delete_ifd(ExifTree* root, ExifKey prefix);
/* Frees the block of the first node with the key and nulls it; 1, or 0. */
QV_API int32_t map_find_and_delete_data(ExifTree* root, ExifKey key);
/* Frees and nulls the blocks of every node of the prefix's directory; 1 when
 * at least one matched, else 0. */
QV_API int32_t map_find_and_delete_ifd_data(ExifTree* root, ExifKey prefix);
/* Calls the callback of the mode (EXIF_VISIT_*) for every node with a block;
 * any other mode does nothing. */
QV_API void map_visit(ExifTree* root, int32_t mode);
/* Frees every node (not the blocks), the counts record and the key list, and
 * clears the accumulator, counter and flags. The root stays. */
QV_API void map_destroy(ExifTree* root);
/* A deep copy in *out (byte order 0, nodes in reverse order); on failure the
 * partial copy is freed, *out is null and the code returned. */
QV_API DRESULT map_copy(const ExifTree* source, ExifTree** out);

QV_API void map_visit_destroy_callback(ExifTree* root, ExifKey key, uint8_t* block);
QV_API void map_visit_getsize_callback(ExifTree* root, ExifKey key, uint8_t* block);
QV_API void map_visit_local_callback(ExifTree* root, ExifKey key, uint8_t* block);
QV_API void map_visit_listgen_callback(ExifTree* root, ExifKey key, uint8_t* block);

/* Frees a whole tree: blocks, nodes, root. Null is accepted. */
QV_API void EXIF_deallocateDatabase(ExifTree* tree);
/* The same; null is accepted. -255. */
QV_API DRESULT exif_deleteApp1(ExifTree* tree);

QV_END_DECLS

#endif
