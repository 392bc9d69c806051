// Progressive decoding: the between-scans header parser, the scan store
// (whole and fed in pieces), the row decoder against libjpeg-turbo's
// coefficients and planes, truncated and hostile files, and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "jprog_test_util.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "support/jpeg_oracle.h"

using jprogtest::Decoder;
using jprogtest::fixture;

namespace {

// ---- file surgery ----------------------------------------------------------

struct Segment {
  size_t at;      // offset of the 0xFF
  uint8_t marker;
  size_t length;  // the segment's length field (0 for markers without one)
};

// Marker segments of a JPEG file (entropy data skipped).
std::vector<Segment> segments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  // Starts after the two bytes of the SOI marker.
  size_t p = 2;
  while (p + 2 <= f.size()) {
    // After an SOS the walk lands in entropy data and moves a byte at a time until it meets a real
    // marker.
    if (f[p] != 0xFF) {
      ++p;
      continue;
    }
    const uint8_t m = f[p + 1];
    // A repeated 0xFF is fill, 0xFF00 is a stuffed data byte, and D0 to D7 are restart markers
    // inside a scan; none of them starts a segment, so restart markers count as scan data.
    if (m == 0xFF || m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      ++p;
      continue;
    }
    if (m == 0xD9) {
      out.push_back({p, m, 0});
      break;
    }
    if (p + 4 > f.size()) break;
    const size_t len = size_t(f[p + 2]) << 8 | f[p + 3];
    out.push_back({p, m, len});
    // The length field counts its own two bytes but not the marker: an SOS of length 8 at offset
    // 100 leaves the walk at 110. A segment cut short by the end of the file has been listed by
    // then.
    p += 2 + len;
  }
  return out;
}

std::vector<Segment> scansOf(const std::vector<uint8_t>& f) {
  std::vector<Segment> s;
  for (const Segment& g : segments(f))
    if (g.marker == 0xDA) s.push_back(g);
  return s;
}

// ---- between-scans parser ---------------------------------------------------

struct ParsedScan {
  DRESULT result;
  qvbjpegScanHeader scan;
  uint32_t eoi;
  // Stream position after the parse, which shows whether a failed parse gave its bytes back.
  uint32_t consumed;
};

// Runs the between-scans parser once over the bytes, with a hand-made frame whose component ids
// are 1 to `components`; scan bodies in the tests refer to those ids.
ParsedScan parseBetween(std::vector<uint8_t> bytes, uint32_t components = 3) {
  qvbjpegHeader* h = nullptr;
  EXPECT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
  h->componentCount = components;
  h->progressive = 1;
  for (uint32_t i = 0; i < components; ++i) h->componentIds[i] = static_cast<uint8_t>(i + 1);
  // Table 0 is filled with ones because the end-of-image path checks that the quantisation tables
  // are there.
  uint8_t q[64];
  std::memset(q, 1, 64);
  qvbjpeg_setQuantizationTable(h, q, 0);
  // Starts with empty slots. The parser puts allocated Huffman tables into them, and the loop at
  // the end frees them.
  uint8_t* tables[QVBJPEG_TABLE_SET_SIZE] = {};
  ParsedScan out{};
  out.scan.tableSet = tables;
  DTBuffer b{static_cast<uint32_t>(bytes.size()), bytes.data()};
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&b, 0, &s), QVB_OK);
  out.result = qvbjpeg_parseHeaderProgressive(s, h, &out.scan, &out.eoi);
  dtstream_tell(s, &out.consumed);
  dtstream_destroy(s);
  for (uint8_t*& t : tables) oslmem_free(t);
  // The array is local, so the pointer is cleared before the record is returned by value.
  out.scan.tableSet = nullptr;
  qvbjpeg_destroyHeader(h);
  return out;
}

// Wraps a scan header body in marker and length. The high length byte stays 0, so the body must
// not exceed 253 bytes; a 10-byte body gets length 12.
std::vector<uint8_t> sos(std::vector<uint8_t> body) {
  std::vector<uint8_t> s(body.size() + 4);
  s[0] = 0xFF;
  s[1] = 0xDA;
  s[3] = static_cast<uint8_t>(body.size() + 2);
  for (size_t i = 0; i < body.size(); ++i) s[4 + i] = body[i];
  return s;
}

TEST(JprogHeader, ScanFieldsAreValidated) {
  // A body holds the component count, an id and a selector byte (DC high, AC low) for each
  // component, then Ss, Se and a byte with Ah high and Al low. The bad-length case names two
  // components, which needs length 10, but its six bytes give 8.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    DRESULT expected;
  };
  const Case cases[] = {
      {"dc scan of three", {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0, 0x01}, QVB_OK},
      {"ac band", {1, 2, 0x01, 1, 63, 0x21}, QVB_OK},
      {"Se 64", {1, 1, 0x00, 1, 64, 0x00}, QVB_E_CORRUPT},
      {"Se 255", {1, 1, 0x00, 1, 255, 0x00}, QVB_E_CORRUPT},
      {"Ss above Se", {1, 1, 0x00, 9, 5, 0x00}, QVB_E_CORRUPT},
      {"DC start with AC end", {1, 1, 0x00, 0, 5, 0x00}, QVB_E_CORRUPT},
      {"Ns 0", {0, 0, 63, 0}, QVB_E_CORRUPT},
      {"Ns 5", {5, 1, 0, 2, 0, 3, 0, 1, 0, 2, 0, 0, 0, 0}, QVB_E_CORRUPT},
      {"Ns above frame", {4, 1, 0, 2, 0, 3, 0, 1, 0, 0, 0, 0}, QVB_E_CORRUPT},
      {"length not 6 + 2 Ns", {2, 1, 0x00, 0, 0, 0}, QVB_E_JPEG_BAD_SOS},
      {"DC selector 15", {1, 1, 0xF0, 0, 0, 0}, QVB_E_CORRUPT},
      {"AC selector 4", {1, 1, 0x04, 1, 5, 0}, QVB_E_CORRUPT},
      {"unknown component", {1, 9, 0x00, 0, 0, 0}, QVB_E_CORRUPT},
      {"component twice", {2, 1, 0x00, 1, 0x00, 0, 0, 0}, QVB_E_CORRUPT},
      {"Al 14", {1, 1, 0x00, 0, 0, 0x0E}, QVB_E_CORRUPT},
      {"Ah 13 Al 13", {1, 1, 0x00, 0, 0, 0xDD}, QVB_OK},
  };
  for (const Case& c : cases) {
    const ParsedScan p = parseBetween(sos(c.body));
    EXPECT_EQ(p.result, c.expected) << c.name;
    if (c.expected == QVB_OK) EXPECT_EQ(p.consumed, c.body.size() + 4) << c.name;
    // A failed parse leaves the stream where it began, so no part of a bad header is lost to the
    // caller.
    if (c.expected != QVB_OK) EXPECT_EQ(p.consumed, 0u) << c.name << ": nothing consumed on failure";
  }
}

TEST(JprogHeader, TablesRestartSkipsAndEnd) {
  // DHT (AC slot 1), DRI 7, an APP segment, fill bytes, then the SOS.
  std::vector<uint8_t> f{0xFF, 0xC4, 0, 20, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  f.insert(f.end(), {0xFF, 0xDD, 0, 4, 0, 7, 0xFF, 0xE5, 0, 4, 'x', 'y', 0xFF, 0xFF});
  const std::vector<uint8_t> s = sos({1, 2, 0x01, 1, 63, 0x00});
  f.insert(f.end(), s.begin(), s.end());
  f.insert(f.end(), {0x12, 0x34});  // entropy data follows
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
  h->componentCount = 3;
  h->componentIds[0] = 1, h->componentIds[1] = 2, h->componentIds[2] = 3;
  uint8_t* tables[QVBJPEG_TABLE_SET_SIZE] = {};
  qvbjpegScanHeader scan{};
  scan.tableSet = tables;
  DTBuffer b{static_cast<uint32_t>(f.size()), f.data()};
  DTStream* st = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&b, 0, &st), QVB_OK);
  uint32_t eoi = 0, pos = 0;
  EXPECT_EQ(qvbjpeg_parseHeaderProgressive(st, h, &scan, &eoi), QVB_OK);
  dtstream_tell(st, &pos);
  // The parser must stop exactly at the two entropy bytes, since the scan data is read from that
  // position on.
  EXPECT_EQ(pos, f.size() - 2);
  EXPECT_EQ(eoi, 0u);
  EXPECT_EQ(scan.restartInterval, 7);
  ASSERT_NE(tables[QVBJPEG_AC_TABLE_BASE + 1], nullptr);
  EXPECT_EQ(scan.componentIds[0], 2);
  EXPECT_EQ(scan.acSelector[0], 1);
  dtstream_destroy(st);
  for (uint8_t*& t : tables) oslmem_free(t);
  qvbjpeg_destroyHeader(h);

  // EOI: the end flag, and the quantisation tables are checked.
  ParsedScan e = parseBetween({0xFF, 0xD9});
  EXPECT_EQ(e.result, QVB_OK);
  EXPECT_EQ(e.eoi, 1u);
  // Cut inside a segment at the end of the data.
  EXPECT_EQ(parseBetween({0xFF, 0xC4, 0, 20, 0x11, 1}).result, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(parseBetween({0xFF}).result, QVB_E_UNEXPECTED_END);
  // A baseline frame header between scans gets its own error code, not the one for corrupt data.
  EXPECT_EQ(parseBetween({0xFF, 0xC0, 0, 4, 0, 0}).result, QVB_E_UNSUPPORTED_CODING);
}

TEST(JprogHeader, SegmentsLongerThanTheWindowAndFedInPieces) {
  // Three 60,000-byte APP segments before the SOS: the window grows.
  std::vector<uint8_t> f;
  for (int i = 0; i < 3; ++i) {
    // 0xEA62 is 60,002: the 60,000 bytes that follow plus the length field itself.
    f.insert(f.end(), {0xFF, 0xE9, 0xEA, 0x62});
    f.resize(f.size() + 60000, 0x55);
  }
  const std::vector<uint8_t> s = sos({1, 1, 0x00, 0, 0, 0x00});
  f.insert(f.end(), s.begin(), s.end());
  const size_t headerBytes = f.size();
  f.insert(f.end(), {0x00, 0xFF, 0xD9});
  EXPECT_EQ(parseBetween(f).consumed, headerBytes);

  // The same bytes arrive whole, 7 at a time and 4,096 at a time, so the parse has to end at the
  // same position even when a segment spans many pieces.
  for (uint32_t piece : {qvtest::kWhole, 7u, 4096u}) {
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
    h->componentCount = 1;
    h->componentIds[0] = 1;
    // Header, tables and scan record are declared outside the callback, so their contents survive
    // however often it is called. This stream defines no Huffman tables, so there are none to free
    // afterwards.
    uint8_t* tables[QVBJPEG_TABLE_SET_SIZE] = {};
    qvbjpegScanHeader scan{};
    scan.tableSet = tables;
    uint32_t pos = 0;
    auto fed = qvtest::feedChunks(f, {piece}, [&](DTStream* st) {
      uint32_t eoi = 0;
      const DRESULT r = qvbjpeg_parseHeaderProgressive(st, h, &scan, &eoi);
      if (r == QVB_OK) dtstream_tell(st, &pos);
      return r;
    });
    EXPECT_EQ(fed.result, QVB_OK) << piece;
    EXPECT_EQ(pos, headerBytes) << piece;
    qvbjpeg_destroyHeader(h);
  }
}

// ---- scan store --------------------------------------------------------------

TEST(JprogStore, ScansOffsetsAndChecksum) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  const std::vector<Segment> sc = scansOf(f);
  ASSERT_GE(sc.size(), 6u);
  Decoder d(f);
  ASSERT_EQ(d.created, QVB_OK);
  uint32_t before = 0;
  // Before the scans are stored there is nothing to sum: the call fails and leaves 1, the start
  // value of an Adler-32 sum.
  EXPECT_EQ(jprog_calculateChecksum(&d.ctx->state, 1024, &before), QVB_E_BAD_ARG);
  EXPECT_EQ(before, 1u);
  ASSERT_EQ(d.prepare(), QVB_OK);
  const JprogState& st = d.ctx->state;
  EXPECT_EQ(st.scanCount, sc.size());
  // Each scan's data is the file bytes from the end of its SOS to the next
  // marker segment; the stored copy is their concatenation.
  std::vector<uint8_t> expected;
  const std::vector<Segment> all = segments(f);
  size_t i = 0;
  const JprogScan* s = st.firstScan;
  for (size_t k = 0; k < all.size(); ++k) {
    if (all[k].marker != 0xDA) continue;
    ASSERT_NE(s, nullptr);
    // A scan's start is an offset into the joined data of all scans, not a file position; the next
    // scan starts where the data gathered so far ends.
    EXPECT_EQ(s->start, expected.size()) << "scan " << i;
    // The file's EOI is listed as a segment too, so the last scan also has a following entry to
    // end at.
    const size_t from = all[k].at + 2 + all[k].length, to = all[k + 1].at;
    expected.insert(expected.end(), f.begin() + from, f.begin() + to);
    s = s->next;
    ++i;
  }
  EXPECT_EQ(s, nullptr);
  const jprogtest::StoreImage img = jprogtest::describe(st);
  EXPECT_EQ(img.data, expected);
  EXPECT_EQ(st.dataLength, expected.size());
  // The checksum covers the file's first 1,024 bytes after the first SOS.
  const size_t first = sc[0].at + 2 + sc[0].length;
  // Adler-32 computed by hand: a starts at 1 and adds the bytes, b adds up the values of a, both
  // modulo 65521, with b in the high half.
  uint32_t a = 1, b = 0;
  for (size_t k = first; k < first + 1024; ++k) {
    a = (a + f[k]) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(img.checksum, (b << 16) | a);
  uint32_t small = 0;
  EXPECT_EQ(jprog_calculateChecksum(&st, 1, &small), QVB_OK);
  // For a single byte both halves are equal: a becomes 1 + byte, and b is 0 plus that a.
  EXPECT_EQ(small, ((1u + f[first]) << 16) | (1u + f[first]));
}

// The store built from a chunk stream fed in pieces equals the whole-file one.
jprogtest::StoreImage storeFedInPieces(const std::vector<uint8_t>& f, uint32_t piece, uint32_t stepMode,
                                       DRESULT* result) {
  // This decoder must outlive the context below, which borrows its header and geometry instead of
  // parsing them again.
  Decoder whole(f);  // header record and geometry from the whole file
  EXPECT_EQ(whole.created, QVB_OK);
  SeqdecJpegProgressiveContext ctx{};
  ctx.header = whole.ctx->header;
  qvbcrt* crt = nullptr;
  EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
  // The pieces begin at the first scan's entropy data, since the header has already been parsed
  // from the whole file.
  const uint32_t first = qvbjpeg_getFirstMCUPos(ctx.header);
  const std::vector<uint8_t> rest(f.begin() + first, f.end());
  jprogtest::StoreImage img;
  auto fed = qvtest::feedChunks(rest, {piece}, [&](DTStream* s) {
    // The stream belongs to the feeder, so both the context and its state are pointed at it on
    // each call.
    ctx.stream = s;
    ctx.state.stream = s;
    DRESULT r;
    // In step mode the parser returns after part of the work and is called again while it reports
    // success; any other code goes back to the feeder. Without step mode one call does everything
    // available.
    do {
      r = jprog_parseImage(&ctx.state, &ctx, crt, stepMode);
    } while (stepMode && r == QVB_OK);
    return r;
  });
  EXPECT_FALSE(fed.stalled);
  *result = fed.result;
  // The description copies the scans and bytes, so it has to be taken before the cleanup releases
  // the store.
  img = jprogtest::describe(ctx.state);
  jprog_cleanup(&ctx.state, &ctx);
  qvbcrt_destroy(crt);
  return img;
}

TEST(JprogStore, ChunkFeedingGivesTheSameStore) {
  for (const char* name : {"prog420.jpg", "prog_restart.jpg"}) {
    const std::vector<uint8_t> f = fixture(name);
    DRESULT r = 0;
    const jprogtest::StoreImage whole = storeFedInPieces(f, qvtest::kWhole, 0, &r);
    EXPECT_EQ(r, QVB_OK);
    EXPECT_FALSE(whole.scans.empty());
    for (uint32_t piece : {1u, 7u, 4096u}) {
      for (uint32_t step : {0u, 1u}) {
        const jprogtest::StoreImage fed = storeFedInPieces(f, piece, step, &r);
        // The two modes finish with different codes: stepping ends on QVB_DONE, because QVB_OK
        // there means more work is left, while a single run ends on QVB_OK.
        EXPECT_EQ(r, step ? QVB_DONE : QVB_OK) << name << " piece " << piece;
        EXPECT_TRUE(fed == whole) << name << " piece " << piece << " step " << step;
      }
    }
  }
}

TEST(JprogStore, DamageAfterScansKeepsThem) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  const std::vector<Segment> sc = scansOf(f);
  ASSERT_GE(sc.size(), 5u);
  // Cut inside the data of scan 4: four scans stay, the fourth cut short.
  {
    // Index 3 is the fourth scan. The cut leaves its whole header and 100 bytes of data, so it
    // still counts as a scan.
    Decoder d(std::vector<uint8_t>(f.begin(), f.begin() + sc[3].at + 2 + sc[3].length + 100));
    ASSERT_EQ(d.prepare(), QVB_OK);
    EXPECT_EQ(d.ctx->state.scanCount, 4u);
  }
  // A corrupt segment after three scans (a DQT of length 3): three stay.
  {
    std::vector<uint8_t> g(f.begin(), f.begin() + sc[3].at);
    // A length of 3 leaves room for the table id but none of the 64 values. The intact scans after
    // it are not picked up: the store ends at the damage.
    g.insert(g.end(), {0xFF, 0xDB, 0x00, 0x03, 0x00});
    g.insert(g.end(), f.begin() + sc[3].at, f.end());
    Decoder d(g);
    ASSERT_EQ(d.prepare(), QVB_OK);
    EXPECT_EQ(d.ctx->state.scanCount, 3u);
  }
  // Damage before any scan is an error.
  {
    const std::vector<Segment> all = segments(f);
    // The file is cut before its first Huffman table or scan, so no scan has been stored when the
    // bad segment arrives and the error must reach the caller.
    size_t firstDht = 0;
    for (const Segment& g : all)
      if (g.marker == 0xDA || g.marker == 0xC4) {
        firstDht = g.at;
        break;
      }
    std::vector<uint8_t> g(f.begin(), f.begin() + firstDht);
    g.insert(g.end(), {0xFF, 0xDB, 0x00, 0x03, 0x00});
    Decoder d(g);
    EXPECT_EQ(d.prepare(), QVB_E_JPEG_BAD_SEGMENT);
  }
}

TEST(JprogStore, AllocationFailuresLeakNothing) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  // Creation errors are returned as well, so the sweep covers the constructor. The destructor then
  // has to cope with whatever part of the decoder was built.
  qvtest::allocFailSweep([&]() -> DRESULT {
    Decoder d(f);
    if (d.created != QVB_OK) return d.created;
    return d.prepare();
  });
}

// ---- hostile files ----------------------------------------------------------

// A grey progressive file of size x size pixels (16 unless asked) whose
// first scan is a DC scan of the frame (complete: one zero bit a block),
// followed by `extra` (scan headers and data) and EOI.
std::vector<uint8_t> tinyProgressive(const std::vector<uint8_t>& extra, uint8_t factors = 0x11,
                                     uint8_t components = 1, uint16_t size = 16) {
  // SOI, then a quantisation table segment: 67 is 2 for the length, 1 for the id and 64 values,
  // all set to 1 by the resize.
  std::vector<uint8_t> f{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  f.resize(f.size() + 64, 1);
  // The frame header takes 8 bytes plus 3 for each component: 11 for grey, 17 for three
  // components.
  const uint8_t len = static_cast<uint8_t>(8 + 3 * components);
  const uint8_t hi = uint8_t(size >> 8), lo = uint8_t(size & 255);
  f.insert(f.end(), {0xFF, 0xC2, 0, len, 8, hi, lo, hi, lo, components});
  // The requested sampling factors go to the first component; the others stay at 1x1, and all use
  // quantisation table 0.
  for (uint8_t c = 0; c < components; ++c) f.insert(f.end(), {uint8_t(c + 1), c ? uint8_t(0x11) : factors, 0});
  // DC table: one code of length 1 for category 0; AC table: EOB of length 1.
  f.insert(f.end(), {0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  f.insert(f.end(), {0xFF, 0xC4, 0, 20, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  std::vector<uint8_t> dc{components};
  for (uint8_t c = 0; c < components; ++c) dc.insert(dc.end(), {uint8_t(c + 1), 0x00});
  dc.insert(dc.end(), {0, 0, 0});
  const std::vector<uint8_t> s = sos(dc);
  f.insert(f.end(), s.begin(), s.end());
  // Each block costs one zero bit: category 0, so no magnitude bits follow. At 512 pixels 64 * 64
  // = 4096 blocks need 512 bytes, and one more is added; at 16 pixels two bytes also cover the 12
  // blocks of the three-component files built below.
  const size_t blocks = size_t((size + 7) / 8) * ((size + 7) / 8);
  f.insert(f.end(), size == 16 ? 2 : blocks / 8 + 1, 0x00);
  f.insert(f.end(), extra.begin(), extra.end());
  f.insert(f.end(), {0xFF, 0xD9});
  return f;
}

TEST(JprogHostile, ScanCountIsCapped) {
  std::vector<uint8_t> extra;
  const std::vector<uint8_t> s = sos({1, 1, 0x00, 1, 63, 0x00});
  for (int i = 0; i < 10000; ++i) {
    extra.insert(extra.end(), s.begin(), s.end());
    extra.insert(extra.end(), {0x00});
  }
  // The peak is reset before the baseline is read, so the difference taken after the inner scope
  // covers the whole life of the decoder, although it is already destroyed by then.
  qv::testhook::resetPeakBytes();
  const size_t base = qv::testhook::liveBytes();
  {
    Decoder d(tinyProgressive(extra));
    ASSERT_EQ(d.created, QVB_OK);
    // Too many scans fail the whole file, unlike damage after a good scan, which keeps the scans
    // already read.
    EXPECT_EQ(d.prepare(), QVB_E_NOT_SUPPORTED);
  }
  EXPECT_LT(qv::testhook::peakBytes() - base, size_t(64) << 20);
}

// The work of a decode is bounded by the data: after a complete DC scan,
// scans without data (AC scans at full size, DC refinements at 1/8, the
// scans a hostile file of a few KB repeats 300 times over a huge frame)
// add nothing and are visited once, not once per block. The pixels are
// those of the file without them.
TEST(JprogHostile, ScansWithoutDataCostNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> scan;
    uint32_t scale;
  };
  const Case cases[] = {
      {"AC first scans", {1, 1, 0x00, 1, 63, 0x00}, 1},
      {"AC first scans at 1/2", {1, 1, 0x00, 1, 5, 0x00}, 2},
      {"DC refinements at 1/8", {1, 1, 0x00, 0, 0, 0x10}, 8},
  };
  constexpr uint16_t kSize = 512;
  constexpr uint64_t kBlocks = (kSize / 8) * (kSize / 8);
  // Together with the DC scan this reaches exactly the permitted number, so the file is accepted
  // with the largest scan list there can be.
  constexpr uint32_t kEmptyScans = JPROG_MAX_SCANS - 1;
  Decoder one(tinyProgressive({}, 0x11, 1, kSize));
  ASSERT_EQ(one.created, QVB_OK);
  ASSERT_EQ(one.prepare(), QVB_OK);
  for (const Case& c : cases) {
    std::vector<uint8_t> extra;
    const std::vector<uint8_t> s = sos(c.scan);
    // The scan headers follow each other directly, with no entropy bytes between them.
    for (uint32_t i = 0; i < kEmptyScans; ++i) extra.insert(extra.end(), s.begin(), s.end());
    Decoder many(tinyProgressive(extra, 0x11, 1, kSize));
    ASSERT_EQ(many.created, QVB_OK) << c.name;
    ASSERT_EQ(many.prepare(), QVB_OK) << c.name;
    ASSERT_EQ(many.ctx->state.scanCount, JPROG_MAX_SCANS) << c.name;
    jprogtest::Planes want, got;
    ASSERT_EQ(jprogtest::decodePlanes(one.ctx, c.scale, &want), QVB_OK) << c.name;
    // Exactly 4096 visits for each case, although the same context is decoded again and again: the
    // count must start afresh on each decode.
    EXPECT_EQ(one.ctx->state.blocksVisited, kBlocks) << c.name;
    ASSERT_EQ(jprogtest::decodePlanes(many.ctx, c.scale, &got), QVB_OK) << c.name;
    // Each empty scan may cost one visit at most. Walking all blocks for each scan would give 4096
    // times the scan count instead.
    EXPECT_LE(many.ctx->state.blocksVisited, kBlocks + kEmptyScans) << c.name;
    EXPECT_TRUE(got.p == want.p) << c.name;
  }
}

// Each file decodes or fails with a code, without touching memory it does
// not own (the sanitizer build checks) and without hanging.
TEST(JprogHostile, PatchedFilesAreRefusedOrDecoded) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  const std::vector<Segment> sc = scansOf(f);
  ASSERT_GE(sc.size(), 3u);
  std::vector<std::vector<uint8_t>> files;
  for (int se : {64, 100, 255}) {  // Se of an AC scan
    std::vector<uint8_t> g = f;
    const Segment& s = sc.back();
    // The scan body starts 4 bytes after the marker and Se is its second byte from the end. With
    // length 8 that is offset 4 + 8 - 4 = 8 from the marker.
    g[s.at + 4 + s.length - 2 - 2] = static_cast<uint8_t>(se);
    files.push_back(g);
  }
  {
    std::vector<uint8_t> g = f;  // Ns 5 in the first scan
    g[sc[0].at + 4] = 5;
    files.push_back(g);
  }
  {
    std::vector<uint8_t> g = f;  // AC selector 15
    // Past marker and length come the component count, the id and then the selector byte, whose
    // low half is the AC table.
    g[sc.back().at + 6] = 0x0F;
    files.push_back(g);
  }
  for (uint8_t chroma : {0x22, 0x41, 0x14}) {  // chroma factors above luma's, V = 4
    std::vector<uint8_t> g = f;
    for (const Segment& s : segments(f))
      if (s.marker == 0xC2) g[s.at + 10 + 3 + 1] = chroma;
    files.push_back(g);
  }
  files.push_back(tinyProgressive({}, 0x14, 3));  // V = 4 on luma, tiny picture
  files.push_back(tinyProgressive({}, 0x41, 3));
  // Refusal at creation or in prepare is accepted for any of these files. Once prepare succeeds,
  // though, decoding must succeed at each of the four scales.
  for (size_t i = 0; i < files.size(); ++i) {
    Decoder d(files[i]);
    if (d.created != QVB_OK) continue;
    const DRESULT r = d.prepare();
    if (r != QVB_OK) continue;
    for (uint32_t scale : {1u, 2u, 4u, 8u}) {
      jprogtest::Planes p;
      EXPECT_EQ(jprogtest::decodePlanes(d.ctx, scale, &p), QVB_OK) << "file " << i << " scale " << scale;
    }
  }
}

TEST(JprogDecoder, InterleavedAcScanAndScaleRefused) {
  const std::vector<uint8_t> s = sos({3, 1, 0x00, 2, 0x00, 3, 0x00, 1, 5, 0x00});
  std::vector<uint8_t> data(s);
  data.insert(data.end(), {0x00});
  Decoder d(tinyProgressive(data, 0x11, 3));
  ASSERT_EQ(d.created, QVB_OK);
  // An AC scan may name just one component. The file is refused even though the DC scan before it
  // is complete.
  EXPECT_EQ(d.prepare(), QVB_E_CORRUPT);

  Decoder ok(tinyProgressive({}, 0x11, 3));
  ASSERT_EQ(ok.prepare(), QVB_OK);
  EXPECT_EQ(jprog_decodeMcuRow(&ok.ctx->state, 0, 3, ok.ctx), QVB_E_BAD_ARG);
}

// ---- decoding against libjpeg-turbo -------------------------------------------


struct OracleError {
  // Has to be the first member: libjpeg hands back a pointer to it, which the error handler casts
  // to the whole struct to find the jump buffer.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, so control jumps back to the setjmp in oraclePlanes.
void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<OracleError*>(c->err)->jump, 1); }
void quiet(j_common_ptr, int) {}

// libjpeg-turbo's quantised coefficients, per component in block-row order.
bool oracleCoefficients(const std::vector<uint8_t>& f, jprogtest::Coefficients* out) {
  const std::vector<qvtest::OracleCoefficients> comps = qvtest::oracleCoefficients(f);
  out->comps.assign(comps.size(), {});
  for (size_t ci = 0; ci < comps.size(); ++ci) out->comps[ci].assign(comps[ci].coef.begin(), comps[ci].coef.end());
  return !comps.empty();
}

const char* const kCorpus[] = {"prog420.jpg",   "prog444.jpg",  "prog422.jpg",   "prog_grey.jpg",
                               "prog_refine.jpg", "prog_single.jpg", "prog_restart.jpg", "prog_s12.jpg",
                               "prog_s41.jpg",  "prog_s14.jpg", "prog_cjpeg.jpg", "prog_odd.jpg"};

TEST(JprogOracle, CoefficientsEqualLibjpegTurbo) {
  for (const char* name : kCorpus) {
    const std::vector<uint8_t> f = fixture(name);
    ASSERT_FALSE(f.empty()) << name;
    jprogtest::Coefficients want, got;
    ASSERT_TRUE(oracleCoefficients(f, &want)) << name;
    Decoder d(f);
    ASSERT_EQ(d.created, QVB_OK) << name;
    ASSERT_EQ(d.prepare(), QVB_OK) << name;
    ASSERT_EQ(jprogtest::decodeCoefficients(d.ctx, &got), QVB_OK) << name;
    ASSERT_EQ(got.comps.size(), want.comps.size()) << name;
    for (size_t c = 0; c < want.comps.size(); ++c) EXPECT_TRUE(got.comps[c] == want.comps[c]) << name << " component " << c;
    // A second decode of the same context gives the same coefficients.
    jprogtest::Coefficients again;
    // The decoder has to be rewound before row 0 is asked for again, because decoding the rows has
    // moved its state on.
    ASSERT_EQ(jprog_reInitialiseDecoder(&d.ctx->state), QVB_OK);
    ASSERT_EQ(jprogtest::decodeCoefficients(d.ctx, &again), QVB_OK);
    EXPECT_TRUE(again.comps == got.comps) << name;
  }
}

// The progressive file and its baseline twin carry the same coefficients.
TEST(JprogOracle, ProgressiveTwinsCarryTheBaselineCoefficients) {
  const std::pair<const char*, const char*> twins[] = {
      {"prog420.jpg", "base420.jpg"}, {"prog_cjpeg.jpg", "prog_cjpeg_base.jpg"}, {"prog_refine.jpg", "base420.jpg"}};
  for (const auto& [prog, base] : twins) {
    // The expected values come from libjpeg-turbo reading the baseline file, the others from this
    // decoder reading the progressive one, so the two share neither code nor coding mode.
    jprogtest::Coefficients want, got;
    ASSERT_TRUE(oracleCoefficients(fixture(base), &want));
    Decoder d(fixture(prog));
    ASSERT_EQ(d.prepare(), QVB_OK);
    ASSERT_EQ(jprogtest::decodeCoefficients(d.ctx, &got), QVB_OK);
    EXPECT_TRUE(got.comps == want.comps) << prog;
  }
}

TEST(JprogOracle, TruncatedFilesKeepTheirCompleteScans) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  const std::vector<Segment> sc = scansOf(f);
  // The cuts fall 500 bytes into the third scan, 1,000 bytes into the last one, and just before
  // the EOI marker.
  for (size_t cut : {sc[2].at + 2 + sc[2].length + 500, sc.back().at + 2 + sc.back().length + 1000,
                     f.size() - 2}) {
    const std::vector<uint8_t> g(f.begin(), f.begin() + cut);
    jprogtest::Coefficients want, got;
    // The reference reads the same shortened bytes, so the coefficients taken from the incomplete
    // scan have to agree as well.
    ASSERT_TRUE(oracleCoefficients(g, &want));
    Decoder d(g);
    ASSERT_EQ(d.prepare(), QVB_OK) << cut;
    ASSERT_EQ(jprogtest::decodeCoefficients(d.ctx, &got), QVB_OK);
    for (size_t c = 0; c < want.comps.size(); ++c) EXPECT_TRUE(got.comps[c] == want.comps[c]) << cut << " component " << c;
  }
}

// libjpeg-turbo's planes (raw component data, accurate integer transform).
bool oraclePlanes(const std::vector<uint8_t>& f, int scale, jprogtest::Planes* out) {
  jpeg_decompress_struct c;
  OracleError err;
  // Fills in the default handlers, so the two replacements must come after it.
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  err.mgr.emit_message = quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&c, TRUE);
  // Raw output delivers each component at its own size, without upsampling or colour conversion,
  // which is the form the row decoder produces.
  c.raw_data_out = TRUE;
  c.dct_method = JDCT_ISLOW;
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned>(scale);
  jpeg_start_decompress(&c);
  const int n = c.num_components;
  out->p.assign(n, {});
  out->w.assign(n, 0);
  out->h.assign(n, 0);
  std::vector<std::vector<JSAMPROW>> rows(n);
  std::vector<JSAMPARRAY> planes(n);
  const int blockRows = c.min_DCT_scaled_size;
  for (int ci = 0; ci < n; ++ci) {
    const jpeg_component_info& comp = c.comp_info[ci];
    out->w[ci] = comp.width_in_blocks * comp.DCT_scaled_size;
    // Raw reads deliver whole MCU rows, so the plane is made that high even where the picture ends
    // earlier.
    out->h[ci] = static_cast<uint32_t>((c.total_iMCU_rows) * comp.v_samp_factor * comp.DCT_scaled_size);
    out->p[ci].assign(size_t(out->w[ci]) * out->h[ci], 0);
    rows[ci].resize(comp.v_samp_factor * comp.DCT_scaled_size);
  }
  for (JDIMENSION mrow = 0; mrow < c.total_iMCU_rows; ++mrow) {
    for (int ci = 0; ci < n; ++ci) {
      const jpeg_component_info& comp = c.comp_info[ci];
      // The row pointers move down the plane with each MCU row: component rows per MCU row times
      // the row number, plus the row inside it.
      for (size_t r = 0; r < rows[ci].size(); ++r)
        rows[ci][r] = &out->p[ci][(size_t(mrow) * rows[ci].size() + r) * out->w[ci]];
      planes[ci] = rows[ci].data();
      (void)comp;
    }
    // One call has to ask for a full MCU row, the tallest component's lines: 2 * 8 = 16 at full
    // size with a vertical factor of 2.
    jpeg_read_raw_data(&c, planes.data(), static_cast<JDIMENSION>(c.max_v_samp_factor * blockRows));
  }
  jpeg_abort_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

TEST(JprogOracle, PlanesAtEveryScaleWithinTheTransformBounds) {
  struct Bound {
    uint32_t scale;
    int maxDiff;
    double psnr;
  };
  // Each row gives the scale, the largest difference allowed for one sample and the least PSNR.
  // Scales 2 and 4 get wider limits than 1 and 8.
  const Bound bounds[] = {{1, 2, 50.0}, {2, 12, 40.0}, {4, 40, 24.0}, {8, 1, 50.0}};
  for (const char* name : {"prog420.jpg", "prog_refine.jpg", "prog_restart.jpg", "prog_grey.jpg", "prog_s41.jpg"}) {
    const std::vector<uint8_t> f = fixture(name);
    Decoder d(f);
    ASSERT_EQ(d.prepare(), QVB_OK) << name;
    for (const Bound& b : bounds) {
      jprogtest::Planes got, want;
      ASSERT_EQ(jprogtest::decodePlanes(d.ctx, b.scale, &got), QVB_OK);
      ASSERT_TRUE(oraclePlanes(f, static_cast<int>(b.scale), &want));
      // At reduced scales libjpeg-turbo transforms subsampled components at
      // a larger size (to save upsampling), so only plane 0 is comparable.
      const size_t planes = b.scale == 1 ? got.p.size() : 1;
      for (size_t c = 0; c < planes; ++c) {
        // Compare the area both hold.
        const uint32_t w = std::min(got.w[c], want.w[c]), h = std::min(got.h[c], want.h[c]);
        std::vector<uint8_t> a, e;
        for (uint32_t y = 0; y < h; ++y) {
          // Rows are repacked to the common width, because each plane keeps its own row length.
          a.insert(a.end(), got.p[c].begin() + size_t(y) * got.w[c], got.p[c].begin() + size_t(y) * got.w[c] + w);
          e.insert(e.end(), want.p[c].begin() + size_t(y) * want.w[c], want.p[c].begin() + size_t(y) * want.w[c] + w);
        }
        EXPECT_LE(qvtest::maxAbsDiff(a.data(), e.data(), a.size()), b.maxDiff) << name << " scale " << b.scale << " c " << c;
        EXPECT_GE(qvtest::psnr(a.data(), e.data(), a.size()), b.psnr) << name << " scale " << b.scale << " c " << c;
      }
    }
  }
}


// ---- the sequential decoder object --------------------------------------------

// A processor that keeps plane 0 of every band it is given.
struct Sink {
  uint32_t scale = 1, width = 0, height = 0, calls = 0, finishes = 0;
  std::vector<uint8_t> y;
  static DRESULT start(void* c, uint32_t w, uint32_t h, uint32_t, uint32_t, uint32_t* scale) {
    auto* s = static_cast<Sink*>(c);
    // Rounds up so that a partial last column is kept: 35 pixels at scale 8 give 5. The scale
    // itself is set by the test and reported back through the pointer.
    s->width = (w + s->scale - 1) / s->scale;
    s->height = (h + s->scale - 1) / s->scale;
    s->y.assign(size_t(s->width) * s->height, 0);
    *scale = s->scale;
    return QVB_OK;
  }
  static DRESULT process(void* c, QvbScanline* col) {
    auto* s = static_cast<Sink*>(c);
    ++s->calls;
    for (int32_t r = 0; r < col->planes.height; ++r) {
      const int32_t y = col->rowPosition + r;
      // The last band can reach below the picture, and those rows must not be written past the end
      // of the plane.
      if (y < 0 || uint32_t(y) >= s->height) continue;
      std::memcpy(&s->y[size_t(y) * s->width], col->planes.plane[0].data + size_t(r) * col->planes.plane[0].stride,
                  s->width);
    }
    return QVB_OK;
  }
  static DRESULT finish(void* c) {
    ++static_cast<Sink*>(c)->finishes;
    return QVB_OK;
  }
  // Empty because the sink is a local of the test, not an object the processor may free.
  static void destroy(void*) {}
};

TEST(JprogSeqdec, StepsDeliverTheRowsAndDecodeAgain) {
  const std::vector<uint8_t> f = fixture("prog_s14.jpg");  // V = 4: a 32-row MCU
  for (uint32_t scale : {1u, 2u, 4u, 8u}) {
    Decoder d(f);
    ASSERT_EQ(d.created, QVB_OK);
    Sink sink;
    sink.scale = scale;
    QvbScanProc* proc = nullptr;
    ASSERT_EQ(qvbscanproc_create(&sink, Sink::destroy, Sink::process, Sink::start, Sink::finish, &proc), QVB_OK);
    QvbSeqDecoder* obj = nullptr;
    ASSERT_EQ(qvbseqdec_jpegCreateProgressive(proc, d.ctx, d.ctx->header, 1, &obj), QVB_OK);
    std::vector<uint8_t> first;
    // The same decoder object is run twice: calling it again after it reported the end starts a
    // new decode from the first row.
    for (int pass = 0; pass < 2; ++pass) {
      uint32_t status = QVBSEQDEC_STATUS_AGAIN, steps = 0;
      sink.calls = 0;
      // The step limit turns a decoder that never reports the end into a failed test instead of a
      // hang.
      while (status == QVBSEQDEC_STATUS_AGAIN && steps < 100000) {
        ASSERT_EQ(seqdec_jpeg_progressive_decode(obj, &status), QVB_OK);
        ++steps;
      }
      EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
      EXPECT_EQ(steps, sink.calls) << "creator value 1: one band per step";
      if (pass == 0) first = sink.y;
    }
    EXPECT_EQ(sink.y, first) << "second decode, scale " << scale;
    // The rows equal the row decoder's planes.
    jprogtest::Planes p;
    ASSERT_EQ(jprogtest::decodePlanes(d.ctx, scale, &p), QVB_OK);
    bool same = true;
    // Compared row by row over the picture width, since the plane rows span whole blocks and may
    // be longer.
    for (uint32_t y = 0; y < sink.height; ++y)
      same = same && std::memcmp(&sink.y[size_t(y) * sink.width], &p.p[0][size_t(y) * p.w[0]], sink.width) == 0;
    EXPECT_TRUE(same) << "scale " << scale;
    // The decoder was built on the processor and the context, so it goes first.
    qvbseqdec_destroy(obj);
    qvbscanproc_destroy(proc);
  }
}

TEST(JprogSeqdec, BudgetAndRefusedScale) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  Decoder d(f);
  Sink sink;
  sink.scale = 2;
  QvbScanProc* proc = nullptr;
  ASSERT_EQ(qvbscanproc_create(&sink, Sink::destroy, Sink::process, Sink::start, Sink::finish, &proc), QVB_OK);
  QvbSeqDecoder* obj = nullptr;
  ASSERT_EQ(qvbseqdec_jpegCreateProgressive(proc, d.ctx, d.ctx->header, 5, &obj), QVB_OK);
  uint32_t status = 0;
  ASSERT_EQ(seqdec_jpeg_progressive_decode(obj, &status), QVB_OK);
  // A band at scale 2 costs 2 of the budget and is decoded while some is left: at 5, at 3 and at
  // 1, after which the budget is used up.
  EXPECT_EQ(sink.calls, 3u) << "budget 5 at scale 2: 5 - 2, 3 - 2, then stop";
  qvbseqdec_destroy(obj);
  sink.scale = 3;
  // The scale of 3 is known only from the sink's start callback, so creation already calls it and
  // can refuse the answer.
  EXPECT_EQ(qvbseqdec_jpegCreateProgressive(proc, d.ctx, d.ctx->header, 1, &obj), QVB_E_BAD_ARG);
  EXPECT_EQ(obj, nullptr);
  qvbscanproc_destroy(proc);
}

// Peak heap of a prepared decode: the entropy data (64 KiB blocks), one
// MCU row of coefficients and small per-scan records.
TEST(JprogMemory, PeakHeapNearTheCompressedSize) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  Decoder d(f);
  ASSERT_EQ(d.created, QVB_OK);
  // Measured from after creation, so the header and the context are not part of the peak.
  qv::testhook::resetPeakBytes();
  const size_t base = qv::testhook::liveBytes();
  ASSERT_EQ(d.prepare(), QVB_OK);
  jprogtest::Planes p;
  ASSERT_EQ(jprogtest::decodePlanes(d.ctx, 1, &p), QVB_OK);
  const size_t peak = qv::testhook::peakBytes() - base;
  const JprogState& st = d.ctx->state;
  const size_t blocks = (st.dataLength + JPROG_BLOCK_CAPACITY - 1) / JPROG_BLOCK_CAPACITY;
  // A 4:2:0 MCU has four luma and two chroma blocks of 64 coefficients at 4 bytes each, 1,536
  // bytes in all.
  const size_t row = size_t(d.ctx->mcusPerRow) * 6 * 64 * 4;
  // Two bytes a pixel is an upper bound: a 16x16 MCU has 256 luma and 128 chroma samples, 384
  // bytes against the 512 allowed.
  const size_t collector = size_t(d.ctx->mcusPerRow) * 16 * 16 * 2;
  const size_t stated = blocks * (JPROG_BLOCK_CAPACITY + JPROG_BLOCK_SLACK) + row + collector +
                        st.scanCount * (sizeof(JprogScan) + 4 * sizeof(JprogHuffman) + 16 * 273) + 64 * 1024;
  EXPECT_LE(peak, stated) << "entropy " << st.dataLength;
}

}  // namespace

