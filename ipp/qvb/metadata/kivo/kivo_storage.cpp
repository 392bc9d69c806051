// Kivo storage: the public functions over the segment operations, for
// streams, buffers, file handles, paths and the in-place buffer form.
//
// What is hard: a rewrite must never cost the user the photograph. Every
// file written here goes through the OS layer's safe write (a temporary
// beside the destination, synced, renamed over it only when complete), the
// same file as input and output is refused before the output is touched,
// and a JPEG with an "MPF" APP2 is refused (15) because moving its bytes
// breaks the multi-picture offsets. The in-place form checks everything it
// will move before the first memmove, so a refusal leaves the buffer as it
// was; it moves the tail and the middle once each, not twice.
#include "qvb/metadata/kivo/kivo_storage.h"

#include <sys/stat.h>

#include <cstring>

#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvb/metadata/kivo/kivo_segments.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslsafewrite.h"

namespace {

using namespace qv::kivo;  // the shared marker names, byte helpers and walks

constexpr std::uint32_t kWindow = 32768;
constexpr std::uint8_t kRawTag[4] = {'K', 'I', 'V', 'O'};

// Owners for the objects a public function makes and drops on every path.
struct Crt {
  qvbcrt* p = nullptr;
  ~Crt() { qvbcrt_destroy(p); }
};
struct Stream {
  DTStream* p = nullptr;
  ~Stream() { dtstream_destroy(p); }
};

// Reads a raw Kivo stream (the object's bytes, from "KIVO" on) whole. Its
// buffer grows with the bytes; more than the cap is refused (16).
DRESULT readRaw(DTStream* stream, DTKivo** out) {
  DTKivo* kivo = nullptr;
  if (util_createBuffer(0, &kivo) != QVB_OK) return QVB_E_NO_MEMORY;
  Stream sink;
  DRESULT r = dtstream_createBufferStream(kivo, DUVO_KIVO_MAX_SIZE, &sink.p);
  if (r == QVB_OK) r = dtstream_copy(stream, sink.p, 0, kWindow);
  if (r == QVB_E_STREAM_REFUSED) r = QVB_E_CORRUPT;
  std::uint32_t size = 0;
  if (r == QVB_OK) r = dtstream_tell(sink.p, &size);
  if (r != QVB_OK) {
    util_destroyBuffer(kivo);
    return r;
  }
  kivo->size = size;
  *out = kivo;
  return QVB_OK;
}

}  // namespace

DRESULT duvo_kivoGetStorageSizeForJpeg(const DTKivo* kivo, uint32_t* outSize) {
  if (!kivo || !outSize || kivo->size == 0) return QVB_E_BAD_ARG;
  const std::uint64_t n = qv::kivo::storageSize(kivo->size);
  if (n > UINT32_MAX) return QVB_E_BAD_ARG;
  *outSize = std::uint32_t(n);
  return QVB_OK;
}

DRESULT duvo_getKivo(DTStream* stream, DTKivo** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  std::uint32_t isJpeg = 0;
  if (DRESULT r = qvbjpeg_checkIfJpeg(stream, &isJpeg); r != QVB_OK) return r;
  if (!isJpeg) {
    dtstream_readRequest(stream, 4);
    const std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    const DRESULT r = dtstream_readLock(stream, &p, &len);
    if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
    const bool raw = len == 4 && std::memcmp(p, kRawTag, 4) == 0;
    dtstream_readRelease(stream, 0);
    return raw ? readRaw(stream, out) : QVB_E_NOT_FOUND;
  }
  Crt crt;
  if (qvbcrt_create(&crt.p) != QVB_OK) return QVB_E_NO_MEMORY;
  std::uint32_t found = 0;
  if (DRESULT r = fmkrvFindKivo(crt.p, stream, nullptr, &found); r != QVB_OK) return r;
  if (!found) return QVB_E_NOT_FOUND;
  return fmkrvParseKivo(crt.p, stream, out);
}

DRESULT duvo_getKivoFromFile(const char* path, DTKivo** out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  Stream s;
  if (DRESULT r = dtstream_createFileStreamEx(path, OSLFILE_READ | OSLFILE_BINARY, kWindow, &s.p); r != QVB_OK)
    return r;
  return duvo_getKivo(s.p, out);
}

DRESULT duvo_getKivoFromFileHandle(oslfile* handle, DTKivo** out) {
  if (!handle || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  Stream s;
  if (DRESULT r = dtstream_createFileStream(handle, kWindow, &s.p); r != QVB_OK) return r;
  return duvo_getKivo(s.p, out);
}

DRESULT duvo_getKivoFromMem(const DTBuffer* buffer, DTKivo** out) {
  if (!buffer || !out || !buffer->size || !buffer->data) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTBuffer view = *buffer;
  Stream s;
  if (DRESULT r = dtstream_createBufferStream(&view, view.size, &s.p); r != QVB_OK) return r;
  return duvo_getKivo(s.p, out);
}

DRESULT duvo_hasKivo(DTStream* stream, uint32_t* outFlag) {
  if (!stream || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  if (!dtstream_canSeek(stream)) return QVB_E_STREAM_BEHIND;
  Crt crt;
  if (qvbcrt_create(&crt.p) != QVB_OK) return QVB_E_NO_MEMORY;
  std::uint32_t found = 0;
  const DRESULT r = fmkrvFindKivo(crt.p, stream, nullptr, &found);
  if (r != QVB_OK) dtstream_abort(stream);
  const DRESULT s = dtstream_seek(stream, 0);
  if (r != QVB_OK) return r;
  if (s != QVB_OK) return s;
  *outFlag = found;
  return QVB_OK;
}

DRESULT duvo_hasKivoFromBuffer(const DTBuffer* buffer, uint32_t* outFlag) {
  if (!buffer || !outFlag || !buffer->size || !buffer->data) return QVB_E_BAD_ARG;
  *outFlag = 0;
  DTBuffer view = *buffer;
  Stream s;
  if (DRESULT r = dtstream_createBufferStream(&view, view.size, &s.p); r != QVB_OK) return r;
  return duvo_hasKivo(s.p, outFlag);
}

DRESULT duvo_hasKivoFromFile(const char* path, uint32_t* outFlag) {
  if (!path || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  Stream s;
  if (DRESULT r = dtstream_createFileStreamEx(path, OSLFILE_READ | OSLFILE_BINARY, kWindow, &s.p); r != QVB_OK)
    return r;
  return duvo_hasKivo(s.p, outFlag);
}

namespace {

// Copies the input to the output from the first old Kivo segment (or SOS)
// on, without the first run of Kivo segments: the common tail of adding
// and removing. *found tells whether a run was dropped; *mpf gathers MPF.
DRESULT copyWithoutOldRun(qvbcrt* crt, DTStream* in, DTStream* out, std::uint32_t* found, std::uint32_t* mpf) {
  if (DRESULT r = qv::kivo::walkMarkers(crt, in, out, Walk::kToKivo, found, mpf); r != QVB_OK) return r;
  if (*found) {
    if (DRESULT r = fmkrvSkipKivo(crt, in); r != QVB_OK) return r;
    // The rest of the header is walked too: an MPF APP2 behind the old
    // object would be shifted all the same.
    std::uint32_t sos = 0;
    if (DRESULT r = qv::kivo::walkMarkers(crt, in, out, Walk::kToSos, &sos, mpf); r != QVB_OK) return r;
  }
  return QVB_OK;
}

DRESULT copyRest(DTStream* in, DTStream* out) { return dtstream_copy(in, out, 0, kWindow); }

}  // namespace

DRESULT duvo_addKivo(const DTKivo* kivo, DTStream* in, DTStream* out) {
  if (!in || !out || !qv::kivo::isStorableKivo(kivo)) return QVB_E_BAD_ARG;
  Crt crt;
  if (qvbcrt_create(&crt.p) != QVB_OK) return QVB_E_NO_MEMORY;
  std::uint32_t mpf = 0, found = 0;
  if (DRESULT r = qv::kivo::walkToInsertPoint(crt.p, in, out, &mpf); r != QVB_OK) return r;
  if (mpf) return QVB_E_NOT_SUPPORTED;
  if (DRESULT r = fmkrvInsertKivo(crt.p, kivo, out); r != QVB_OK) return r;
  if (DRESULT r = copyWithoutOldRun(crt.p, in, out, &found, &mpf); r != QVB_OK) return r;
  if (mpf) return QVB_E_NOT_SUPPORTED;
  return copyRest(in, out);
}

DRESULT duvo_removeKivo(DTStream* in, DTStream* out) {
  if (!in || !out) return QVB_E_BAD_ARG;
  Crt crt;
  if (qvbcrt_create(&crt.p) != QVB_OK) return QVB_E_NO_MEMORY;
  std::uint32_t mpf = 0, found = 0;
  if (DRESULT r = copyWithoutOldRun(crt.p, in, out, &found, &mpf); r != QVB_OK) return r;
  // Nothing removed: nothing moved, so a multi-picture file is copied as is.
  if (found && mpf) return QVB_E_NOT_SUPPORTED;
  return copyRest(in, out);
}

namespace {

// Runs duvo_addKivo from `in` into a safe write of `path`: the file at
// `path` is replaced only when everything was written.
DRESULT addIntoSafeFile(const DTKivo* kivo, DTStream* in, const char* path) {
  qv::osl::SafeWrite* w = nullptr;
  if (DRESULT r = qv::osl::safeWriteBegin(path, &w); r != QVB_OK) return r;
  DTStream* out = nullptr;
  DRESULT r = dtstream_createFileStream(qv::osl::safeWriteFile(w), kWindow, &out);
  if (r == QVB_OK) r = duvo_addKivo(kivo, in, out);
  if (r == QVB_OK) r = dtstream_writeFlush(out);
  dtstream_destroy(out);
  if (r != QVB_OK) {
    qv::osl::safeWriteDiscard(w);
    return r;
  }
  return qv::osl::safeWriteCommit(w);
}

// True when both paths name one file (device and inode: hard and symbolic
// links included). A missing output is never the input.
bool sameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

DRESULT duvo_addKivoToJpegFile(const char* inPath, const char* outPath, const DTKivo* kivo) {
  if (!inPath || !outPath || !qv::kivo::isStorableKivo(kivo)) return QVB_E_BAD_ARG;
  Stream in;
  if (DRESULT r = dtstream_createMemFileOrFileStream(inPath, kWindow, &in.p); r != QVB_OK) return r;
  if (sameFile(inPath, outPath)) return QVB_E_BAD_ARG;
  return addIntoSafeFile(kivo, in.p, outPath);
}

DRESULT duvo_addKivoToJpegBuffer(const DTBuffer* in, DTBuffer* out, const DTKivo* kivo, uint32_t* outSize) {
  if (outSize) *outSize = 0;
  if (!in || !out || !outSize || !in->size || !in->data || !out->size || !out->data ||
      !qv::kivo::isStorableKivo(kivo))
    return QVB_E_BAD_ARG;
  // Overlapping buffers would overwrite the input while it is read.
  if (in->data < out->data + out->size && out->data < in->data + in->size) return QVB_E_BAD_ARG;
  DTBuffer source = *in;
  DTBuffer target = *out;  // a limit of its size: the stream never regrows it
  Stream is, os;
  DRESULT r = dtstream_createBufferStream(&source, source.size, &is.p);
  if (r == QVB_OK) r = dtstream_createBufferStream(&target, target.size, &os.p);
  if (r == QVB_OK) r = duvo_addKivo(kivo, is.p, os.p);
  std::uint32_t written = 0;
  if (r == QVB_OK) r = dtstream_tell(os.p, &written);
  if (r == QVB_OK) *outSize = written;
  return r;
}

DRESULT duvo_addKivoToJpegBufferToFileHandle(const DTBuffer* in, const DTKivo* kivo, oslfile* handle) {
  if (!in || !handle || !in->size || !in->data || !qv::kivo::isStorableKivo(kivo)) return QVB_E_BAD_ARG;
  DTBuffer source = *in;
  Stream is, os;
  DRESULT r = dtstream_createBufferStream(&source, source.size, &is.p);
  if (r == QVB_OK) r = dtstream_createFileStream(handle, kWindow, &os.p);
  if (r == QVB_OK) r = duvo_addKivo(kivo, is.p, os.p);
  if (r == QVB_OK) r = dtstream_writeFlush(os.p);
  return r;
}

namespace {

// Where the in-place form puts the object and what it drops: the insertion
// point and the first run of Kivo segments before SOS ([runStart, runEnd),
// empty when none), found on the bytes with the rules of the stream walks.
struct Layout {
  std::uint32_t insertAt = 0;
  std::uint32_t runStart = 0;
  std::uint32_t runEnd = 0;
};

bool isKivoAt(const std::uint8_t* p, std::uint32_t left) {
  return left >= DUVO_KIVO_SEGMENT_OVERHEAD && p[1] == qv::kivo::kApp4 && qv::kivo::hasIdent(p);
}

DRESULT scanLayout(const std::uint8_t* d, std::uint32_t size, Layout* out) {
  enum Run { kNone, kIn, kClosed };
  if (size < 2 || d[0] != kMarker || d[1] != kSoi) return QVB_E_CORRUPT;
  std::uint32_t p = 2;
  bool atInsertPoint = false;  // past the leading APPn segments
  bool mpf = false;
  Run run = kNone;
  for (;;) {
    if (std::uint64_t(p) + 4 > size || d[p] != kMarker || d[p + 1] == 0 || d[p + 1] == kEoi) return QVB_E_CORRUPT;
    const std::uint8_t m = d[p + 1];
    if (m == kMarker) {  // a fill byte ends a run, as it ends the stream skip
      ++p;
      if (run == kIn) run = kClosed;
      continue;
    }
    if (!atInsertPoint && (!isApp(m) || m == kApp4)) {
      atInsertPoint = true;
      out->insertAt = out->runStart = out->runEnd = p;
    }
    if (atInsertPoint && m == kSos) break;
    const std::uint32_t length = getBE16(d + p + 2);
    if (std::uint64_t(p) + 2 + length > size) return QVB_E_CORRUPT;
    if (m == kApp2 && length >= 6 && std::memcmp(d + p + 4, kMpf, 4) == 0) mpf = true;
    const bool kivo = atInsertPoint && run != kClosed && isKivoAt(d + p, size - p);
    if (kivo) {
      if (length < kMinSegmentLength) return QVB_E_CORRUPT;
      if (run == kNone) {
        if (getBE16(d + p + 14) != 0) return QVB_E_CORRUPT;
        out->runStart = p;
        run = kIn;
      }
      out->runEnd = p + 2 + length;
    } else if (run == kIn) {
      run = kClosed;
    }
    p += 2 + length;
  }
  return mpf ? QVB_E_NOT_SUPPORTED : QVB_OK;
}

// Writes the object as segments at `to` (storageSize bytes).
void writeSegments(std::uint8_t* to, const DTKivo* kivo) {
  const std::uint32_t count = (kivo->size + DUVO_KIVO_SEGMENT_DATA - 1) / DUVO_KIVO_SEGMENT_DATA;
  std::uint32_t written = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t data = kivo->size - written;
    if (data > DUVO_KIVO_SEGMENT_DATA) data = DUVO_KIVO_SEGMENT_DATA;
    qv::kivo::segmentHeader(to, count, i, kivo->size, data);
    std::memcpy(to + DUVO_KIVO_SEGMENT_OVERHEAD, kivo->data + written, data);
    to += DUVO_KIVO_SEGMENT_OVERHEAD + data;
    written += data;
  }
}

}  // namespace

DRESULT duvo_insertKivoIntoJpegBuffer(DTBuffer* buffer, const DTKivo* kivo, uint32_t jpegSize,
                                      uint32_t* outNewSize) {
  if (outNewSize) *outNewSize = 0;
  if (!buffer || !outNewSize || !buffer->data || !qv::kivo::isStorableKivo(kivo)) return QVB_E_BAD_ARG;
  if (jpegSize == 0) {
    if (DRESULT r = qvbjpeg_getJpegFileSize(buffer, &jpegSize); r != QVB_OK) return r;
  }
  if (jpegSize > buffer->size) return QVB_E_BAD_ARG;
  const std::uint64_t grow = qv::kivo::storageSize(kivo->size);
  if (jpegSize + grow > buffer->size) return QVB_E_BUFFER_NO_ROOM;
  Layout at;
  if (DRESULT r = scanLayout(buffer->data, jpegSize, &at); r != QVB_OK) return r;
  // Final layout: [0, insertAt) object [insertAt, runStart) [runEnd, end).
  // The tail moves first, then the middle; neither lands on bytes the other
  // still has to move.
  std::uint8_t* d = buffer->data;
  const std::uint32_t g = std::uint32_t(grow);
  std::memmove(d + at.runStart + g, d + at.runEnd, jpegSize - at.runEnd);
  std::memmove(d + at.insertAt + g, d + at.insertAt, at.runStart - at.insertAt);
  writeSegments(d + at.insertAt, kivo);
  *outNewSize = jpegSize + g - (at.runEnd - at.runStart);
  return QVB_OK;
}

DRESULT duvo_insertKivoIntoJpegFile(const char* path, const DTKivo* kivo) {
  if (!path || !qv::kivo::isStorableKivo(kivo)) return QVB_E_BAD_ARG;
  oslfile* f = nullptr;
  if (DRESULT r = oslfile_open(path, OSLFILE_READ | OSLFILE_BINARY, &f); r != QVB_OK) return r;
  const std::uint32_t size = oslfile_size(f);
  DTBuffer* whole = nullptr;
  DRESULT r = size == 0 ? QVB_E_CORRUPT
              : size > QVB_DECODE_BUFFER_LIMIT ? QVB_E_NO_MEMORY
                                               : util_createBuffer(size, &whole);
  if (r == QVB_OK && oslfile_read(f, whole->data, size) != size) r = QVB_E_FILE_READ;
  // A 32-bit size of a larger file would rewrite it cut short: the read
  // must have reached the end.
  std::uint8_t more = 0;
  if (r == QVB_OK && oslfile_read(f, &more, 1) != 0) r = QVB_E_NO_MEMORY;
  oslfile_close(f);
  if (r == QVB_OK) {
    Stream in;
    r = dtstream_createBufferStream(whole, whole->size, &in.p);
    if (r == QVB_OK) r = addIntoSafeFile(kivo, in.p, path);
  }
  util_destroyBuffer(whole);
  return r;
}

DRESULT duvo_kivoGetDataBuffer(DTKivo* kivo, DTBuffer** out) {
  if (!kivo || !out) return QVB_E_BAD_ARG;
  *out = kivo;
  return QVB_OK;
}

void duvo_destroyKivo(DTKivo* kivo) { util_destroyBuffer(kivo); }
