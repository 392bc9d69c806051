// The Exif tree: the list of {key, value block}, its look-ups and removals,
// the visits that feed the APP1 writer, copying and whole-tree deletion.
//
// What needs care: a node may hold a null block between
// map_find_and_delete_data and map_delete, so every visit and the copy skip
// such nodes; a failed allocation leaves the tree as it was (a copy that
// fails frees what it built); the summary's counts are 16-bit.
#include "qvb/metadata/exif/qvbexif_tree.h"

#include <cstring>

#include "qvb/metadata/exif/exif_block.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::exif {

uint8_t* allocBlock(uint32_t count, uint32_t type) {
  const size_t bytes = EXIF_BLOCK_HEADER + size_t(count) * EXIF_typeSize(type);
  auto* b = static_cast<uint8_t*>(oslmem_alloc(bytes));
  if (b) setBlockHeader(b, count, type);
  return b;
}

void convertElements(uint8_t* dst, uint32_t dstOrder, const uint8_t* src, uint32_t srcOrder,
                     uint32_t count, uint32_t type) {
  const uint32_t size = EXIF_typeSize(type);
  const uint32_t bytes = count * size;
  // The unit whose bytes are reversed between orders.
  const uint32_t unit = type == EXIF_TYPE_DOUBLE ? 8 : (size > 4 ? 4 : size);
  const bool swap = (dstOrder == kLittleEndian) != (srcOrder == kLittleEndian);
  if (!swap || unit <= 1) {
    std::memmove(dst, src, bytes);
    return;
  }
  for (uint32_t at = 0; at < bytes; at += unit)
    for (uint32_t i = 0; i < unit; ++i) dst[at + i] = src[at + unit - 1 - i];
}

DRESULT storeBlock(ExifTree* tree, ExifKey key, uint8_t* block) {
  uint8_t* old = nullptr;
  if (map_find(tree, key, &old)) {
    oslmem_free(old);
    map_update(tree, key, block);
    return QVB_OK;
  }
  const DRESULT r = map_insert(tree, key, block);
  if (r != QVB_OK) oslmem_free(block);
  return r;
}

uint32_t integerElement(const uint8_t* block, uint32_t i) {
  if (i >= blockCount(block)) return 0;
  const uint8_t* v = blockValues(block);
  switch (blockType(block)) {
    case EXIF_TYPE_BYTE:
    case EXIF_TYPE_SBYTE:
    case EXIF_TYPE_UNDEFINED:
      return v[i];
    case EXIF_TYPE_SHORT:
    case EXIF_TYPE_SSHORT:
      return load16(v + 2 * i, kLittleEndian);
    case EXIF_TYPE_LONG:
    case EXIF_TYPE_SLONG:
      return load32(v + 4 * i, kLittleEndian);
    default:
      return 0;
  }
}

}  // namespace qv::exif

namespace {

using namespace qv::exif;

constexpr uint8_t kTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Out-of-line bytes of a block, rounded up to even; 0 when inline.
uint32_t outOfLineBytes(const uint8_t* block) {
  const uint32_t bytes = blockBytes(block);
  return bytes > 4 ? (bytes + 1) & ~1u : 0;
}

void freeNodes(ExifTree* root) {
  for (ExifTreeNode* n = root->head; n;) {
    ExifTreeNode* next = n->next;
    oslmem_free(n);
    n = next;
  }
  root->head = nullptr;
}

// Unlinks and frees the nodes matching pred: the first one only, or all.
template <class Pred>
int unlink(ExifTree* root, Pred pred, bool all) {
  int found = 0;
  for (ExifTreeNode** link = &root->head; *link;) {
    ExifTreeNode* n = *link;
    if (pred(n)) {
      *link = n->next;
      oslmem_free(n);
      found = 1;
      if (!all) break;
    } else {
      link = &n->next;
    }
  }
  return found;
}

ExifTreeNode* findNode(const ExifTree* root, ExifKey key) {
  if (!root) return nullptr;
  for (ExifTreeNode* n = root->head; n; n = n->next)
    if (n->key == key) return n;
  return nullptr;
}

}  // namespace

uint32_t EXIF_typeSize(uint32_t type) { return type < sizeof kTypeSizes ? kTypeSizes[type] : 0; }

extern "C" uint32_t map_typeSize(uint32_t type) __attribute__((alias("EXIF_typeSize")));

DRESULT map_create(ExifTree** out) {
  if (!out) return QVB_E_BAD_ARG;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(ExifTree), &mem) != QVB_OK) {
    *out = nullptr;
    return QVB_E_NO_MEMORY;
  }
  *out = static_cast<ExifTree*>(mem);
  return QVB_OK;
}

DRESULT map_insert(ExifTree* root, ExifKey key, uint8_t* block) {
  if (!root || !block) return QVB_E_BAD_ARG;
  auto* n = static_cast<ExifTreeNode*>(oslmem_alloc(sizeof(ExifTreeNode)));
  if (!n) return QVB_E_NO_MEMORY;
  n->next = root->head;
  n->key = key;
  n->block = block;
  root->head = n;
  return QVB_OK;
}

DRESULT map_insertCopy(ExifTree* root, ExifKey key, const uint8_t* block) {
  if (!root || !block) return QVB_E_BAD_ARG;
  const size_t bytes = EXIF_BLOCK_HEADER + blockBytes(block);
  auto* copy = static_cast<uint8_t*>(oslmem_alloc(bytes));
  if (!copy) return QVB_E_NO_MEMORY;
  std::memcpy(copy, block, bytes);
  const DRESULT r = map_insert(root, key, copy);
  if (r != QVB_OK) oslmem_free(copy);
  return r;
}

int32_t map_find(const ExifTree* root, ExifKey key, uint8_t** outBlock) {
  ExifTreeNode* n = findNode(root, key);
  if (!n) return 0;
  if (outBlock) *outBlock = n->block;
  return 1;
}

int32_t map_update(ExifTree* root, ExifKey key, uint8_t* block) {
  ExifTreeNode* n = findNode(root, key);
  if (!n) return 0;
  n->block = block;
  return 1;
}

DRESULT map_delete(ExifTree* root, ExifKey key) {
  if (root) unlink(root, [key](const ExifTreeNode* n) { return n->key == key; }, false);
  return QVB_OK;
}

DRESULT map_delete_ifd(ExifTree* root, ExifKey prefix) {
  if (root)
    unlink(root, [p = EXIF_KEY_PREFIX(prefix)](const ExifTreeNode* n) { return EXIF_KEY_PREFIX(n->key) == p; },
           true);
  return QVB_OK;
}

int32_t map_find_and_delete_data(ExifTree* root, ExifKey key) {
  ExifTreeNode* n = findNode(root, key);
  if (!n) return 0;
  oslmem_free(n->block);
  n->block = nullptr;
  return 1;
}

int32_t map_find_and_delete_ifd_data(ExifTree* root, ExifKey prefix) {
  if (!root) return 0;
  int32_t found = 0;
  for (ExifTreeNode* n = root->head; n; n = n->next)
    if (EXIF_KEY_PREFIX(n->key) == EXIF_KEY_PREFIX(prefix)) {
      oslmem_free(n->block);
      n->block = nullptr;
      found = 1;
    }
  return found;
}

void map_visit_destroy_callback(ExifTree* root, ExifKey key, uint8_t* block) { oslmem_free(block); }

void map_visit_getsize_callback(ExifTree* root, ExifKey key, uint8_t* block) {
  if (!block) return;
  root->sizeAccumulator += outOfLineBytes(block);
  if (EXIF_KEY_IFD(key) == EXIF_IFD_THUMBNAIL) return;
  ++root->entryCounter;
  const int d = dirIndex(key);
  if (d >= 0) root->dirFlags |= uint8_t(0x80u >> d);
}

void map_visit_local_callback(ExifTree* root, ExifKey key, uint8_t* block) {
  if (!block) return;
  if (ExifDirCounts* c = root->counts) {
    const int d = dirIndex(key);
    if (d >= 0)
      ++c->dirs[d];
    else if (EXIF_KEY_IFD(key) == EXIF_IFD_THUMBNAIL)
      ++c->thumbnails;
  }
  root->sizeAccumulator += outOfLineBytes(block);
}

void map_visit_listgen_callback(ExifTree* root, ExifKey key, uint8_t* block) {
  if (!block || !root->keyList) return;
  root->keyList[root->entryCounter++] = key;
}

void map_visit(ExifTree* root, int32_t mode) {
  if (!root) return;
  void (*callback)(ExifTree*, ExifKey, uint8_t*) = nullptr;
  switch (mode) {
    case EXIF_VISIT_DESTROY: callback = map_visit_destroy_callback; break;
    case EXIF_VISIT_SIZE: callback = map_visit_getsize_callback; break;
    case EXIF_VISIT_COUNTS: callback = map_visit_local_callback; break;
    case EXIF_VISIT_KEYLIST: callback = map_visit_listgen_callback; break;
    default: return;
  }
  for (ExifTreeNode* n = root->head; n; n = n->next) {
    if (!n->block) continue;
    callback(root, n->key, n->block);
    // The destroy visit leaves no dangling block behind it.
    if (mode == EXIF_VISIT_DESTROY) n->block = nullptr;
  }
}

void map_destroy(ExifTree* root) {
  if (!root) return;
  freeNodes(root);
  oslmem_free(root->counts);
  oslmem_free(root->keyList);
  root->counts = nullptr;
  root->keyList = nullptr;
  root->sizeAccumulator = 0;
  root->entryCounter = 0;
  root->dirFlags = 0;
}

DRESULT map_copy(const ExifTree* source, ExifTree** out) {
  if (!source || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  ExifTree* copy = nullptr;
  DRESULT r = map_create(&copy);
  if (r != QVB_OK) return r;
  for (const ExifTreeNode* n = source->head; n; n = n->next) {
    if (!n->block) continue;
    r = map_insertCopy(copy, n->key, n->block);
    if (r != QVB_OK) {
      EXIF_deallocateDatabase(copy);
      return r;
    }
  }
  *out = copy;
  return QVB_OK;
}

void EXIF_deallocateDatabase(ExifTree* tree) {
  if (!tree) return;
  map_visit(tree, EXIF_VISIT_DESTROY);
  map_destroy(tree);
  oslmem_free(tree);
}

DRESULT exif_deleteApp1(ExifTree* tree) {
  EXIF_deallocateDatabase(tree);
  return QVB_OK;
}
