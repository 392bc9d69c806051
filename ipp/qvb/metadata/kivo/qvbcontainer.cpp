// The chunked container: writer and reader of the tree of 12-byte headers.
//
// What is hard: the counts. A super-chunk's word 2 counts its direct
// entries (the outermost one also counts the trailer) and its word 3 the
// header bytes below it, nested super-chunks included; both are settled
// only when the super-chunk ends, so the writer keeps every header in
// memory and stores once. The reader trusts nothing it reads: the number
// of headers still due is checked against the 4,096 limit in 64 bits
// before word 2 is added, every scan stops at the entry count, data offsets
// are summed in 64 bits, and a sub-chunk's buffer grows with the bytes the
// stream really delivers rather than with the length the header claims.
#include "qvb/metadata/kivo/qvbcontainer.h"

#include <cstdint>
#include <cstring>

#include "qvb/base/util_stack.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using qv::kivo::getBE32;
using qv::kivo::putBE32;

constexpr std::uint32_t kHeaderBytes = 12;
constexpr std::uint32_t kStackStep = 4;

struct Entry {
  std::uint32_t tag;
  std::uint32_t count;  // word 2
  std::uint32_t value;  // word 3
};

Entry* newEntry(std::uint32_t tag, std::uint32_t count, std::uint32_t value) {
  auto* e = static_cast<Entry*>(oslmem_alloc(sizeof(Entry)));
  if (e) *e = Entry{tag, count, value};
  return e;
}

Entry* entryAt(util_stack* s, std::int32_t i) { return static_cast<Entry*>(util_stackGetAt(s, i)); }

void serialise(const Entry& e, std::uint8_t* p) {
  putBE32(p, e.tag);
  putBE32(p + 4, e.count);
  putBE32(p + 8, e.value);
}

}  // namespace

struct QvbContainer {
  util_stack* open;     // open super-chunks, innermost on top (not owned)
  util_stack* headers;  // every header in creation order (owned)
  util_stack* data;     // sub-chunk buffers in the order added (caller's)
  Entry* trailer;       // owned, or null
  std::uint32_t lastWasSubChunk;
};

struct QvbContainerReader {
  Entry* entries;        // stored order, trailer last
  std::uint32_t count;   // entries held
  DTStream* stream;      // not owned
  std::uint32_t dataStart;  // stream position after the headers
};

namespace {

// Appends a leaf header (attribute or sub-chunk) and counts it into the
// innermost open super-chunk. On failure nothing changes.
DRESULT addLeaf(QvbContainer* c, std::uint32_t tag, std::uint32_t value) {
  Entry* e = newEntry(tag, 0, value);
  if (!e) return QVB_E_NO_MEMORY;
  if (util_stackPush(c->headers, e) != QVB_OK) {
    oslmem_free(e);
    return QVB_E_NO_MEMORY;
  }
  if (auto* parent = static_cast<Entry*>(util_stackPeek(c->open))) {
    parent->count += 1;
    parent->value += kHeaderBytes;
  }
  return QVB_OK;
}

}  // namespace

DRESULT qvbcontainer_createContainer(QvbContainer** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(QvbContainer), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<QvbContainer*>(mem);
  if (util_stackConstruct(kStackStep, &c->open) != QVB_OK ||
      util_stackConstruct(kStackStep, &c->headers) != QVB_OK ||
      util_stackConstruct(kStackStep, &c->data) != QVB_OK) {
    qvbcontainer_destroyContainer(c);
    return QVB_E_NO_MEMORY;
  }
  *out = c;
  return QVB_OK;
}

DRESULT qvbcontainer_beginSuperChunk(QvbContainer* c, uint32_t tag) {
  if (!c) return QVB_E_BAD_ARG;
  Entry* e = newEntry(tag, 0, 0);
  if (!e) return QVB_E_NO_MEMORY;
  if (util_stackPush(c->headers, e) != QVB_OK) {
    oslmem_free(e);
    return QVB_E_NO_MEMORY;
  }
  if (util_stackPush(c->open, e) != QVB_OK) {
    util_stackPop(c->headers);
    oslmem_free(e);
    return QVB_E_NO_MEMORY;
  }
  c->lastWasSubChunk = 0;
  return QVB_OK;
}

DRESULT qvbcontainer_addAttribute(QvbContainer* c, uint32_t tag, uint32_t value) {
  if (!c || value > QVBCONTAINER_MAX_ATTRIBUTE) return QVB_E_BAD_ARG;
  const DRESULT r = addLeaf(c, tag, 0u - value);
  if (r == QVB_OK) c->lastWasSubChunk = 0;
  return r;
}

DRESULT qvbcontainer_addSubChunk(QvbContainer* c, uint32_t tag, const DTBuffer* data) {
  if (!c || !data || data->size >= QVBCONTAINER_MAX_ATTRIBUTE || (data->size && !data->data))
    return QVB_E_BAD_ARG;
  if (util_stackPush(c->data, const_cast<DTBuffer*>(data)) != QVB_OK) return QVB_E_NO_MEMORY;
  const DRESULT r = addLeaf(c, tag, data->size);
  if (r != QVB_OK) {
    util_stackPop(c->data);
    return r;
  }
  c->lastWasSubChunk = 1;
  return QVB_OK;
}

DRESULT qvbcontainer_endSuperChunk(QvbContainer* c, uint32_t tag) {
  if (!c) return QVB_E_BAD_ARG;
  auto* top = static_cast<Entry*>(util_stackPeek(c->open));
  if (!top || top->tag != tag) return QVB_E_BAD_ARG;
  util_stackPop(c->open);
  if (auto* parent = static_cast<Entry*>(util_stackPeek(c->open))) {
    parent->count += 1;
    parent->value += kHeaderBytes + top->value;
  }
  c->lastWasSubChunk = 0;
  return QVB_OK;
}

DRESULT qvbcontainer_addTrailer(QvbContainer* c, uint32_t tag, uint32_t value) {
  if (!c) return QVB_E_BAD_ARG;
  auto* outer = static_cast<Entry*>(util_stackGetLast(c->open));
  if (!outer || c->trailer) return QVB_E_WRONG_STATE;
  c->trailer = newEntry(tag, 0, value);
  if (!c->trailer) return QVB_E_NO_MEMORY;
  outer->count += 1;
  outer->value += kHeaderBytes;
  return QVB_OK;
}

uint32_t qvbcontainer_getCurrentStorageSize(const QvbContainer* c) {
  if (!c) return 0;
  util_stack* headers = c->headers;
  util_stack* data = c->data;
  std::uint64_t total = std::uint64_t(kHeaderBytes) * std::uint32_t(util_stackSize(headers));
  if (c->trailer) total += kHeaderBytes;
  for (std::int32_t i = 0; i < util_stackSize(data); ++i)
    total += static_cast<DTBuffer*>(util_stackGetAt(data, i))->size;
  return total > UINT32_MAX ? UINT32_MAX : std::uint32_t(total);
}

DRESULT qvbcontainer_storeContainer(QvbContainer* c, DTStream* stream) {
  if (!c || !stream) return QVB_E_BAD_ARG;
  if (!util_stackIsEmpty(c->open)) return QVB_E_WRONG_STATE;
  const std::uint64_t headerBytes = std::uint64_t(kHeaderBytes) * std::uint32_t(util_stackSize(c->headers));
  if (headerBytes > UINT32_MAX - kHeaderBytes) return QVB_E_BAD_ARG;
  if (headerBytes) {
    auto* block = static_cast<std::uint8_t*>(oslmem_alloc(std::size_t(headerBytes)));
    if (!block) return QVB_E_NO_MEMORY;
    for (std::int32_t i = 0; i < util_stackSize(c->headers); ++i)
      serialise(*entryAt(c->headers, i), block + std::size_t(i) * kHeaderBytes);
    const DRESULT r = qv::kivo::putAll(stream, block, std::uint32_t(headerBytes));
    oslmem_free(block);
    if (r != QVB_OK) return r;
  }
  if (c->trailer) {
    std::uint8_t t[kHeaderBytes];
    serialise(*c->trailer, t);
    if (const DRESULT r = qv::kivo::putAll(stream, t, kHeaderBytes); r != QVB_OK) return r;
  }
  for (std::int32_t i = 0; i < util_stackSize(c->data); ++i) {
    const auto* b = static_cast<const DTBuffer*>(util_stackGetAt(c->data, i));
    if (b->size == 0) continue;
    if (const DRESULT r = qv::kivo::putAll(stream, b->data, b->size); r != QVB_OK) return r;
  }
  return QVB_OK;
}

void qvbcontainer_destroyContainer(QvbContainer* c) {
  if (!c) return;
  if (c->headers) {
    for (std::int32_t i = 0; i < util_stackSize(c->headers); ++i) oslmem_free(entryAt(c->headers, i));
  }
  oslmem_free(c->trailer);
  util_stackDestruct(c->open);
  util_stackDestruct(c->headers);
  util_stackDestruct(c->data);
  oslmem_free(c);
}

/* ---- reader ---- */

DRESULT qvbcontainer_createContainerReader(DTStream* stream, QvbContainerReader** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  dtstream_setByteOrder(stream, 2);
  Entry* entries = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t read = 0;
  std::uint64_t due = 1;
  auto fail = [&](DRESULT r) {
    oslmem_free(entries);
    return r;
  };
  while (due > 0) {
    std::uint32_t w[3];
    for (std::uint32_t& word : w)
      if (const DRESULT r = dtstream_readUInt32(stream, &word); r != QVB_OK) return fail(r);
    // Word 2 is weighed before it is added: a count near 2^32 must not wrap.
    if (w[1] > QVBCONTAINER_MAX_ENTRIES) return fail(QVB_E_EMBEDDED_DATA);
    due = due - 1 + w[1];
    if (std::uint64_t(read) + 1 + due > QVBCONTAINER_MAX_ENTRIES) return fail(QVB_E_EMBEDDED_DATA);
    if (read == capacity) {
      // The array grows with the headers read, not with the count promised.
      std::uint32_t grown = capacity ? capacity * 2 : 16;
      if (grown > QVBCONTAINER_MAX_ENTRIES) grown = QVBCONTAINER_MAX_ENTRIES;
      auto* bigger = static_cast<Entry*>(oslmem_alloc(sizeof(Entry) * grown));
      if (!bigger) return fail(QVB_E_NO_MEMORY);
      if (read) std::memcpy(bigger, entries, sizeof(Entry) * read);
      oslmem_free(entries);
      entries = bigger;
      capacity = grown;
    }
    entries[read++] = Entry{w[0], w[1], w[2]};
  }
  std::uint32_t end = 0;
  if (const DRESULT r = dtstream_tell(stream, &end); r != QVB_OK) return fail(r);
  auto* reader = static_cast<QvbContainerReader*>(oslmem_alloc(sizeof(QvbContainerReader)));
  if (!reader) return fail(QVB_E_NO_MEMORY);
  *reader = QvbContainerReader{entries, read, stream, end};
  *out = reader;
  return QVB_OK;
}

namespace {

bool isSubChunk(const Entry& e) { return e.count == 0 && std::int32_t(e.value) > 0; }

// Index of the occurrence-th header tagged `parent`, or -1; *dataBefore
// (when given) receives the data bytes of the sub-chunks stored before it.
std::int64_t findParent(const QvbContainerReader* r, std::uint32_t parent, std::uint32_t occurrence,
                        std::uint64_t* dataBefore = nullptr) {
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < r->count; ++i) {
    const Entry& e = r->entries[i];
    if (e.tag == parent && occurrence-- == 0) {
      if (dataBefore) *dataBefore = offset;
      return i;
    }
    if (isSubChunk(e)) offset += e.value;
  }
  return -1;
}

// The headers a parent's word 2 covers, clipped to the entries present.
std::uint32_t directEnd(const QvbContainerReader* r, std::uint32_t p) {
  const std::uint64_t end = std::uint64_t(p) + 1 + r->entries[p].count;
  return end > r->count ? r->count : std::uint32_t(end);
}

}  // namespace

DRESULT qvbcontainer_getAttribute(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                                  uint32_t occurrence, uint32_t* out) {
  if (!r || !out) return QVB_E_BAD_ARG;
  const std::int64_t p = findParent(r, parent, occurrence);
  if (p < 0) return QVB_E_NOT_FOUND;
  bool found = false;
  for (std::uint32_t i = std::uint32_t(p) + 1, end = directEnd(r, std::uint32_t(p)); i < end; ++i) {
    const Entry& e = r->entries[i];
    if (e.tag == tag && std::int32_t(e.value) <= 0) {
      *out = 0u - e.value;
      found = true;
    }
  }
  return found ? QVB_OK : QVB_E_NOT_FOUND;
}

void qvbcontainer_hasChunk(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                           uint32_t occurrence, uint32_t* out) {
  if (!out) return;
  *out = 0;
  if (!r) return;
  const std::int64_t p = findParent(r, parent, occurrence);
  if (p < 0) return;
  // The scan grows by every scanned header's word 2: the whole subtree.
  std::uint64_t end = std::uint64_t(p) + 1 + r->entries[p].count;
  for (std::uint64_t i = std::uint64_t(p) + 1; i < end && i < r->count; ++i) {
    if (r->entries[i].tag == tag) {
      *out = 1;
      return;
    }
    end += r->entries[i].count;
  }
}

DRESULT qvbcontainer_getSubChunk(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                                 uint32_t occurrence, DTBuffer** out) {
  if (!r || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  std::uint64_t offset = 0;
  const std::int64_t p = findParent(r, parent, occurrence, &offset);
  if (p < 0) return QVB_E_NOT_FOUND;
  std::uint32_t length = 0;
  for (std::uint32_t i = std::uint32_t(p) + 1, end = directEnd(r, std::uint32_t(p)); i < end; ++i)
    if (r->entries[i].tag == tag) length = std::int32_t(r->entries[i].value) > 0 ? r->entries[i].value : 0;
  if (length == 0) return QVB_E_NOT_FOUND;
  const std::uint64_t at = std::uint64_t(r->dataStart) + offset;
  if (at > UINT32_MAX) return QVB_E_CORRUPT;
  if (const DRESULT s = dtstream_seek(r->stream, std::uint32_t(at)); s != QVB_OK) return s;
  return qv::kivo::readGrowing(r->stream, length, out);
}

void qvbcontainer_destroyContainerReader(QvbContainerReader* r) {
  if (!r) return;
  oslmem_free(r->entries);
  oslmem_free(r);
}
