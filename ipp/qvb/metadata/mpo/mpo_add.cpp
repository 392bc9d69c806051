// Adding pictures to an MPO session: a finished JPEG stream of the caller,
// or a JPEG encoder writing into a memory stream of the session.
//
// What needs care: an addition either happens whole or not at all. The
// grown entry table, the grown ID list and a new record are all made
// before anything in the session changes; a failure frees them and leaves
// the count, the tables and the list as they were.
#include <cstring>

#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mpo {

namespace {

// The pieces an addition installs, made before anything changes.
struct Growth {
  DTMpoSession* record = nullptr;  // the record that gets the picture
  bool appended = false;           // record is new (not yet in the list)
  qvbjpegMpEntry* entries = nullptr;
  std::uint8_t** ids = nullptr;
  bool idsGrown = false;

  void discard() {
    if (appended) destroyRecord(record);
    oslmem_free(entries);
    oslmem_free(ids);
    *this = Growth{};
  }
};

// Prepares picture number `count`: its record (the first one without a
// stream, else a new one after the last, its MP block a copy of the last
// record's without tables and with presence word 0 reduced to the
// version), the entry table grown by one entry, and the ID list grown by a
// null ID (made when absent and makeIds is set).
DRESULT prepare(DTMpoSession* s, bool makeIds, Growth* g) {
  const std::uint32_t count = s->mp.imageCount;
  if (count >= DTMPO_MAX_IMAGES) return QVB_E_NOT_READY;
  DTMpoSession* last = s;
  DTMpoSession* free = nullptr;
  for (DTMpoSession* r = s; r; r = r->next) {
    if (!free && !r->stream) free = r;
    last = r;
  }
  if (free) {
    g->record = free;
  } else {
    if (createRecord(&g->record) != QVB_OK) return QVB_E_NO_MEMORY;
    g->appended = true;
    g->record->mp = last->mp;
    MpBlock& mp = g->record->mp;
    mp.entries = nullptr;
    mp.entryCount = 0;
    mp.ids = nullptr;
    mp.idCount = 0;
    mp.present[kWordIndex] = kVersionBit;
  }

  const std::uint32_t grown = count + 1;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(qvbjpegMpEntry) * grown, &block) != QVB_OK) return QVB_E_NO_MEMORY;
  g->entries = static_cast<qvbjpegMpEntry*>(block);
  const std::uint32_t keep = s->mp.entries ? (s->mp.entryCount < count ? s->mp.entryCount : count) : 0;
  if (keep) std::memcpy(g->entries, s->mp.entries, sizeof(qvbjpegMpEntry) * keep);
  if (count == 0) {
    g->entries[0] = qvbjpegMpEntry{DTMPO_DEFAULT_ATTRIBUTE, 0, 0, 0, 0};
  } else {
    g->entries[count] = keep ? g->entries[keep - 1] : qvbjpegMpEntry{DTMPO_DEFAULT_ATTRIBUTE, 0, 0, 0, 0};
  }

  if (s->mp.ids || makeIds) {
    block = nullptr;
    if (oslmem_allocReset(sizeof(std::uint8_t*) * grown, &block) != QVB_OK) return QVB_E_NO_MEMORY;
    g->ids = static_cast<std::uint8_t**>(block);
    g->idsGrown = true;
  }
  return QVB_OK;
}

// Installs what prepare made: the count grows by one.
void commit(DTMpoSession* s, Growth* g) {
  MpBlock& mp = s->mp;
  if (g->appended) {
    DTMpoSession* last = s;
    while (last->next) last = last->next;
    last->next = g->record;
  }
  oslmem_free(mp.entries);
  mp.entries = g->entries;
  mp.entryCount = mp.imageCount + 1;
  if (mp.imageCount == 0) mp.present[kWordIndex] |= kEntryBit;
  if (g->idsGrown) {
    // IDs beyond the count (a list read from a file that listed more
    // pictures than it held) are dropped with their blocks.
    for (std::uint32_t i = 0; i < mp.idCount; ++i) {
      if (i < mp.imageCount) {
        g->ids[i] = mp.ids[i];
      } else {
        oslmem_free(mp.ids[i]);
      }
    }
    oslmem_free(mp.ids);
    mp.ids = g->ids;
    mp.idCount = mp.imageCount + 1;
  }
  mp.imageCount += 1;
  *g = Growth{};
}

}  // namespace

}  // namespace qv::mpo

using namespace qv::mpo;

DRESULT dtmposession_addSourceStream(DTMpoSession* s, DTStream* stream) {
  if (!s || !stream) return QVB_E_BAD_ARG;
  Growth g;
  const DRESULT r = prepare(s, false, &g);
  if (r != QVB_OK) {
    g.discard();
    return r;
  }
  g.record->stream = stream;
  g.record->ownsStream = 0;
  commit(s, &g);
  return QVB_OK;
}

DRESULT dtmposession_createJpegEncoder(DTMpoSession* s, DTEncoder** out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  Growth g;
  DRESULT r = prepare(s, true, &g);
  if (r == QVB_OK) r = attachEncoder(g.record, out);
  if (r != QVB_OK) {
    g.discard();
    return r;
  }
  commit(s, &g);
  return QVB_OK;
}
