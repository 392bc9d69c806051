// The progressive scan store: one pass over a progressive file from the end
// of SOF2 to EOI, keeping every scan's description and its entropy-coded
// data (restart markers included, marker segments left out) in a list of
// 64 KiB blocks, and a copy of the first 1,024 entropy bytes for the
// checksum.
//
// What is hard:
// - The walk is resumable at every read: a lock that answers 1537 returns
//   to the caller with nothing consumed, and the walk state (in the
//   progressive state, not on the C stack) says where to go on.
// - Entropy data is searched for the next marker (0xFF followed by neither
//   0x00 nor a restart code) one lock at a time; a 0xFF that ends a lock is
//   held back, so a 0xFF and the byte after it always land in the same
//   block, which lets the bit reader look one byte ahead without crossing
//   blocks.
// - Hostile files: the number of scans and the stored bytes are capped
//   (offsets are 32-bit; the cap keeps them far from wrapping), and damage
//   after at least one scan ends the walk with the scans so far.
#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/base/util/qvbutil.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

struct JprogWalk {
  JprogDataBlock* block;  // block being filled
  JprogScan* current;     // record the next SOS goes into
  JprogScan* previous;    // the scan whose data is being copied
  uint32_t dataPending;
  uint32_t endOfImage;
  uint32_t endOfData;
  uint32_t checksumPending;
};

namespace {

// Frees the stored entropy data, the checksum copy and the walk state; the
// scan records stay.
void freeData(JprogState* state) {
  JprogDataBlock* b = state->firstBlock;
  while (b) {
    JprogDataBlock* next = b->next;
    oslmem_free(b->data);
    oslmem_free(b);
    b = next;
  }
  state->firstBlock = nullptr;
  state->dataLength = 0;
  oslmem_free(state->checksumCopy);
  state->checksumCopy = nullptr;
  state->checksumCount = 0;
  oslmem_free(state->parseState);
  state->parseState = nullptr;
}

}  // namespace

namespace jprog_detail {

void freeScan(JprogScan* scan, JprogState* state) {
  if (!scan) return;
  for (uint32_t n = 0; n < 4; ++n) {
    if (scan->ownsDecoders & (1u << n)) oslmem_free(scan->dcDecoders[n]);
    if (scan->ownsDecoders & (16u << n)) oslmem_free(scan->acDecoders[n]);
  }
  if (state && state->huffmanBytes) {
    uint32_t owned = 0;
    for (uint32_t n = 0; n < 8; ++n) owned += (scan->ownsDecoders >> n) & 1u;
    const uint32_t bytes = owned * uint32_t(sizeof(JprogHuffman));
    state->huffmanBytes = state->huffmanBytes > bytes ? state->huffmanBytes - bytes : 0;
  }
  if (scan->header.tableSet) {
    for (uint32_t i = 0; i < QVBJPEG_TABLE_SET_SIZE; ++i) oslmem_free(scan->header.tableSet[i]);
    oslmem_free(scan->header.tableSet);
  }
  oslmem_free(scan);
}

void freeStore(JprogState* state) {
  JprogScan* s = state->firstScan;
  while (s) {
    JprogScan* next = s->next;
    freeScan(s, state);
    s = next;
  }
  state->firstScan = nullptr;
  state->scanCount = 0;
  state->huffmanBytes = 0;
  freeData(state);
}

}  // namespace jprog_detail

namespace {

using jprog_detail::freeScan;

constexpr uint32_t kCopyPiece = 4096;

DRESULT newScan(JprogScan** out) {
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(JprogScan), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* scan = static_cast<JprogScan*>(mem);
  void* set = nullptr;
  if (oslmem_allocReset(sizeof(uint8_t*) * QVBJPEG_TABLE_SET_SIZE, &set) != QVB_OK) {
    oslmem_free(scan);
    return QVB_E_NO_MEMORY;
  }
  scan->header.tableSet = static_cast<uint8_t**>(set);
  *out = scan;
  return QVB_OK;
}

DRESULT newBlock(uint32_t start, JprogDataBlock** out) {
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(JprogDataBlock), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* block = static_cast<JprogDataBlock*>(mem);
  void* data = nullptr;
  if (oslmem_allocReset(JPROG_BLOCK_CAPACITY + JPROG_BLOCK_SLACK, &data) != QVB_OK) {
    oslmem_free(block);
    return QVB_E_NO_MEMORY;
  }
  block->size = JPROG_BLOCK_CAPACITY;
  block->data = static_cast<uint8_t*>(data);
  block->start = block->end = start;
  *out = block;
  return QVB_OK;
}

// Cuts the last record of the list (the empty one after the last scan).
void cutCurrent(JprogState* state, JprogWalk* w) {
  if (w->previous) {
    w->previous->next = nullptr;
  } else {
    state->firstScan = nullptr;
  }
  freeScan(w->current, state);
  w->current = nullptr;
}

void finishBlocks(JprogState* state) {
  uint32_t end = 0;
  for (JprogDataBlock* b = state->firstBlock; b; b = b->next) {
    b->size = b->end - b->start;
    end = b->end;
  }
  state->dataLength = end;
}

DRESULT append(JprogState* state, JprogWalk* w, const uint8_t* p, uint32_t n) {
  if (n == 0) return QVB_OK;
  JprogDataBlock* b = w->block;
  if (uint64_t(b->end) + n >= JPROG_MAX_DATA_BYTES) return QVB_E_NOT_SUPPORTED;
  if (b->end - b->start + n > JPROG_BLOCK_CAPACITY) {
    JprogDataBlock* fresh = nullptr;
    const DRESULT r = newBlock(b->end, &fresh);
    if (r != QVB_OK) return r;
    b->next = fresh;
    w->block = b = fresh;
  }
  std::memcpy(b->data + (b->end - b->start), p, n);
  b->end += n;
  (void)state;
  return QVB_OK;
}

// Copies entropy data up to the next marker. -255 when the marker is found.
DRESULT copyData(JprogState* state, JprogWalk* w) {
  DTStream* s = state->stream;
  for (;;) {
    dtstream_readRequest(s, kCopyPiece);
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    const DRESULT r = dtstream_readLock(s, &p, &len);
    if (r == QVB_E_STREAM_END) {
      w->endOfData = 1;
    } else if (r != QVB_OK) {
      dtstream_readRelease(s, 0);
      return r;
    }
    uint32_t take = len;
    bool found = false;
    uint32_t at = 0;
    while (at < len) {
      const void* hit = std::memchr(p + at, 0xFF, len - at);
      if (!hit) break;
      const uint32_t j = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p);
      if (j + 1 >= len) {  // a 0xFF that ends the lock waits for its successor
        take = j;
        break;
      }
      const uint8_t next = p[j + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        at = j + 2;
        continue;
      }
      take = j;
      found = true;
      break;
    }
    const DRESULT ar = append(state, w, p, take);
    if (ar != QVB_OK) {
      dtstream_readRelease(s, 0);
      return ar;
    }
    dtstream_readRelease(s, take);
    if (found) {
      if (w->endOfData) dtstream_abort(s);
      w->dataPending = 0;
      w->current->start = w->block->end;
      return QVB_OK;
    }
    if (w->endOfData) return QVB_E_CORRUPT;  // the data ends without a marker
  }
}

DRESULT keepChecksum(JprogState* state) {
  DTStream* s = state->stream;
  if (!state->checksumCopy) {
    state->checksumCopy = static_cast<uint8_t*>(oslmem_alloc(JPROG_CHECKSUM_BYTES));
    if (!state->checksumCopy) return QVB_E_NO_MEMORY;
    state->checksumCount = 0;
  }
  dtstream_readRequest(s, JPROG_CHECKSUM_BYTES);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(s, &p, &len);
  if (r != QVB_OK && r != QVB_E_STREAM_END) {
    dtstream_readRelease(s, 0);
    return r;
  }
  if (len > JPROG_CHECKSUM_BYTES) len = JPROG_CHECKSUM_BYTES;
  if (len > 0) std::memcpy(state->checksumCopy, p, len);  // an ended stream locks no bytes (null)
  state->checksumCount = len;
  dtstream_readRelease(s, 0);
  dtstream_abort(s);
  return QVB_OK;
}

// Damage after at least one scan (a broken or cut segment, data without an
// end) keeps the scans before it.
bool tolerated(DRESULT r) {
  return r == QVB_E_CORRUPT || r == QVB_E_UNEXPECTED_END || r == QVB_E_UNSUPPORTED_CODING ||
         r == QVB_E_JPEG_BAD_SEGMENT || r == QVB_E_JPEG_BAD_SOS || r == QVB_E_STREAM_END ||
         r == QVB_E_JPEG_END_IN_MARKERS;
}

}  // namespace

DRESULT jprog_parseImage(JprogState* state, SeqdecJpegProgressiveContext* context, qvbcrt* resume,
                         uint32_t stepMode) {
  if (!state || !context || !context->header) return QVB_E_BAD_ARG;
  if (!state->stream) state->stream = context->stream;
  if (!state->stream) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(resume);
  if (!f.ok()) return f.enterError();
  const DRESULT complete = stepMode ? QVB_DONE : QVB_OK;

  if (!f.resumed() || !state->parseState) {
    jprog_detail::freeStore(state);
    void* mem = nullptr;
    if (oslmem_allocReset(sizeof(JprogWalk), &mem) != QVB_OK) return f.finish(QVB_E_NO_MEMORY);
    auto* w = static_cast<JprogWalk*>(mem);
    state->parseState = w;
    DRESULT r = newScan(&w->current);
    if (r == QVB_OK) r = newBlock(0, &state->firstBlock);
    if (r != QVB_OK) {
      freeScan(w->current, state);
      jprog_detail::freeStore(state);
      return f.finish(r);
    }
    state->firstScan = w->current;
    w->block = state->firstBlock;
    f.setLabel(1);
  }
  JprogWalk* w = state->parseState;

  for (;;) {
    DRESULT r = QVB_OK;
    if (w->endOfImage) {
      cutCurrent(state, w);
      finishBlocks(state);
      oslmem_free(state->parseState);
      state->parseState = nullptr;
      return f.finish(complete);
    }
    if (w->checksumPending) {
      r = keepChecksum(state);
      if (r == QVB_OK) {
        w->checksumPending = 0;
        if (stepMode) return f.suspend(QVB_OK);
        continue;
      }
    } else if (w->dataPending) {
      r = copyData(state, w);
      if (r == QVB_OK) continue;
    } else {
      uint32_t eoi = 0;
      r = qvbjpeg_parseHeaderProgressive(state->stream, context->header, &w->current->header, &eoi);
      if (r == QVB_OK && eoi) {
        w->endOfImage = 1;
        context->truncated = 0;
        if (stepMode) return f.suspend(QVB_OK);
        continue;
      }
      if (r == QVB_OK) {
        if (state->scanCount >= JPROG_MAX_SCANS) {
          r = QVB_E_NOT_SUPPORTED;
        } else {
          JprogScan* next = nullptr;
          r = newScan(&next);
          if (r == QVB_OK) {
            ++state->scanCount;
            w->current->next = next;
            w->previous = w->current;
            w->current = next;
            w->dataPending = 1;
            if (!state->checksumCopy) w->checksumPending = 1;
            if (stepMode) return f.suspend(QVB_OK);
            continue;
          }
        }
      }
    }
    // The walk stops here: wait for data, keep what was read, or fail.
    if (r == QVB_E_STREAM_MORE_DATA) return f.suspend(r);
    if (tolerated(r) && w->previous) {
      context->truncated = 1;
      cutCurrent(state, w);
      finishBlocks(state);
      oslmem_free(state->parseState);
      state->parseState = nullptr;
      return f.finish(complete);
    }
    cutCurrent(state, w);
    freeData(state);
    return f.finish(r);
  }
}

DRESULT jprog_calculateChecksum(const JprogState* state, uint32_t count, uint32_t* outChecksum) {
  if (!outChecksum) return QVB_E_BAD_ARG;
  *outChecksum = 1;
  if (!state || !state->checksumCopy) return QVB_E_BAD_ARG;
  const uint32_t n = count < state->checksumCount ? count : state->checksumCount;
  uint32_t budget = 0;
  util_updateAdler32(outChecksum, state->checksumCopy, n, &budget);
  return QVB_OK;
}
