// dtarray: fixed-size objects in a chain of chunks that never move.
//
// Layout: the array block is [header with the first chunk's record | padding
// | first chunk's objects]; every added chunk is one block [chunk record |
// padding | growth count objects]. The padding puts objects at
// alignof(max_align_t), since chunk records hold pointers and objects may
// hold 64-bit values.
//
// Invariants that the bookkeeping keeps:
//   - every chunk before the current one is full;
//   - at most one chunk follows the current one, and it is empty (left by a
//     pop so that a pop/append see-saw at a chunk edge does not allocate);
//   - object counts and byte sizes fit in 32 bits (checked in 64 bits).
// Growth is all-or-nothing: the chunks an append needs are obtained first,
// so a shortage of memory leaves the array as it was.
#include "qvb/base/dtarray.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

struct Chunk {
  Chunk* next;
  uint32_t capacity;    // objects
  uint32_t firstIndex;  // index of its first object in the array
  uint32_t count;       // objects held
  uint8_t* data;        // the objects, after the record in the same block
};

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t roundUp(size_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

}  // namespace

struct dtarray {
  uint32_t capacity;     // objects in all linked chunks
  uint32_t objectSize;
  uint32_t growthCount;  // objects per added chunk
  Chunk* first;
  Chunk* current;
  Chunk* iter;
  Chunk firstChunk;
};

namespace {

constexpr size_t kArrayHeader = roundUp(sizeof(dtarray));
constexpr size_t kChunkHeader = roundUp(sizeof(Chunk));

void freeChunk(dtarray* a, Chunk* c) {
  a->capacity -= c->capacity;
  oslmem_free(c);
}

// Appends n objects (copied from src, or left undefined when src is null).
DRESULT addObjects(dtarray* a, uint32_t n, const uint8_t* src) {
  if (n == 0) return QVB_OK;
  Chunk* cur = a->current;
  const uint32_t room = cur->capacity - cur->count;
  const uint64_t total = uint64_t{dtarray_getNumObjects(a)} + n;
  if (total * a->objectSize > UINT32_MAX) return QVB_E_NO_MEMORY;

  if (n > room) {
    const uint64_t chunks = (uint64_t{n - room} + a->growthCount - 1) / a->growthCount;
    const uint64_t chunkBytes = kChunkHeader + uint64_t{a->growthCount} * a->objectSize;
    const uint64_t newCapacity = a->capacity + (chunks - (cur->next ? 1 : 0)) * a->growthCount;
    if (chunkBytes > SIZE_MAX || newCapacity * a->objectSize > UINT32_MAX) return QVB_E_NO_MEMORY;
    // The empty chunk after the current one (if any) is the first of them.
    Chunk* spare = cur->next;
    Chunk* head = spare;
    Chunk* tail = spare;
    uint32_t added = 0;
    for (uint64_t i = spare ? 1 : 0; i < chunks; ++i) {
      auto* c = static_cast<Chunk*>(oslmem_alloc(static_cast<size_t>(chunkBytes)));
      if (!c) {
        for (Chunk* p = spare ? spare->next : head; p;) {
          Chunk* next = p->next;
          oslmem_free(p);
          p = next;
        }
        if (spare) spare->next = nullptr;
        a->capacity -= added;
        return QVB_E_NO_MEMORY;
      }
      *c = Chunk{nullptr, a->growthCount, 0, 0, reinterpret_cast<uint8_t*>(c) + kChunkHeader};
      if (tail)
        tail->next = c;
      else
        head = c;
      tail = c;
      added += a->growthCount;
      a->capacity += a->growthCount;
    }
    cur->next = head;
    for (Chunk* p = cur; p->next; p = p->next) p->next->firstIndex = p->firstIndex + p->capacity;
  }

  const size_t os = a->objectSize;
  uint32_t left = n;
  Chunk* c = cur;
  for (;;) {
    const uint32_t take = left < c->capacity - c->count ? left : c->capacity - c->count;
    if (take) {
      if (src) {
        std::memcpy(c->data + size_t{c->count} * os, src, take * os);
        src += take * os;
      }
      c->count += take;
      left -= take;
    }
    if (!left) break;
    c = c->next;
  }
  a->current = c;
  return QVB_OK;
}

}  // namespace

size_t dtarray_sizeOf(uint32_t count, uint32_t objectSize) {
  const uint64_t bytes = kArrayHeader + uint64_t{count} * objectSize;
  if (uint64_t{count} * objectSize > UINT32_MAX || bytes > SIZE_MAX) return 0;
  return static_cast<size_t>(bytes);
}

DRESULT dtarray_init(void* memory, uint32_t count, uint32_t objectSize, uint32_t growthCount) {
  const size_t bytes = dtarray_sizeOf(count, objectSize);
  if (!memory || objectSize == 0 || bytes == 0) return QVB_E_BAD_ARG;
  assert(reinterpret_cast<uintptr_t>(memory) % kAlign == 0);
  std::memset(memory, 0, bytes);
  auto* a = static_cast<dtarray*>(memory);
  a->capacity = count;
  a->objectSize = objectSize;
  a->growthCount = growthCount ? growthCount : 1;
  a->firstChunk = Chunk{nullptr, count, 0, 0, static_cast<uint8_t*>(memory) + kArrayHeader};
  a->first = a->current = a->iter = &a->firstChunk;
  return QVB_OK;
}

DRESULT dtarray_create(uint32_t count, uint32_t objectSize, uint32_t growthCount,
                       dtarray** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  const size_t bytes = dtarray_sizeOf(count, objectSize);
  if (objectSize == 0 || bytes == 0) return QVB_E_BAD_ARG;
  void* mem = oslmem_alloc(bytes);
  if (!mem) return QVB_E_NO_MEMORY;
  dtarray_init(mem, count, objectSize, growthCount);
  *out = static_cast<dtarray*>(mem);
  return QVB_OK;
}

void dtarray_deinit(dtarray* array) {
  if (!array) return;
  for (Chunk* c = array->first->next; c;) {
    Chunk* next = c->next;
    oslmem_free(c);
    c = next;
  }
  array->first->next = nullptr;
  array->first->count = 0;
  array->capacity = array->first->capacity;
  array->current = array->iter = array->first;
}

void dtarray_destroy(dtarray* array) {
  if (!array) return;
  dtarray_deinit(array);
  oslmem_free(array);
}

DRESULT dtarray_append(dtarray* array, uint32_t objectSize, const void* object) {
  return dtarray_appendObjects(array, objectSize, 1, object);
}

DRESULT dtarray_appendObjects(dtarray* array, uint32_t objectSize, uint32_t n,
                              const void* objects) {
  if (!array || objectSize != array->objectSize || (n && !objects)) return QVB_E_BAD_ARG;
  return addObjects(array, n, static_cast<const uint8_t*>(objects));
}

DRESULT dtarray_reserve(dtarray* array, uint32_t objectSize, uint32_t n) {
  if (!array || objectSize != array->objectSize) return QVB_E_BAD_ARG;
  return addObjects(array, n, nullptr);
}

DRESULT dtarray_pop(dtarray* array, void* out) {
  if (!array) return QVB_E_BAD_ARG;
  assert(dtarray_getNumObjects(array) > 0 && "pop of an empty dtarray");
  Chunk* c = array->current;
  if (c->count == 0) return QVB_E_NOT_FOUND;  // only the first chunk is ever current and empty
  --c->count;
  if (out) std::memcpy(out, c->data + size_t{c->count} * array->objectSize, array->objectSize);
  if (c->next) {
    freeChunk(array, c->next);
    c->next = nullptr;
  }
  if (c->count == 0 && c != array->first) {
    Chunk* p = array->first;
    while (p->next != c) p = p->next;
    array->current = p;
  }
  return QVB_OK;
}

DRESULT dtarray_peek(dtarray* array, void** out) {
  if (!array || !out) return QVB_E_BAD_ARG;
  const Chunk* c = array->current;
  if (c->count == 0) {
    *out = nullptr;
    return QVB_E_NOT_FOUND;
  }
  *out = c->data + size_t{c->count - 1} * array->objectSize;
  return QVB_OK;
}

uint32_t dtarray_getNumObjects(const dtarray* array) {
  return array ? array->current->firstIndex + array->current->count : 0;
}

uint32_t dtarray_getByteSize(const dtarray* array) {
  return array ? dtarray_getNumObjects(array) * array->objectSize : 0;
}

DRESULT dtarray_object(dtarray* array, uint32_t index, void** out) {
  if (!array || !out) return QVB_E_BAD_ARG;
  for (Chunk* c = array->first; c; c = c->next) {
    if (uint64_t{c->firstIndex} + c->count > index) {
      *out = c->data + size_t{index - c->firstIndex} * array->objectSize;
      return QVB_OK;
    }
  }
  *out = nullptr;
  return QVB_E_NOT_FOUND;
}

DRESULT dtarray_getObject(dtarray*, uint32_t, void*) { return QVB_OK; }

DRESULT dtarray_beginIterator(dtarray* array) {
  if (!array) return QVB_E_BAD_ARG;
  array->iter = array->first;
  return QVB_OK;
}

DRESULT dtarray_nextChunk(dtarray* array, DTBuffer* buffer, uint32_t* count) {
  if (!array || !buffer) return QVB_E_BAD_ARG;
  // Chunks without objects (a first chunk of capacity 0, the spare after the
  // current one) are passed over, so a count of 0 always means the end.
  while (array->iter && array->iter->count == 0)
    array->iter = array->iter == array->current ? nullptr : array->iter->next;
  Chunk* c = array->iter;
  if (!c) {
    buffer->size = 0;
    buffer->data = nullptr;
    if (count) *count = 0;
    return QVB_DONE;
  }
  buffer->size = c->count * array->objectSize;
  buffer->data = c->data;
  if (count) *count = c->count;
  array->iter = c == array->current ? nullptr : c->next;
  return QVB_OK;
}

DRESULT dtarray_getCurrentChunk(dtarray* array, DTBuffer* buffer) {
  if (!array || !buffer) return QVB_E_BAD_ARG;
  buffer->size = array->current->capacity * array->objectSize;
  buffer->data = array->current->data;
  return QVB_OK;
}

DRESULT dtarray_copyToBuffer(const dtarray* array, uint32_t n, DTBuffer* buffer) {
  if (!array || !buffer || (buffer->size && !buffer->data)) return QVB_E_BAD_ARG;
  uint32_t left = n;
  if (left > dtarray_getByteSize(array)) left = dtarray_getByteSize(array);
  if (left > buffer->size) left = buffer->size;
  uint8_t* dst = buffer->data;
  for (const Chunk* c = array->first; c && left; c = c->next) {
    const uint32_t bytes = c->count * array->objectSize;
    const uint32_t take = left < bytes ? left : bytes;
    if (take) std::memcpy(dst, c->data, take);
    dst += take;
    left -= take;
  }
  return QVB_OK;
}
