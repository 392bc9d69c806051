// The baseline decode step: MCU after MCU through the MCU decoder of the
// scale into the collector, restart intervals, row groups handed to the
// scanline processor; positioning for slices (seek, MCU skipping, restart
// marker search); and the row delivery with its colour conversions.
//
// What is hard:
// - No bound checks inside an MCU: before each MCU the reader is refilled
//   until the whole worst-case MCU lies inside its data, so the MCU
//   decoders never need the stream themselves. That is also what makes the
//   step resumable: a refill that answers 1537 (a chunk stream waiting for
//   its next piece) leaves the step between two MCUs, with every counter in
//   the object, and the next call completes the lock and goes on.
// - Restart markers are found on raw bytes: after the byte boundary, fill
//   bytes (0xFF) are skipped and a missing marker is tolerated.
// - Data from files decides where rows land; block pointers are derived
//   once from the collector's planes (which hold a whole MCU row at every
//   scale) and advanced by additions only.
#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"

namespace {

// Bytes one data unit may read, stuffing included, and the bit word.
constexpr uint32_t kUnitBytes = QVBJPEG_UNIT_SLACK;
constexpr uint32_t kWordBytes = 8;

inline bool isRestartMarker(uint8_t b) { return (b & 0xF8u) == 0xD0u; }

// Raw (stuffed) bit position of the next unread bit, relative to data[0].
inline int64_t rawBit(const inputStream* r) {
  int64_t bits = int64_t(r->index) * 8 - r->count;
  if (r->stuffing) {
    const uint32_t v = r->word & bitOffsetMask[r->count > 32 ? 32 : r->count];
    if (v & 0x80808080u & (~v - 0x01010101u))
      for (int k = 0; k < 32; k += 8) bits -= ((v >> k) & 0xFFu) == 0xFFu ? 8 : 0;
  }
  return bits < 0 ? 0 : bits;
}

// Bytes of the reader's data that are real stream bytes (a piece used in
// place carries its look-ahead; the internal buffer is zero-filled).
inline uint32_t validBytes(const inputStream* r) { return r->data == r->buffer ? r->length : r->limit; }

// Whether the last piece of data has been read past: a bit taken from
// beyond its last byte was made up. (The reader's own overflow test allows
// one byte more, which lets the last MCU of a cut file pass with up to 8
// made-up bits.)
inline bool usedMadeUpBits(const inputStream* r) {
  return r->endOfData && rawBit(r) > int64_t(validBytes(r)) * 8;
}

inline uint32_t refillSize(const SeqdecJpegContext* c) {
  const uint32_t need = 2 * (c->blocksPerMcu * kUnitBytes + kWordBytes);
  return need > SEQDEC_REFILL_BYTES ? need : SEQDEC_REFILL_BYTES;
}

void resetPredictors(SeqdecJpegContext* c) {
  for (auto& comp : c->components) comp.dcPredictor = SEQDEC_DC_PREDICTOR_START;
}

// Gives back what the reader consumed of its stream lock.
void releaseReader(inputStream* r, DTStream* stream) {
  if (!r->hasLock) return;
  uint64_t pos = uint64_t(r->base) + uint64_t(rawBit(r) >> 3);
  uint64_t consumed = pos > r->lockBase ? pos - r->lockBase : 0;
  if (consumed > r->locked) consumed = r->locked;
  dtstream_readRelease(stream, uint32_t(consumed));
  r->hasLock = 0;
}

// Places a not yet started stream at the entropy data.
DRESULT positionStream(DTStream* stream, uint64_t target) {
  if (target > 0xFFFFFFFFu) return QVB_E_UNEXPECTED_END;
  uint32_t pos = 0;
  DRESULT r = dtstream_tell(stream, &pos);
  if (r != QVB_OK) return r;
  if (pos == target) return QVB_OK;
  if (pos < target && !dtstream_canSeek(stream)) return dtstream_skip(stream, uint32_t(target) - pos);
  return dtstream_seek(stream, uint32_t(target));
}

// Bytes of the entropy data the checksum covers.
constexpr uint32_t kChecksumBytes = 1024;

// Takes the bytes of a new window into the checksum of the first entropy
// bytes: windows follow each other without gaps (each starts at or before
// the end of the last), so the bytes are taken in order whatever the sizes
// of the pieces the stream hands out.
void noteWindow(SeqdecJpegContext* c) {
  SeqdecJpegSettings& s = c->settings;
  if (!s.checksumWanted || c->checksumBytes >= kChecksumBytes) return;
  // The reader counts its positions from where the decode started.
  const inputStream* r = &c->reader;
  const uint64_t from = c->checksumBytes;
  const uint64_t end = uint64_t(r->base) + validBytes(r);
  const uint64_t stop = kChecksumBytes < end ? kChecksumBytes : end;
  if (from < r->base || stop <= from) return;
  util_updateAdler32(&s.checksum, r->data + (from - r->base), uint32_t(stop - from), &c->checksumBudget);
  c->checksumBytes += uint32_t(stop - from);
}

// Puts the reader at byte p of its data and refills from there.
DRESULT refillAt(inputStream* r, DTStream* stream, uint32_t p, uint32_t want) {
  inputStreamSeek(r, p * 8u);
  return inputStreamUpdateFromStream(r, stream, want);
}

// Passes the marker of a restart interval: byte boundary, fill bytes, then
// RSTn when it is there. Ready for the next MCU afterwards (-255) or
// waiting for data (1537, to be repeated), or a stream error.
DRESULT passRestartMarker(SeqdecJpegContext* c) {
  inputStream* r = &c->reader;
  for (;;) {
    uint32_t p = uint32_t((rawBit(r) + 7) >> 3);
    const uint32_t avail = validBytes(r);
    while (p + 1 < avail && r->data[p] == 0xFF && r->data[p + 1] == 0xFF) ++p;
    if (p + 1 >= avail && !r->endOfData) {
      const DRESULT e = refillAt(r, c->stream, p, refillSize(c));
      if (e != QVB_OK) return e;
      noteWindow(c);
      continue;
    }
    if (p + 1 < avail && r->data[p] == 0xFF && isRestartMarker(r->data[p + 1])) p += 2;
    inputStreamSeek(r, p * 8u);
    break;
  }
  // Recorded lengths never count padding or marker bits.
  if (c->recordLengths) c->previousBitOffset = inputStreamGetBitOffset(r);
  resetPredictors(c);
  c->mcusSinceRestart = 0;
  return QVB_OK;
}

// Delivery helpers for colour types 2 to 5: per-pixel RGB, then YCbCr.
inline int32_t clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// (a * b + 127) / 255 for a, b in 0..255, without the division (exact over
// the whole range).
inline uint32_t mul255(uint32_t a, uint32_t b) {
  const uint32_t t = a * b + 128u;
  return (t + (t >> 8)) >> 8;
}

struct Rgb {
  uint32_t r, g, b;
};

template <uint32_t kType>
inline Rgb toRgb(const uint8_t* s) {
  if constexpr (kType == QVBJPEG_COLOR_RGB) {
    return {s[0], s[1], s[2]};
  } else if constexpr (kType == QVBJPEG_COLOR_FOUR) {
    const uint32_t k = 255u - s[3];
    return {mul255(255u - s[0], k), mul255(255u - s[1], k), mul255(255u - s[2], k)};
  } else if constexpr (kType == QVBJPEG_COLOR_CMYK) {
    return {mul255(s[0], s[3]), mul255(s[1], s[3]), mul255(s[2], s[3])};
  } else {  // YCCK
    const int32_t y = s[0], cb = s[1], cr = s[2];
    const uint32_t k = s[3];
    const int32_t r = clamp255(y + ((91881 * cr - 11728000) >> 16));
    const int32_t g = clamp255(y - ((46802 * cr + 22554 * cb - 8844801) >> 16));
    const int32_t b = clamp255(y + ((116130 * cb - 14831872) >> 16));
    return {mul255(k, uint32_t(255 - r)), mul255(k, uint32_t(255 - g)), mul255(k, uint32_t(255 - b))};
  }
}

inline uint8_t lumaOf(const Rgb& p) { return uint8_t((19595u * p.r + 38470u * p.g + 7471u * p.b + 32767u) >> 16); }
inline uint8_t cbOf(const Rgb& p) {
  return uint8_t((-11056 * int32_t(p.r) - 21712 * int32_t(p.g) + 32768 * int32_t(p.b) + 8421375) >> 16);
}
inline uint8_t crOf(const Rgb& p) {
  return uint8_t((32768 * int32_t(p.r) - 27440 * int32_t(p.g) - 5328 * int32_t(p.b) + 8421375) >> 16);
}

// One row of a band without subsampling.
template <uint32_t kType>
void convertRow(const uint8_t* __restrict s0, const uint8_t* __restrict s1, const uint8_t* __restrict s2,
                const uint8_t* __restrict s3, uint8_t* __restrict o0, uint8_t* __restrict o1,
                uint8_t* __restrict o2, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t px[4] = {s0[x], s1[x], s2[x], s3[x]};
    const Rgb p = toRgb<kType>(px);
    o0[x] = lumaOf(p);
    o1[x] = cbOf(p);
    o2[x] = crOf(p);
  }
}

// Converts the band into the second plane set. Without subsampling the
// output planes have the input's layout. With it, every component is taken
// at its own sampling for every pixel (replicated, K included) and Y, Cb
// and Cr are written at full size over the second buffer, which the
// collector makes large enough for that: converting at the subsampled
// positions only would mix a chroma sample with the K (or G) of one pixel
// of the area it covers and give the wrong colour to the others.
template <uint32_t kType>
void convertBand(const DTBitmap& in, const QvbScanlineComponents& comp, DTBitmap& out, uint32_t width,
                 uint32_t rows) {
  constexpr uint32_t kInputs = kType == QVBJPEG_COLOR_RGB ? 3 : 4;
  uint32_t hs[4] = {0, 0, 0, 0}, vs[4] = {0, 0, 0, 0};
  bool flat = true;
  for (uint32_t k = 0; k < kInputs; ++k) {
    hs[k] = comp.hShift[k];
    vs[k] = comp.vShift[k];
    flat = flat && hs[k] == 0 && vs[k] == 0;
  }
  if (kInputs == 3) {  // the fourth input of RGB repeats the third, at its sampling
    hs[3] = hs[2];
    vs[3] = vs[2];
  }
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* s[4];
    for (uint32_t k = 0; k < kInputs; ++k) s[k] = in.plane[k].data + size_t(y >> vs[k]) * in.plane[k].stride;
    if (kInputs == 3) s[3] = s[2];
    uint8_t* o0 = out.plane[0].data + size_t(y) * out.plane[0].stride;
    uint8_t* o1 = out.plane[1].data + size_t(y) * out.plane[1].stride;
    uint8_t* o2 = out.plane[2].data + size_t(y) * out.plane[2].stride;
    if (flat) {
      convertRow<kType>(s[0], s[1], s[2], s[3], o0, o1, o2, width);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t v[4] = {s[0][x >> hs[0]], s[1][x >> hs[1]], s[2][x >> hs[2]], s[3][x >> hs[3]]};
      const Rgb p = toRgb<kType>(v);
      o0[x] = lumaOf(p);
      o1[x] = cbOf(p);
      o2[x] = crOf(p);
    }
  }
}

bool subsampled(const QvbScanlineComponents& comp, uint32_t inputs) {
  for (uint32_t k = 0; k < inputs && k < QVB_SCANLINE_MAX_COMPONENTS; ++k)
    if (comp.hShift[k] || comp.vShift[k]) return true;
  return false;
}

// The partial group at the end of a decode, delivered with the rows that
// were decoded; when the data ended early, only its complete MCU rows.
DRESULT deliverPending(QvbSeqDecoder* object, SeqdecJpegContext* c, bool partialRow) {
  QvbSeqDecoderResume& rs = object->resume;
  const uint32_t mcuRows = rs.rowsInGroup + (partialRow && rs.mcuInRow ? 1u : 0u);
  if (mcuRows == 0) return QVB_OK;
  QvbScanline* col = c->collector;
  const int32_t full = col->planes.height;
  int32_t rows = int32_t(mcuRows * (c->mcuHeight / c->scale));
  if (rows > full) rows = full;
  col->planes.height = rows;
  const DRESULT r = seqdecCallScanlineFunction(c->header, col, object->scanProc);
  col->planes.height = full;
  if (r == QVB_OK) col->rowPosition += rows;
  return r;
}

// The stop of a failed decode: the processor pads what was not delivered.
DRESULT stopDecode(QvbSeqDecoder* object, SeqdecJpegContext* c, uint32_t* status) {
  releaseReader(&c->reader, c->stream);
  const bool started = object->resume.active != 0;
  object->resume.active = 0;
  object->resume.waitingLock = 0;
  object->resume.restartPending = 0;
  *status = QVBSEQDEC_STATUS_ERROR;
  // The MCU rows of the group that were complete before the data ended are
  // good rows: deliver them before the processor pads the rest.
  if (started) {
    const DRESULT r = deliverPending(object, c, false);
    if (r != QVB_OK) return r;
  }
  QvbScanProc* sp = object->scanProc;
  if (sp && sp->finish) {
    const DRESULT r = sp->finish(sp->context);
    if (r != QVB_OK) return r;
  }
  return QVB_E_UNEXPECTED_END;
}

DRESULT failDecode(QvbSeqDecoder* object, SeqdecJpegContext* c, uint32_t* status, DRESULT error) {
  if (error == QVB_E_UNEXPECTED_END) return stopDecode(object, c, status);
  releaseReader(&c->reader, c->stream);
  object->resume.active = 0;
  object->resume.waitingLock = 0;
  object->resume.restartPending = 0;
  *status = QVBSEQDEC_STATUS_ERROR;
  return error;
}

DRESULT waitForData(QvbSeqDecoder* object, uint32_t* status) {
  object->resume.waitingLock = 1;
  *status = QVBSEQDEC_STATUS_AGAIN;
  return QVB_E_STREAM_MORE_DATA;
}

}  // namespace

void prepareDestinationPointers(SeqdecJpegContext* c) {
  if (!c || !c->collector || !c->scale) return;
  const DTBitmap& planes = c->collector->planes;
  const uint32_t b = 8u / c->scale;
  uint32_t seen[SEQDEC_MAX_COMPONENTS] = {0, 0, 0, 0};
  for (uint32_t comp = 0; comp < SEQDEC_MAX_COMPONENTS; ++comp) c->hAdvance[comp] = b * c->hSampling[comp];
  for (uint32_t k = 0; k < c->blocksPerMcu && k < SEQDEC_MAX_BLOCKS; ++k) {
    const uint32_t comp = c->blockList[k];
    const uint32_t h = c->hSampling[comp] ? c->hSampling[comp] : 1u;
    const uint32_t i = seen[comp]++;
    const uint32_t row = i / h, col = i % h;
    const uint32_t stride = planes.plane[comp].stride;
    c->blockTop[k] = planes.plane[comp].data + size_t(row) * b * stride + size_t(col) * b;
    c->blockRowAdvance[k] = intptr_t(b) * c->vSampling[comp] * intptr_t(stride);
    c->blockRowStart[k] = c->blockTop[k];
    c->blockDest[k] = c->blockTop[k];
  }
}

DRESULT updateDestinationPointers(QvbSeqDecoder* object, SeqdecJpegContext* c, uint32_t* mcuInRow,
                                  uint32_t* rowsInGroup) {
  const uint32_t blocks = c->blocksPerMcu;
  if (++*mcuInRow < c->mcusPerRowCopy) {
    for (uint32_t k = 0; k < blocks; ++k) c->blockDest[k] += c->hAdvance[c->blockList[k]];
    return QVB_OK;
  }
  if (++*rowsInGroup >= c->mcuRowsPerGroup) {
    const DRESULT r = seqdecCallScanlineFunction(c->header, c->collector, object->scanProc);
    if (r != QVB_OK) return r;
    c->collector->rowPosition += c->collector->planes.height;
    for (uint32_t k = 0; k < blocks; ++k) c->blockRowStart[k] = c->blockTop[k];
    *rowsInGroup = 0;
  } else {
    for (uint32_t k = 0; k < blocks; ++k) c->blockRowStart[k] += c->blockRowAdvance[k];
  }
  for (uint32_t k = 0; k < blocks; ++k) c->blockDest[k] = c->blockRowStart[k];
  *mcuInRow = 0;
  return QVB_OK;
}

DRESULT seqdecCallScanlineFunction(const qvbjpegHeader* header, QvbScanline* collector, QvbScanProc* scanProc) {
  if (!scanProc || !scanProc->process) return QVB_OK;
  const uint32_t type = qvbjpeg_getJPGColorType(header);
  if (type == QVBJPEG_COLOR_YCC || !collector->second.plane[0].data || !collector->components) {
    return scanProc->process(scanProc->context, collector);
  }
  const DTBitmap& in = collector->planes;
  const uint32_t width = uint32_t(in.width > 0 ? in.width : 0), rows = uint32_t(in.height > 0 ? in.height : 0);
  DTBitmap out = collector->second;
  const QvbScanlineComponents& comp = *collector->components;
  // The description the processor sees: the input's layout, or three
  // unsubsampled planes over the second buffer.
  QvbScanlineComponents flatComponents{};
  QvbScanlineComponents* delivered = collector->components;
  int32_t mode = in.mode;
  if (subsampled(comp, type == QVBJPEG_COLOR_RGB ? 3u : 4u)) {
    const uint32_t pw = collector->paddedWidth;
    uint8_t* base = static_cast<uint8_t*>(collector->second.ownedMemory);
    for (uint32_t k = 0; k < 3; ++k) {
      out.plane[k].data = base + size_t(k) * pw * collector->paddedHeight;
      out.plane[k].stride = pw;
      flatComponents.hRatio[k] = flatComponents.vRatio[k] = 1;
    }
    out.plane[3].data = nullptr;
    out.plane[3].stride = 0;
    flatComponents.count = 3;
    flatComponents.samplingCode = 0x111111u;
    delivered = &flatComponents;
    mode = yuv444p;
  }
  switch (type) {
    case QVBJPEG_COLOR_RGB:
      convertBand<QVBJPEG_COLOR_RGB>(in, comp, out, width, rows);
      break;
    case QVBJPEG_COLOR_FOUR:
      convertBand<QVBJPEG_COLOR_FOUR>(in, comp, out, width, rows);
      break;
    case QVBJPEG_COLOR_YCCK:
      convertBand<QVBJPEG_COLOR_YCCK>(in, comp, out, width, rows);
      break;
    default:
      convertBand<QVBJPEG_COLOR_CMYK>(in, comp, out, width, rows);
      break;
  }
  QvbScanline copy = *collector;
  copy.planes = out;
  copy.planes.mode = mode;
  copy.components = delivered;
  copy.planes.width = in.width;
  copy.planes.height = in.height;
  copy.planes.ownedMemory = nullptr;
  copy.buffer = out.plane[0].data;
  return scanProc->process(scanProc->context, &copy);
}

DRESULT seqdec_jpeg_baseline_decode(QvbSeqDecoder* object, uint32_t* status) {
  if (!status) return QVB_E_BAD_ARG;
  if (!object || !object->context) {
    *status = QVBSEQDEC_STATUS_ERROR;
    return QVB_E_BAD_ARG;
  }
  auto* c = static_cast<SeqdecJpegContext*>(object->context);
  QvbSeqDecoderResume& rs = object->resume;
  inputStream* reader = &c->reader;
  if (!c->collector || !c->mcuFunction || !c->stream) {
    *status = QVBSEQDEC_STATUS_ERROR;
    return QVB_E_WRONG_STATE;
  }
  if (!rs.active) {
    const uint32_t n = c->header->componentCount < 4 ? c->header->componentCount : 4;
    for (uint32_t i = 0; i < n; ++i) c->components[i].unit.reader = reader;
    for (uint32_t k = 0; k < c->blocksPerMcu; ++k) c->blockDest[k] = c->blockRowStart[k] = c->blockTop[k];
    rs = QvbSeqDecoderResume{};
    rs.active = 1;
    DRESULT r = positionStream(c->stream, uint64_t(qvbjpeg_getFirstMCUPos(c->header)) + c->startBitOffset / 8);
    if (r != QVB_OK) return failDecode(object, c, status, r);
    inputStreamInit(reader, c->stuffing);
    reader->count = (8u - (c->startBitOffset & 7u)) & 7u;
    r = inputStreamUpdateFromStream(reader, c->stream, refillSize(c));
    if (r == QVB_E_STREAM_MORE_DATA) return waitForData(object, status);
    if (r != QVB_OK) return failDecode(object, c, status, r);
    noteWindow(c);
  } else if (rs.waitingLock) {
    const DRESULT r = inputStreamReadLock(reader, c->stream);
    if (r == QVB_E_STREAM_MORE_DATA) return waitForData(object, status);
    if (r != QVB_OK) return failDecode(object, c, status, r);
    rs.waitingLock = 0;
    noteWindow(c);
  }

  const uint32_t total = c->mcusToDecode;
  const uint32_t blocks = c->blocksPerMcu;
  const int64_t need = int64_t(blocks) * kUnitBytes + kWordBytes;
  const uint32_t want = refillSize(c);
  const SeqdecMcuFunction decodeMcu = c->mcuFunction;
  const DTBitmap* planes = &c->collector->planes;
  while (rs.mcuIndex < total) {
    if (!reader->endOfData && int64_t(reader->length) - int64_t(reader->index) < need) {
      const DRESULT r = inputStreamUpdateFromStream(reader, c->stream, want);
      if (r == QVB_E_STREAM_MORE_DATA) return waitForData(object, status);
      if (r != QVB_OK) return failDecode(object, c, status, r);
      noteWindow(c);
    }
    if (rs.restartPending) {
      const DRESULT r = passRestartMarker(c);
      if (r == QVB_E_STREAM_MORE_DATA) return waitForData(object, status);
      if (r != QVB_OK) return failDecode(object, c, status, r);
      rs.restartPending = 0;
      continue;  // the marker may have used up the data held
    }
    if (inputStreamCheckOverflow(reader)) return stopDecode(object, c, status);
    if (!decodeMcu(c, planes, blocks, c->collector)) return stopDecode(object, c, status);
    // An MCU that took made-up bits past the end of the data is not part of
    // the picture; checked before its group can be delivered.
    if (usedMadeUpBits(reader)) return stopDecode(object, c, status);
    ++rs.mcuIndex;
    if (c->restartInterval && rs.mcuIndex < total && ++c->mcusSinceRestart >= c->restartInterval)
      rs.restartPending = 1;
    const DRESULT r = updateDestinationPointers(object, c, &rs.mcuInRow, &rs.rowsInGroup);
    if (r != QVB_OK) return failDecode(object, c, status, r);
  }
  if (inputStreamCheckOverflow(reader) || usedMadeUpBits(reader)) return stopDecode(object, c, status);
  const DRESULT r = deliverPending(object, c, true);
  if (r != QVB_OK) return failDecode(object, c, status, r);
  releaseReader(reader, c->stream);
  rs.active = 0;
  *status = QVBSEQDEC_STATUS_DONE;
  return QVB_OK;
}

DRESULT seqdec_jpeg_baseline_seek(SeqdecJpegContext* c, uint32_t mcuRow, uint32_t bitOffset) {
  if (!c || !c->collector || !c->scale) return QVB_E_BAD_ARG;
  c->collector->rowPosition = int32_t((c->mcuHeight / c->scale) * mcuRow);
  if (c->restartInterval)
    c->mcusSinceRestart = uint32_t((uint64_t(c->mcusPerRow) * mcuRow) % c->restartInterval);
  c->startBitOffset = bitOffset;
  return QVB_OK;
}

DRESULT seqdec_jpeg_baseline_skipMCUs(uint32_t mcuIndex, uint32_t count, SeqdecJpegContext* c, inputStream* reader,
                                      DTStream* stream) {
  if (!c || !reader) return QVB_E_BAD_ARG;
  const uint32_t interval = c->restartInterval;
  if (!interval) return qvbjpeg_search(reader, stream, c, count);
  // Every interval boundary crossed has its marker, including the one that
  // ends the interval the skip starts in.
  const uint64_t end = uint64_t(mcuIndex) + count;
  const uint64_t markers = end / interval - mcuIndex / interval;
  if (markers == 0) return qvbjpeg_search(reader, stream, c, count);
  DRESULT r = QVB_OK;
  const uint32_t p = mcuIndex % interval;
  if (p != 0) {
    r = qvbjpeg_search(reader, stream, c, interval - p);
    if (r != QVB_OK) return r;
  }
  r = searchRestartMarkers(reader, stream, c, uint32_t(markers));
  if (r != QVB_OK) return r;
  return qvbjpeg_search(reader, stream, c, uint32_t(end % interval));
}

DRESULT searchRestartMarkers(inputStream* r, DTStream* stream, SeqdecJpegContext* c, uint32_t n) {
  if (n < 1) return QVB_OK;
  if (!r || !c) return QVB_E_BAD_ARG;
  resetPredictors(c);
  c->mcusSinceRestart = 0;
  uint32_t p = uint32_t(rawBit(r) >> 3);
  uint32_t found = 0;
  for (;;) {
    const uint32_t avail = validBytes(r);
    const uint8_t* d = r->data;
    while (p + 1 < avail) {
      if ((p & 3u) == 0 && p + 4 <= avail) {
        uint32_t w;
        std::memcpy(&w, d + p, 4);
        const uint32_t nw = ~w;  // a 0xFF byte of w is a zero byte of nw
        if (((nw - 0x01010101u) & ~nw & 0x80808080u) == 0) {
          p += 4;
          continue;
        }
      }
      if (d[p] == 0xFF && isRestartMarker(d[p + 1])) {
        p += 2;
        if (++found == n) {
          inputStreamSeek(r, p * 8u);
          return QVB_OK;
        }
        continue;
      }
      ++p;
    }
    if (r->endOfData || !stream) return QVB_E_NOT_AVAILABLE;
    const DRESULT e = refillAt(r, stream, p, SEQDEC_REFILL_BYTES);
    if (e != QVB_OK) return e;
    p = uint32_t(rawBit(r) >> 3);
  }
}
