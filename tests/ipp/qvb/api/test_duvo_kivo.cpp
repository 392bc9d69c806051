// Sessions opened from a Kivo object: through each opener the first screen
// comes from the preview (a tinted preview shows its tint, against
// libjpeg-turbo's decode of the tinted picture); renders after leaving the
// preview equal a session without the object byte for byte, with the main
// index rebuilt from the compressed one; preview-only sessions, the earlier
// layout, a table of hostile objects (each leaving no session, or an
// existing session untouched), the busy rule and allocation sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvb/api/duvo.h"
#include "qvb/api/duvo_kivo.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvb/metadata/kivo/kivo_preview.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "tests/ipp/qvb/api/session_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/jpeg_oracle.h"
#include "tests/support/paths.h"
#include "tests/support/program_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The box keeps the 4:3 shape of the main picture, so preview, screens and the oracle's 1/4
// decodes are all 160 x 120 (640 / 4, 480 / 4) and can be compared pixel by pixel.
constexpr int kW = 640, kH = 480;        // main picture
constexpr int kBoxW = 160, kBoxH = 120;  // object box: preview 160 x 120 (1/4)

// The array reference of length 5 admits only four-letter literals (four characters and the
// terminator); another length does not compile.
constexpr std::uint32_t tag(const char (&s)[5]) { return QVBCONTAINER_TAG(s[0], s[1], s[2], s[3]); }

// The tint lifts red into 128..255 and cuts blue to 0..85, leaving green alone: (100, 90, 90)
// becomes (178, 90, 30). Both results fit a byte, and the shift is large enough for the PSNR
// checks to tell preview from main picture.
Bytes pattern(int w, int h, bool tinted) {
  Bytes rgb = qvtest::rampPattern(w, h, 0.05, 0.04);
  if (tinted)
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = std::uint8_t(128 + rgb[i] / 2);
      rgb[i + 2] = std::uint8_t(rgb[i + 2] / 3);
    }
  return rgb;
}

// The parts of an object, read with the container reader.
struct Parts {
  // Payloads of the DATA sub-chunks in QVX1, QVI0 and QVI1. An absent one stays empty, and build()
  // leaves an empty one out again, so parts survive the round trip.
  Bytes data, blob, mainIndex;
  std::uint32_t width = 0, height = 0, quality = 0, sampling = 0;
  // checkWord belongs to the compressed main index (QVI1), checksum to the main picture (MAIN).
  // They are separate values although both are stored as CHKH and CHKL.
  std::uint32_t checkWord = 0, checksum = 0, mainW = 0, mainH = 0;
  bool hasCheck = false;
};

// Takes an object apart without judging it: lookups other than the creation of stream and reader
// are not asserted, so an object lacking QVI1 still yields its remaining parts.
Parts partsOf(const Bytes& object) {
  Parts p;
  DTBuffer view{std::uint32_t(object.size()), const_cast<std::uint8_t*>(object.data())};
  DTStream* st = nullptr;
  QvbContainerReader* r = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&view, 0, &st), QVB_OK);
  EXPECT_EQ(qvbcontainer_createContainerReader(st, &r), QVB_OK);
  auto attr = [&](const char(&parent)[5], const char(&t)[5]) {
    std::uint32_t v = 0;
    qvbcontainer_getAttribute(r, tag(parent), tag(t), 0, &v);
    return v;
  };
  // The bytes are copied before the buffer is destroyed, so the returned Parts depends on neither
  // the reader nor the object.
  auto sub = [&](const char(&parent)[5]) {
    DTBuffer* b = nullptr;
    Bytes out;
    if (qvbcontainer_getSubChunk(r, tag(parent), tag("DATA"), 0, &b) == QVB_OK) out.assign(b->data, b->data + b->size);
    util_destroyBuffer(b);
    return out;
  };
  p.data = sub("QVX1");
  p.blob = sub("QVI0");
  p.mainIndex = sub("QVI1");
  p.width = attr("QVX1", "WDTH");
  p.height = attr("QVX1", "HGHT");
  p.quality = attr("QVX1", "QUAL");
  p.sampling = attr("QVX1", "CSPC");
  std::uint32_t v = 0;
  p.hasCheck = qvbcontainer_getAttribute(r, tag("QVI1"), tag("CHKL"), 0, &v) == QVB_OK;
  // Attributes carry the 32-bit words as two 16-bit halves: CHKH 0x1234 and CHKL 0x5678 give
  // 0x12345678. build() splits them the same way.
  p.checkWord = attr("QVI1", "CHKL") | (attr("QVI1", "CHKH") << 16);
  p.checksum = attr("MAIN", "CHKL") | (attr("MAIN", "CHKH") << 16);
  p.mainW = attr("MAIN", "WDTH");
  p.mainH = attr("MAIN", "HGHT");
  // The reader was created on the stream, so it goes first.
  qvbcontainer_destroyContainerReader(r);
  dtstream_destroy(st);
  return p;
}

// The preview JPEG of the parts, rebuilt from the template.
Bytes previewJpeg(const Parts& p) {
  // The object holds no JPEG header. One of fixed length is made from size, quality and sampling,
  // and the stored data follows directly after it.
  Bytes j(DUVO_KIVO_PREVIEW_HEADER_BYTES);
  qv::kivo::buildPreviewHeader(p.width, p.height, p.quality, p.sampling, j.data());
  j.insert(j.end(), p.data.begin(), p.data.end());
  // The end-of-image marker closes the file, so that the oracle and fmkrv_makeKivo get a complete
  // JPEG.
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

Bytes objectBytes(const DTKivo* k) { return Bytes(k->data, k->data + k->size); }

// The tests rely on two modes: 5 gives an object with a compressed main index (QVI1), 0 one
// without. A failed creation is reported and returns empty bytes, which callers can test for.
Bytes createObject(const Bytes& jpeg, std::uint32_t mode) {
  DTKivoOptions* o = nullptr;
  EXPECT_EQ(duvo_kivoCreateOptions(&o), QVB_OK);
  EXPECT_EQ(duvo_kivoOptionsSetMode(o, mode), QVB_OK);
  DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  DTKivo* k = nullptr;
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 1, kBoxW, kBoxH, o, &k, nullptr), QVB_OK);
  duvo_kivoDestroyOptions(o);
  Bytes out = k ? objectBytes(k) : Bytes{};
  duvo_destroyKivo(k);
  return out;
}

// A hand-written tree of the current layout (or, with `earlier`, KIVO's
// QVX0 alone), from parts a case may have damaged. `omit` names one entry
// ("QVX1.WDTH") left out.
struct Tree {
  // The values build() writes. With `earlier` set they are not read at all: only qvx0 counts, so a
  // case must damage that instead.
  Parts p;
  // Not derived from p: a case that should open must set it with dimCheck(), and a case that
  // changes the size without updating it also breaks this check.
  std::uint32_t dimensionCheck = 0;
  std::uint32_t clen = 1024;
  std::string omit;
  bool earlier = false;
  // Left empty, no sub-chunk is written and KIVO has no content, which is what the "no KIVO
  // content" case uses.
  Bytes qvx0;  // earlier layout: the sub-chunk as written
};

// The stream writes into `grown`, which starts empty and receives its memory on the way. That
// memory outlives the stream, so it is copied and freed here; the length comes from the stream
// position, not from the buffer's size.
Bytes store(QvbContainer* c) {
  DTBuffer grown{0, nullptr};
  DTStream* st = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&grown, 0, &st), QVB_OK);
  EXPECT_EQ(qvbcontainer_storeContainer(c, st), QVB_OK);
  std::uint32_t n = 0;
  dtstream_tell(st, &n);
  dtstream_destroy(st);
  Bytes out(grown.data, grown.data + n);
  oslmem_free(grown.data);
  return out;
}

// Width in the upper half, height in the lower, modulo 65521. For 160 x 120: 160 * 65536 + 120 =
// 10485880, remainder 2520. The result fits 16 bits, so CHKH is 0 for a valid check and the
// earlier record needs just two bytes.
std::uint32_t dimCheck(std::uint32_t w, std::uint32_t h) { return (h | (w << 16)) % 65521; }

// The 18-byte head of the earlier layout, big-endian: width at 0, height at 2, checksum at 4,
// dimension check at 8, quality at 10, sampling at 12 (three bytes), data size at 15 (three
// bytes). Byte 11 stays 0. For 160 x 120 the first four bytes are 00 A0 00 78 and the check is 09
// D8.
Bytes earlierRecord(const Parts& p, std::uint32_t dataSize) {
  Bytes r(18);
  r[0] = std::uint8_t(p.width >> 8), r[1] = std::uint8_t(p.width);
  r[2] = std::uint8_t(p.height >> 8), r[3] = std::uint8_t(p.height);
  for (int i = 0; i < 4; ++i) r[4 + i] = std::uint8_t(p.checksum >> (24 - 8 * i));
  const std::uint32_t d = dimCheck(p.width, p.height);
  r[8] = std::uint8_t(d >> 8), r[9] = std::uint8_t(d);
  r[10] = std::uint8_t(p.quality);
  r[12] = std::uint8_t(p.sampling >> 16), r[13] = std::uint8_t(p.sampling >> 8), r[14] = std::uint8_t(p.sampling);
  r[15] = std::uint8_t(dataSize >> 16), r[16] = std::uint8_t(dataSize >> 8), r[17] = std::uint8_t(dataSize);
  return r;
}

// Record, preview data, blob, with no separators. The record gives the size of the data alone; the
// blob is whatever remains up to the end of the chunk.
Bytes earlierChunk(const Parts& p) {
  Bytes c = earlierRecord(p, std::uint32_t(p.data.size()));
  c.insert(c.end(), p.data.begin(), p.data.end());
  c.insert(c.end(), p.blob.begin(), p.blob.end());
  return c;
}

// Writes the tree exactly as given, with no consistency checks, so that a case can produce an
// object the library itself would not make.
Bytes build(const Tree& t) {
  QvbContainer* c = nullptr;
  EXPECT_EQ(qvbcontainer_createContainer(&c), QVB_OK);
  // The name of the chunk begun last, for matching `omit`. end() does not restore it, so an entry
  // added straight to KIVO after a nested chunk would be matched under the nested name.
  std::string parent;
  auto begin = [&](const char(&n)[5]) { parent = n; qvbcontainer_beginSuperChunk(c, tag(n)); };
  auto end = [&](const char(&n)[5]) { qvbcontainer_endSuperChunk(c, tag(n)); };
  auto attr = [&](const char(&n)[5], std::uint32_t v) {
    if (t.omit != parent + "." + n) qvbcontainer_addAttribute(c, tag(n), v);
  };
  std::vector<DTBuffer> keep;
  // addSubChunk receives the address of an element, so the vector must not reallocate before
  // store(). At most three elements are pushed (the DATA of QVX1, QVI0 and QVI1); raise the
  // reserve when adding more than one further sub-chunk.
  keep.reserve(4);
  auto sub = [&](const char(&n)[5], const Bytes& b) {
    // An empty payload becomes a missing sub-chunk rather than one of length 0.
    if (t.omit == parent + "." + n || b.empty()) return;
    keep.push_back(DTBuffer{std::uint32_t(b.size()), const_cast<std::uint8_t*>(b.data())});
    qvbcontainer_addSubChunk(c, tag(n), &keep.back());
  };
  begin("KIVO");
  if (t.earlier) {
    sub("QVX0", t.qvx0);
  } else {
    begin("QVX1");
    attr("WDTH", t.p.width);
    attr("HGHT", t.p.height);
    attr("QUAL", t.p.quality);
    attr("CSPC", t.p.sampling);
    sub("DATA", t.p.data);
    end("QVX1");
    begin("QVI0");
    attr("CHKH", t.dimensionCheck >> 16);
    attr("CHKL", t.dimensionCheck & 0xFFFF);
    sub("DATA", t.p.blob);
    end("QVI0");
    begin("MAIN");
    attr("WDTH", t.p.mainW);
    attr("HGHT", t.p.mainH);
    attr("CHKH", t.p.checksum >> 16);
    attr("CHKL", t.p.checksum & 0xFFFF);
    attr("CLEN", t.clen);
    end("MAIN");
    // Objects without a main index have no QVI1 chunk whatsoever, so neither its check word nor
    // its attributes are written.
    if (!t.p.mainIndex.empty()) {
      begin("QVI1");
      attr("CHKH", t.p.checkWord >> 16);
      attr("CHKL", t.p.checkWord & 0xFFFF);
      attr("LSLS", 1);
      sub("DATA", t.p.mainIndex);
      end("QVI1");
    }
  }
  end("KIVO");
  // Must run while `keep` and the payloads in t are still alive, and before the container is
  // destroyed.
  Bytes out = store(c);
  qvbcontainer_destroyContainer(c);
  return out;
}

// The fixture: a main picture, an object made for it, a tinted object
// (the tinted picture's preview with the main picture's index and
// checksum), and the main file carrying the tinted object.
struct Fixture {
  // `object` shows the same picture as `main`, so it cannot prove which of the two was rendered;
  // `tintedObject` can, and the tests that must tell them apart use it.
  Bytes main, tinted, object, tintedObject, mainWithObject;
  Parts parts;
  std::string plainPath, kivoPath;
  qvtest::OracleImage tintedQuarter, plainQuarter;

  // Runs inside the first test that asks for the fixture, so a failed expectation here is reported
  // against that test.
  Fixture() {
    main = qvtest::oracleEncode(pattern(kW, kH, false), kW, kH, 3, 92);
    tinted = qvtest::oracleEncode(pattern(kW, kH, true), kW, kH, 3, 92);
    object = createObject(main, 5);
    parts = partsOf(object);
    // Mode 0 is enough, as only the preview is taken from this object; index, check word and
    // checksum come from the untinted one.
    const Parts tintedParts = partsOf(createObject(tinted, 0));
    const Bytes preview = previewJpeg(tintedParts);
    DTBuffer pv{std::uint32_t(preview.size()), const_cast<std::uint8_t*>(preview.data())};
    DTBuffer index{std::uint32_t(parts.mainIndex.size()), parts.mainIndex.data()};
    const DTSize size{kW, kH};
    DTKivo* k = nullptr;
    // Tinted preview, but the main picture's index, check word, size and checksum: the object
    // still passes verification against `main` while its preview is recognisable by colour.
    EXPECT_EQ(fmkrv_makeKivo(&pv, tintedParts.quality, &index, &parts.checkWord, &size, parts.checksum, &k),
              QVB_OK);
    if (k) tintedObject = objectBytes(k);
    plainPath = qvtest::scratchPath("kivo_plain.jpg");
    kivoPath = qvtest::scratchPath("kivo_with.jpg");
    qvtest::writeFile(plainPath, main);
    EXPECT_EQ(duvo_addKivoToJpegFile(plainPath.c_str(), kivoPath.c_str(), k), QVB_OK);
    duvo_destroyKivo(k);
    mainWithObject = qvtest::readFile(kivoPath);
    // Reduced by 4 to 160 x 120, the size of a screen from shoot(), so both sides of a PSNR have
    // equally many bytes.
    tintedQuarter = qvtest::oracleDecode(tinted, qvtest::OracleSpace::kRgb, 4);
    plainQuarter = qvtest::oracleDecode(main, qvtest::OracleSpace::kRgb, 4);
  }
};

const Fixture& fixture() {
  // Built once and shared read-only by all tests here. A test with an allocation sweep must call
  // fixture() before the sweep, or the encoding and file writing would become part of it.
  static const Fixture f;
  return f;
}

// Borrows the bytes: the vector must outlive the view and stay unresized, and the view must not go
// to duvo_destroyKivo, which is for objects the library made.
DTKivo viewOf(const Bytes& b) { return DTKivo{std::uint32_t(b.size()), const_cast<std::uint8_t*>(b.data())}; }

bool previewFlag(const DTSession* s) { return (s->flags & DTSESSION_KIVO_PREVIEW) != 0; }

// RGB of a screen's whole buffer (ARGB screens).
Bytes screenRgb(DTScreen* sc) {
  DTImage img{};
  EXPECT_EQ(duvo_getScreenImage(sc, &img), QVB_OK);
  Bytes out;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      // Rows are addressed by scanline, which may exceed width * 4. With a scanline of 640, pixel
      // (2, 1) starts at byte 648. Byte 0 of each pixel is alpha and is skipped, leaving RGB in
      // the oracle's order.
      const std::uint8_t* p = img.buffer->data + std::size_t(y) * img.scanline + x * 4;
      out.insert(out.end(), {p[1], p[2], p[3]});
    }
  return out;
}

// Every byte of the buffer, alpha and any row padding included, for comparing two sessions
// exactly.
Bytes screenBytes(DTScreen* sc) {
  DTImage img{};
  EXPECT_EQ(duvo_getScreenImage(sc, &img), QVB_OK);
  return Bytes(img.buffer->data, img.buffer->data + std::size_t(img.scanline) * img.height);
}

// One render of a 160 x 120 ARGB screen at a zoom: its RGB, or empty.
struct Shot {
  // The first failing step's result; rgb and raw are filled only when all steps succeeded.
  DRESULT result = QVB_OK;
  Bytes rgb, raw;
};
// Each step runs only if those before it succeeded, and the screen is destroyed either way, which
// the allocation sweeps need. Zoom 1 makes no duvo_setZoom call, so it shows the screen as
// created. Passing no iterator slot makes the render complete within the call.
Shot shoot(DTSession* s, float zoom = 1) {
  Shot out;
  DTScreen* sc = nullptr;
  out.result = duvo_createScreen(s, kBoxW, kBoxH, 0x4, nullptr, &sc);
  if (out.result == QVB_OK && zoom != 1) out.result = duvo_setZoom(sc, zoom);
  if (out.result == QVB_OK) out.result = duvo_renderScreen(sc, nullptr);
  if (out.result == QVB_OK) {
    out.rgb = screenRgb(sc);
    out.raw = screenBytes(sc);
  }
  duvo_destroyScreen(sc);
  return out;
}

double psnrOf(const Bytes& a, const qvtest::OracleImage& b) {
  // A size mismatch, such as the empty rgb of a failed shot, scores 0. That fails every "at least"
  // check but satisfies a "below" check, so a "below" check means something only beside an "at
  // least" check on the same shot.
  if (a.size() != b.pixels.size()) return 0;
  return qvtest::psnr(a.data(), b.pixels.data(), a.size());
}

// The five ways in, each from the object read back from the file as the
// glue does; the DTKivo is destroyed right after the call.
struct Opener {
  // Used for SCOPED_TRACE, so a failure names the opener.
  const char* name;
  std::function<DRESULT(const DTKivo*, DTSession**)> open;
};

// One handle for the openings of a test, opened before any allocation
// sweep; each opening reads it from the start.
struct Handle {
  // The opener keeps this through a shared_ptr: std::function copies its callable, and a copied
  // Handle would close the same file twice.
  oslfile* h = nullptr;
  explicit Handle(const std::string& path) {
    // A failed open leaves the handle null, which the opener turns into QVB_E_NOT_FOUND instead of
    // passing it on.
    if (oslfile_open(path.c_str(), OSLFILE_READ | OSLFILE_BINARY, &h) != QVB_OK) h = nullptr;
  }
  ~Handle() { oslfile_close(h); }
};

std::vector<Opener> openers() {
  // The lambdas may hold a reference to the fixture after this function returns because it is a
  // static object.
  const Fixture& f = fixture();
  return {
      {"file", [&f](const DTKivo* k, DTSession** s) {
         return duvo_kivoNewSessionWithFile(f.kivoPath.c_str(), 1, k, 1, s);
       }},
      {"handle", [handle = std::make_shared<Handle>(f.kivoPath)](const DTKivo* k, DTSession** s) {
         // The stream reads the caller's handle: it stays open as long as
         // the openers (each caller destroys its session before the next).
         if (!handle->h || oslfile_seek(handle->h, 0, OSLFILE_SEEK_START) != QVB_OK) return QVB_E_NOT_FOUND;
         return duvo_kivoNewSessionWithFileHandle(handle->h, 1, k, 1, s);
       }},
      {"buffer", [&f](const DTKivo* k, DTSession** s) {
         // Static, so the descriptor still exists after the lambda returns and the session is
         // rendered. The next opening overwrites it, hence one session at a time.
         static DTBuffer b;
         b = DTBuffer{std::uint32_t(f.mainWithObject.size()), const_cast<std::uint8_t*>(f.mainWithObject.data())};
         return duvo_kivoNewSessionWithBuffer(&b, 1, k, 1, s);
       }},
  };
}

// The caller owns the result and releases it with duvo_destroyKivo.
DTKivo* objectFromFile() {
  DTKivo* k = nullptr;
  EXPECT_EQ(duvo_getKivoFromFile(fixture().kivoPath.c_str(), &k), QVB_OK);
  return k;
}

TEST(KivoSession, EveryOpenerShowsThePreviewFirst) {
  const Fixture& f = fixture();
  ASSERT_FALSE(f.tintedObject.empty());
  // Confirms that the oracle's reduced picture has the screen's size; otherwise psnrOf would
  // compare nothing and return 0.
  ASSERT_EQ(f.tintedQuarter.width, kBoxW);
  uint32_t has = 0;
  ASSERT_EQ(duvo_hasKivoFromFile(f.kivoPath.c_str(), &has), QVB_OK);
  ASSERT_EQ(has, 1u);

  // The stream and session openers, plus the replacement on an existing
  // session (with and without the verify flag).
  struct Holder {
    // Buffer and stream for the two openers that take a caller's stream. They must outlive the
    // session, which reads the main picture through the stream when it leaves the preview.
    DTBuffer bytes{};
    DTStream* stream = nullptr;
    ~Holder() { dtstream_destroy(stream); }
  };
  std::vector<Opener> all = openers();
  // Both lambdas share this one holder. Replacing its stream is possible because the loop destroys
  // each session before it calls the next opener.
  auto holder = std::make_shared<Holder>();
  all.push_back({"createSessionWithKivo", [&f, holder](const DTKivo* k, DTSession** s) {
                   holder->bytes = DTBuffer{std::uint32_t(f.mainWithObject.size()),
                                            const_cast<std::uint8_t*>(f.mainWithObject.data())};
                   dtstream_destroy(holder->stream);
                   holder->stream = nullptr;
                   DRESULT r = dtstream_createBufferStream(&holder->bytes, 0, &holder->stream);
                   return r == QVB_OK ? duvo_createSessionWithKivo(holder->stream, 1, k, 1, s) : r;
                 }});
  all.push_back({"setSourceImageWithKivo", [&f, holder](const DTKivo* k, DTSession** s) {
                   // Starts from a session with a colour source, so the call has to replace a
                   // source that is not a JPEG.
                   DRESULT r = qvtest::openColourSession(s);
                   holder->bytes = DTBuffer{std::uint32_t(f.mainWithObject.size()),
                                            const_cast<std::uint8_t*>(f.mainWithObject.data())};
                   dtstream_destroy(holder->stream);
                   holder->stream = nullptr;
                   if (r == QVB_OK) r = dtstream_createBufferStream(&holder->bytes, 0, &holder->stream);
                   if (r == QVB_OK) r = duvo_setSourceImageWithKivo(*s, holder->stream, 1, k, 1);
                   return r;
                 }});
  for (const Opener& o : all) {
    SCOPED_TRACE(o.name);
    DTKivo* k = objectFromFile();
    DTSession* s = nullptr;
    ASSERT_EQ(o.open(k, &s), QVB_OK);
    // Destroyed before the first render, so anything still pointing into the object would be used
    // after release below.
    duvo_destroyKivo(k);  // the session keeps nothing of it
    EXPECT_TRUE(previewFlag(s));
    DTSize size{};
    ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
    // The session reports the main picture's 640 x 480 although only the 160 x 120 preview
    // supplies pixels so far.
    EXPECT_EQ(size.width, kW);
    EXPECT_EQ(size.height, kH);
    const Shot first = shoot(s);
    ASSERT_EQ(first.result, QVB_OK);
    // Close to the tinted picture here and far from the plain one below: the pair excludes both a
    // wrong picture and a size mismatch.
    EXPECT_GE(psnrOf(first.rgb, f.tintedQuarter), 30.0);
    EXPECT_LT(psnrOf(first.rgb, f.plainQuarter), 22.0);  // the tint shows: it is the preview
    // The main picture was not touched to get there.
    EXPECT_FALSE(lojpeg_isDecoderPrepared(baseapi_getLojpegDecoder(s)));
    // Leaving the preview reads the main picture through the opener's stream.
    ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 0), QVB_OK);
    // The tint is gone, so these pixels come from the main picture and no longer from the preview.
    EXPECT_GE(psnrOf(shoot(s).rgb, f.plainQuarter), 30.0);
    duvo_destroySession(s);
  }
}

TEST(KivoSession, DecodeModesSwitchBetweenPreviewAndMain) {
  const Fixture& f = fixture();
  DTKivo k = viewOf(f.tintedObject);
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_kivoNewSessionWithFile(f.kivoPath.c_str(), 1, &k, 1, &s), QVB_OK);
  DTSessionSourceLojpeg* src = baseapi_getLojpegSource(s);
  // Fetched once and read throughout: the preview decoder stays with the handle when the session
  // switches to the main picture, which is why switching back needs no new object.
  const DTKivoHandover* handle = dtsessionsourcelojpeg_getInternalKivoHandle(src);
  // Reads the node parameters afresh on each call, as switching modes changes the pointer inside
  // them.
  auto nodePreview = [&] {
    return static_cast<const IPLSrcLojpegDecParams*>(dtsessionsourcelojpeg_getNodeParams(src))->preview;
  };
  ASSERT_NE(handle->previewDecoder, nullptr);
  EXPECT_EQ(handle->mainWidth, std::uint32_t(kW));
  EXPECT_EQ(handle->previewWidth, std::uint32_t(kBoxW));
  EXPECT_EQ(nodePreview(), handle->previewDecoder);
  // Opening with an object applies this quality and sampling mode. A plain session must be given
  // the same two settings before its pixels can match, as the next test does.
  EXPECT_EQ(s->renderQuality, 2);  // level 1
  EXPECT_EQ(s->samplingMode, IPLFADJUST_METHOD_AVERAGE4);

  // The preview decoder answers the Kivo decode mode.
  ASSERT_EQ(duvo_uthSetKivoDecodeMode(s, 3), QVB_OK);
  // Kivo mode 3 reaches the decoder as decode mode 2 with subsampling mode 1, not as the number
  // passed in.
  EXPECT_EQ(handle->previewDecoder->decodeMode, 2u);
  EXPECT_EQ(handle->previewDecoder->subsamplingMode, 1u);
  ASSERT_EQ(duvo_uthSetKivoDecodeMode(s, 0), QVB_OK);
  EXPECT_EQ(handle->previewDecoder->decodeMode, 0u);

  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 0), QVB_OK);
  EXPECT_FALSE(previewFlag(s));
  // The session flag and the node's preview pointer have to change together: the flag tells what
  // is shown, the pointer decides what is decoded.
  EXPECT_EQ(nodePreview(), nullptr);
  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 1), QVB_OK);
  EXPECT_TRUE(previewFlag(s));
  EXPECT_EQ(nodePreview(), handle->previewDecoder);
  EXPECT_GE(psnrOf(shoot(s).rgb, f.tintedQuarter), 30.0);
  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 0), QVB_OK);
  const Shot main = shoot(s);
  EXPECT_GE(psnrOf(main.rgb, f.plainQuarter), 30.0);
  EXPECT_LT(psnrOf(main.rgb, f.tintedQuarter), 22.0);
  duvo_destroySession(s);
}

// After the preview, the main picture renders exactly as a session opened
// without the object under the same tuning; its index came from the
// rebuild of QVI1 when the object has one, else from the scan.
TEST(KivoSession, MainRendersEqualAPlainSessionAndUseTheRebuiltIndex) {
  const Fixture& f = fixture();
  const Bytes noIndexObject = createObject(f.main, 0);
  // Guards the cases that expect a scan: were an index present here, they would test the wrong
  // path.
  ASSERT_TRUE(partsOf(noIndexObject).mainIndex.empty());
  // A compressed index damaged past its first bytes: dropped in the
  // preparation, which scans instead.
  Tree damaged;
  damaged.p = f.parts;
  // The check must be right, or the object would be refused at opening and the damaged index not
  // reached.
  damaged.dimensionCheck = dimCheck(f.parts.width, f.parts.height);
  ASSERT_GT(damaged.p.mainIndex.size(), 64u);
  // The first 32 bytes stay intact. The size check above ensures that at least seven bytes are
  // changed (32, 37, ... 62).
  for (std::size_t i = 32; i < damaged.p.mainIndex.size(); i += 5) damaged.p.mainIndex[i] ^= 0xA5;
  const Bytes damagedIndexObject = build(damaged);
  struct Case {
    const char* name;
    const Bytes* object;
    // Zoom cases run at 2 and 4; mode cases also at 1, because leaving by mode does not depend on
    // the zoom.
    bool leaveByMode;  // leave through decode mode 0, or by a zoom the preview cannot serve
    // Whether the main decoder should end up with an index from QVI1 (true) or from its own scan
    // (false). The pixels must be equal in both cases.
    bool rebuilt;
  };
  const Case cases[] = {
      {"zoom, QVI1", &f.object, false, true},
      {"mode 0, QVI1", &f.object, true, true},
      {"zoom, no QVI1", &noIndexObject, false, false},
      {"mode 0, no QVI1", &noIndexObject, true, false},
      {"zoom, damaged QVI1", &damagedIndexObject, false, false},
  };
  for (const Case& c : cases) {
    for (float zoom : {1.0f, 2.0f, 4.0f}) {
      SCOPED_TRACE(std::string(c.name) + " zoom " + std::to_string(zoom));
      if (!c.leaveByMode && zoom == 1) continue;  // the preview serves zoom 1
      DTKivo k = viewOf(*c.object);
      DTSession* s = nullptr;
      DTSession* plain = nullptr;
      // This file carries no object; the object is passed separately and accepted because its
      // checksum fits the picture.
      ASSERT_EQ(duvo_kivoNewSessionWithFile(f.plainPath.c_str(), 1, &k, 1, &s), QVB_OK);
      ASSERT_EQ(duvo_newSessionWithFile(f.plainPath.c_str(), 1, &plain), QVB_OK);
      // Matches the settings that opening with an object applies, without which the byte
      // comparison would measure the tuning instead of the decoder.
      ASSERT_EQ(duvo_uthSetRenderQuality(plain, 1), QVB_OK);
      ASSERT_EQ(duvo_uthSetSamplingMode(plain, IPLFADJUST_METHOD_AVERAGE4), QVB_OK);
      if (c.leaveByMode) {
        ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 0), QVB_OK);
        ASSERT_EQ(duvo_uthSetJpegDecodeMode(plain, 0), QVB_OK);
      } else {
        // Leaving by zoom involves no switch to decode mode 0, so the plain decoder is put into
        // mode 1 directly to decode under equal settings.
        lojpeg_setDecodeMode(baseapi_getLojpegDecoder(plain), 1);
      }
      const Shot a = shoot(s, zoom), b = shoot(plain, zoom);
      ASSERT_EQ(a.result, QVB_OK);
      ASSERT_EQ(b.result, QVB_OK);
      EXPECT_TRUE(a.raw == b.raw);
      LojpegDecoder* main = baseapi_getLojpegDecoder(s);
      EXPECT_TRUE(lojpeg_isDecoderPrepared(main));
      // Equal pixels cannot show where the index came from; this field can.
      EXPECT_EQ(main->compressedIndexPresent, c.rebuilt ? 1u : 0u);
      duvo_destroySession(s);
      duvo_destroySession(plain);
    }
  }
}

TEST(KivoSession, PreviewAloneAndReplacement) {
  const Fixture& f = fixture();
  const Bytes preview = previewJpeg(f.parts);
  // Decoded at full size: the preview is the picture itself here, already 160 x 120.
  const auto want = qvtest::oracleDecode(preview);
  ASSERT_TRUE(want.error.empty());
  DTKivo k = viewOf(f.object);
  auto check = [&](DTSession* s) {
    EXPECT_TRUE(previewFlag(s));
    DTSize size{};
    ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
    EXPECT_EQ(size.width, kBoxW);
    EXPECT_EQ(size.height, kBoxH);
    // Loaded from the stored index: prepared before any render.
    EXPECT_TRUE(lojpeg_isDecoderPrepared(baseapi_getLojpegDecoder(s)));
    const Shot shot = shoot(s);
    ASSERT_EQ(shot.result, QVB_OK);
    // A stricter bound than the 30 used elsewhere, since the picture maps 1:1 to the screen and no
    // reduction adds differences.
    EXPECT_GE(psnrOf(shot.rgb, want), 35.0);
  };
  DTSession* s = nullptr;
  // No path, no buffer or no stream means that the preview alone is the source, so the size
  // reported is the preview's and not the main picture's.
  ASSERT_EQ(duvo_kivoNewSessionWithFile(nullptr, 1, &k, 1, &s), QVB_OK);
  check(s);
  duvo_destroySession(s);
  ASSERT_EQ(duvo_kivoNewSessionWithBuffer(nullptr, 1, &k, 0, &s), QVB_OK);
  check(s);
  duvo_destroySession(s);
  ASSERT_EQ(duvo_createSessionWithKivo(nullptr, 1, &k, 0, &s), QVB_OK);
  check(s);
  duvo_destroySession(s);

  // On an existing session the preview becomes its picture; a plain
  // replacement afterwards drops the preview flag with the preview.
  ASSERT_EQ(duvo_newSessionWithFile(f.plainPath.c_str(), 1, &s), QVB_OK);
  ASSERT_EQ(duvo_setSourceImageWithKivo(s, nullptr, 1, &k, 1), QVB_OK);
  check(s);
  ASSERT_EQ(duvo_setSourceImageFile(s, f.plainPath.c_str(), 1), QVB_OK);
  EXPECT_FALSE(previewFlag(s));
  EXPECT_GE(psnrOf(shoot(s).rgb, f.plainQuarter), 30.0);
  duvo_destroySession(s);
}

TEST(KivoSession, EarlierLayoutOpens) {
  const Fixture& f = fixture();
  Tree t;
  t.earlier = true;
  t.p = f.parts;
  t.qvx0 = earlierChunk(f.parts);
  const Bytes object = build(t);
  DTKivo k = viewOf(object);
  uint32_t version = 0;
  // Makes sure that the hand-written object is taken for the earlier layout; otherwise the rest
  // would prove nothing about it.
  ASSERT_EQ(duvo_kivoGetVersion(&k, &version), QVB_OK);
  ASSERT_EQ(version, DUVO_KIVO_VERSION_QVX0);
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_kivoNewSessionWithFile(f.plainPath.c_str(), 1, &k, 1, &s), QVB_OK);
  EXPECT_TRUE(previewFlag(s));
  // The parts come from the untinted object, so the preview is compared with the plain picture.
  EXPECT_GE(psnrOf(shoot(s).rgb, f.plainQuarter), 30.0);
  // No compressed index in this layout: the main picture is scanned.
  const Shot zoomed = shoot(s, 2);
  ASSERT_EQ(zoomed.result, QVB_OK);
  EXPECT_EQ(baseapi_getLojpegDecoder(s)->compressedIndexPresent, 0u);
  duvo_destroySession(s);
}

// The plain JPEG through jpegtran: a copy cropped to its top rows keeps the
// first entropy bytes (same tables, same first MCU rows).
Bytes croppedMain(const Bytes& main) {
  // Keeps the top 240 of 480 rows without re-encoding, giving a picture of another height whose
  // data begins alike. Empty when the program fails, which the caller asserts against.
  const qvtest::ProgramResult r =
      qvtest::runProgram({"jpegtran", "-copy", "all", "-crop", std::to_string(kW) + "x240+0+0"}, main);
  return r.exitCode == 0 ? r.out : Bytes{};
}

// The entropy data of a baseline JPEG (after the first SOS).
Bytes entropyOf(const Bytes& j) {
  // Starts behind the two-byte start marker and hops from segment to segment. A segment's length
  // counts its own two bytes but not the marker: one at 20 with length 67 is followed by the next
  // at 20 + 2 + 67 = 89. Without an SOS the result is empty.
  std::size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF) {
    const std::size_t len = (std::size_t(j[p + 2]) << 8) | j[p + 3];
    if (j[p + 1] == 0xDA) return Bytes(j.begin() + std::ptrdiff_t(p + 2 + len), j.end());
    p += 2 + len;
  }
  return {};
}

TEST(KivoSession, HostileObjectsAndArgumentsLeaveNoSession) {
  const Fixture& f = fixture();
  QV_REQUIRE_PROGRAM("jpegtran");
  // Differs from the main picture in colour and quality but not in size, so only a test of its
  // contents can refuse it.
  const Bytes other = qvtest::oracleEncode(pattern(kW, kH, true), kW, kH, 3, 60);
  const Bytes cropped = croppedMain(f.main);
  ASSERT_FALSE(cropped.empty());
  const qvtest::ProgramResult prog = qvtest::runProgram({"jpegtran", "-progressive"}, f.main);
  ASSERT_EQ(prog.exitCode, 0);
  const Bytes progressive = prog.out;
  {
    const Bytes a = entropyOf(f.main), b = entropyOf(cropped);
    ASSERT_GE(a.size(), 1024u);
    ASSERT_GE(b.size(), 1024u);
    // A precondition for the cropped cases: with the first 1024 entropy bytes equal, the refusal
    // under verify 1 cannot rest on a difference in those bytes.
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + 1024, b.begin()));
  }
  // Starts from a valid tree and lets the case break one thing, so the expected code can be traced
  // to that change.
  auto tree = [&](auto mutate) {
    Tree t;
    t.p = f.parts;
    t.dimensionCheck = dimCheck(f.parts.width, f.parts.height);
    mutate(t);
    return build(t);
  };
  auto omit = [&](const char* what) { return tree([&](Tree& t) { t.omit = what; }); };
  auto earlier = [&](auto mutate) {
    return tree([&](Tree& t) {
      t.earlier = true;
      // Filled before mutate runs, so a case can shorten or overwrite the finished chunk.
      t.qvx0 = earlierChunk(t.p);
      mutate(t);
    });
  };
  Bytes damagedData = f.object;
  {
    // Flip bytes inside the stored preview data.
    const Parts p = partsOf(f.object);
    Tree t;
    t.p = p;
    t.dimensionCheck = dimCheck(p.width, p.height);
    // Leaves the first 40 bytes alone and then changes every 97th. Size, checks and blob stay
    // valid, so the object opens and the damage is met only while decoding.
    for (std::size_t i = 40; i < t.p.data.size(); i += 97) t.p.data[i] ^= 0x5A;
    damagedData = build(t);
  }

  struct Case {
    const char* name;
    Bytes object;
    // Points at bytes that must live as long as the table, as the fixture and the local pictures
    // of this test do.
    const Bytes* main;  // the picture opened with it
    std::int32_t type;
    std::uint32_t verify;
    DRESULT want;  // -255: opens (and renders)
  };
  const Case cases[] = {
      {"no QVX1 WDTH", omit("QVX1.WDTH"), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"no QVX1 CSPC", omit("QVX1.CSPC"), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"no QVI0 DATA", omit("QVI0.DATA"), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"no QVI0 CHKL", omit("QVI0.CHKL"), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"no MAIN CLEN", omit("MAIN.CLEN"), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"no KIVO content", tree([](Tree& t) { t.earlier = true; }), &f.main, 1, 1, QVB_E_NOT_FOUND},
      {"QVX0 of 17 bytes", earlier([](Tree& t) { t.qvx0.resize(17); }), &f.main, 1, 1, QVB_E_CORRUPT},
      {"QVX0 data size too large", earlier([](Tree& t) {
         // Claims all bytes after the 18-byte record as preview data, leaving none for the blob.
         const Bytes r = earlierRecord(t.p, std::uint32_t(t.qvx0.size() - 18));
         std::copy(r.begin(), r.end(), t.qvx0.begin());
       }), &f.main, 1, 1, QVB_E_CORRUPT},
      {"dimension check", tree([](Tree& t) { t.dimensionCheck ^= 1; }), &f.main, 1, 0, QVB_E_CORRUPT},
      {"width 0", tree([](Tree& t) { t.p.width = 0; }), &f.main, 1, 0, QVB_E_CORRUPT},
      {"width 70000", tree([](Tree& t) { t.p.width = 70000; t.dimensionCheck = 0; }), &f.main, 1, 0,
       QVB_E_CORRUPT},
      {"CSPC 0x110000", tree([](Tree& t) { t.p.sampling = 0x110000; }), &f.main, 1, 0, QVB_E_CORRUPT},
      {"damaged QVI0 blob", tree([](Tree& t) { t.p.blob.resize(10); }), &f.main, 1, 0, QVB_E_CORRUPT},
      {"damaged preview data", damagedData, &f.main, 1, 1, QVB_OK},
      {"verify 2", f.object, &f.main, 1, 2, QVB_E_NOT_IMPLEMENTED},
      {"type 2", f.object, &f.main, 2, 0, QVB_E_NOT_SUPPORTED},
      {"another picture, verify 1", f.object, &other, 1, 1, QVB_E_EMBEDDED_DATA},
      {"another picture, verify 0", f.object, &other, 1, 0, QVB_OK},
      {"cropped main, verify 1", f.object, &cropped, 1, 1, QVB_E_EMBEDDED_DATA},
      {"cropped main, verify 0", f.object, &cropped, 1, 0, QVB_OK},
      // No checksum test for a progressive main, as written; its size holds.
      {"progressive main, verify 1", f.object, &progressive, 1, 1, QVB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTKivo k = viewOf(c.object);
    DTBuffer in{std::uint32_t(c.main->size()), const_cast<std::uint8_t*>(c.main->data())};
    DTSession* s = reinterpret_cast<DTSession*>(&in);  // must be cleared
    EXPECT_EQ(duvo_kivoNewSessionWithBuffer(&in, c.type, &k, c.verify, &s), c.want);
    if (c.want == QVB_OK) {
      ASSERT_NE(s, nullptr);
      // Zoom 1 is served by the preview and zoom 2 needs the main picture, so both decoders run on
      // an accepted object.
      for (float zoom : {1.0f, 2.0f}) {
        const Shot shot = shoot(s, zoom);
        // Damaged entropy data may decode to something or be reported as corrupt, and either is
        // accepted; another code, such as an internal error, is not.
        EXPECT_TRUE(shot.result == QVB_OK || shot.result == QVB_E_CORRUPT) << shot.result;
      }
    } else {
      EXPECT_EQ(s, nullptr);
    }
    duvo_destroySession(s);

    // On an existing session: nothing installed, the new picture shown.
    DTSession* e = nullptr;
    ASSERT_EQ(duvo_newSessionWithBuffer(&in, 1, &e), QVB_OK);
    // Declared inside the loop body, so the stream lives until after the session reading it is
    // destroyed at the end of the case.
    qvtest::BytesStream image;
    ASSERT_EQ(image.open(*c.main), QVB_OK);
    const DRESULT r = duvo_setSourceImageWithKivo(e, image.stream, c.type, &k, c.verify);
    // For another type the result may come from loading the picture instead of from the object, so
    // only type 1 has a code to compare.
    if (c.type == 1) EXPECT_EQ(r, c.want);
    if (r != QVB_OK) {
      EXPECT_FALSE(previewFlag(e));
      DTSessionSourceLojpeg* src = baseapi_getLojpegSource(e);
      // After a refusal the source may not be a JPEG one, so the handle is looked at only if there
      // is one.
      if (src) EXPECT_EQ(dtsessionsourcelojpeg_getInternalKivoHandle(src)->previewStream, nullptr);
      // A refused object must not cost the session its picture: it still renders.
      EXPECT_EQ(shoot(e).result, QVB_OK);
    }
    duvo_destroySession(e);
  }
  // The file itself still opens the ordinary way.
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(f.kivoPath.c_str(), 1, &s), QVB_OK);
  EXPECT_GE(psnrOf(shoot(s).rgb, f.plainQuarter), 30.0);
  duvo_destroySession(s);
}

TEST(KivoSession, ArgumentsSourceKindAndBusyRule) {
  const Fixture& f = fixture();
  DTKivo k = viewOf(f.object);
  DTSession* s = nullptr;
  EXPECT_EQ(duvo_kivoNewSessionWithFile(f.plainPath.c_str(), 1, nullptr, 0, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_kivoNewSessionWithFile(f.plainPath.c_str(), 1, &k, 0, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createSessionWithKivo(nullptr, 1, nullptr, 0, &s), QVB_E_BAD_ARG);
  // The ordinary opener's code is taken as the reference, so the Kivo opener has to report a
  // missing file identically whatever that code is.
  const DRESULT missing = duvo_newSessionWithFile("/nonexistent/kivo.jpg", 1, &s);
  EXPECT_NE(missing, QVB_OK);
  EXPECT_EQ(duvo_kivoNewSessionWithFile("/nonexistent/kivo.jpg", 1, &k, 0, &s), missing);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(duvo_setSourceImageWithKivo(nullptr, nullptr, 1, &k, 0), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_kivoNewSessionWithBuffer(nullptr, 3, &k, 0, &s), QVB_E_NOT_SUPPORTED);

  ASSERT_EQ(qvtest::openColourSession(&s), QVB_OK);
  EXPECT_EQ(duvo_setSourceImageWithKivo(s, nullptr, 1, &k, 2), QVB_E_NOT_IMPLEMENTED);
  DTKivo kk = viewOf(f.object);
  // Replacement beside a main picture needs the JPEG source: the colour
  // session's own kind is refused before anything is made.
  DTSession* slot = s;
  // The setup takes the address of a session pointer; passing a copy keeps s for the check and the
  // cleanup below.
  EXPECT_EQ(qv::api::kivoSetupSessionSource(&slot, &kk, 0, qv::api::kKivoBesideMain), QVB_E_NOT_READY);
  EXPECT_FALSE(previewFlag(s));
  duvo_destroySession(s);

  // A render in progress: 8, and the session unchanged.
  ASSERT_EQ(duvo_newSessionWithFile(f.plainPath.c_str(), 1, &s), QVB_OK);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(s, kBoxW, kBoxH, 0x4, nullptr, &sc), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderScreen(sc, &it), QVB_OK);
  // QVB_OK means that more steps remain, so the render is really unfinished when the replacement
  // is tried.
  ASSERT_EQ(duvo_doNextIteration(it), QVB_OK);
  EXPECT_EQ(duvo_setSourceImageWithKivo(s, nullptr, 1, &k, 0), QVB_E_WRONG_STATE);
  EXPECT_FALSE(previewFlag(s));
  // Runs the render to its end before iterator, screen and session are released, in that order.
  while (duvo_doNextIteration(it) == QVB_OK) {
  }
  duvo_destroyIterator(it);
  duvo_destroyScreen(sc);
  duvo_destroySession(s);
}

TEST(KivoSession, PngImageGivesNotReady) {
  const Fixture& f = fixture();
  QV_FIXTURE_OR_SKIP(png, "sess.png");
  DTKivo k = viewOf(f.object);
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(f.plainPath.c_str(), 1, &s), QVB_OK);
  qvtest::BytesStream image;
  ASSERT_EQ(image.open(png), QVB_OK);
  // The picture loads as PNG and gives no JPEG source, so the object is refused with the same code
  // as beside a colour source.
  EXPECT_EQ(duvo_setSourceImageWithKivo(s, image.stream, DTIMAGEFORMAT_PNG, &k, 0), QVB_E_NOT_READY);
  EXPECT_FALSE(previewFlag(s));
  EXPECT_EQ(shoot(s).result, QVB_OK);
  duvo_destroySession(s);
}

TEST(KivoSession, AllocationSweeps) {
  const Fixture& f = fixture();
  DTKivo k = viewOf(f.object);
  // Combines opening and first render into one result and releases the session on every path, so a
  // failed allocation in either stage is seen and nothing is carried into the next run.
  auto openAndRender = [](DRESULT r, DTSession* s) {
    if (r == QVB_OK) r = shoot(s).result;
    duvo_destroySession(s);
    return r;
  };
  for (const Opener& o : openers()) {
    SCOPED_TRACE(o.name);
    qvtest::allocFailSweep([&] {
      DTSession* s = nullptr;
      const DRESULT r = o.open(&k, &s);
      // A failed opening must leave a null session pointer, since openAndRender passes it on to be
      // destroyed.
      if (r != QVB_OK) EXPECT_EQ(s, nullptr);
      return openAndRender(r, s);
    });
  }
  qvtest::allocFailSweep([&] {
    DTSession* s = nullptr;
    const DRESULT r = duvo_kivoNewSessionWithFile(nullptr, 1, &k, 0, &s);
    if (r != QVB_OK) EXPECT_EQ(s, nullptr);
    return openAndRender(r, s);
  });
  qvtest::allocFailSweep([&] {
    // Outlives the session: openAndRender destroys the session before this stream's destructor
    // runs.
    qvtest::BytesStream in;
    DRESULT r = in.open(f.main);
    DTSession* s = nullptr;
    if (r == QVB_OK) r = duvo_createSessionWithKivo(in.stream, 1, &k, 1, &s);
    if (r != QVB_OK) EXPECT_EQ(s, nullptr);
    return openAndRender(r, s);
  });
  // On an existing session: a failure leaves it rendering.
  for (bool withImage : {true, false}) {
    SCOPED_TRACE(withImage ? "with image" : "preview as picture");
    struct Held {
      DTSession* s = nullptr;
      qvtest::BytesStream image;
      // The destructor body runs before the members are destroyed, so the session goes before the
      // image stream it may be reading.
      ~Held() { duvo_destroySession(s); }
    };
    qvtest::allocFailRetrySweep(
        [&] {
          // A fresh session and stream for a run, since an attempt may have consumed part of the
          // stream or changed the session.
          auto h = std::make_unique<Held>();
          EXPECT_EQ(duvo_newSessionWithFile(f.plainPath.c_str(), 1, &h->s), QVB_OK);
          EXPECT_EQ(h->image.open(f.main), QVB_OK);
          return h;
        },
        [&](Held& h) { return duvo_setSourceImageWithKivo(h.s, withImage ? h.image.stream : nullptr, 1, &k, 1); },
        [&](Held& h) {
          // Checked after a failed replacement: no half-installed preview, and a picture that
          // still renders.
          EXPECT_FALSE(previewFlag(h.s));
          EXPECT_EQ(shoot(h.s).result, QVB_OK);
        });
  }
}

}  // namespace
