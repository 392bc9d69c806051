// The encoder blocks of a session: an XMP packet and an auxiliary APP
// segment written by duvo_renderToFile and read back by exiftool, the XMP
// bounds and identifier check, the Exif hand-over from the Exif module,
// copies that leak nothing when replaced or removed, and the allocation
// sweep over the block setters; plus the extension interface's finders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/xmif.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvf/osil/oslmem.h"
#include "tests/ipp/qvb/api/effects_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/paths.h"

namespace {

using qvtest::Bytes;
using qvtest::EffectPicture;
using qvtest::EffectSession;

const std::string kNamespace = "http://ns.adobe.com/xap/1.0/";

// The bytes carry no terminating zero, so xmpBlock has to push one of its own after the
// identifier.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The APP1 body: identifier, zero, packet.
Bytes xmpBlock(const std::string& packet) {
  // The 28 characters of the identifier fill indexes 0 to 27, the zero sits at index 28 and the
  // packet starts at 29. The bounds test relies on these offsets.
  Bytes b = text(kNamespace);
  b.push_back(0);
  const Bytes p = text(packet);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The packet is compared byte for byte with what exiftool extracts, so it holds no line breaks,
// and the title inside it must match the text expected further down.
const std::string kPacket =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
    "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Quorvex effects test</rdf:li></rdf:Alt></dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// An APP11 segment with eight bytes of payload.
const Bytes kAux = {0xFF, 0xEB, 0x00, 0x0A, 'Q', 'V', 'A', 'U', 'X', '0', '0', '1'};

// The result only points into b: the vector must outlive it and must not be resized while it is in
// use. Tests that need a buffer over kAux copy the constant first, because the parameter is not
// const.
DTBuffer bufferOver(Bytes& b) { return DTBuffer{std::uint32_t(b.size()), b.data()}; }

// A null pointer gives an empty vector whatever n says, so a removed block compares equal to
// Bytes{}. Where a stale size matters, the size needs a check of its own.
Bytes held(const std::uint8_t* p, std::uint32_t n) { return p ? Bytes(p, p + n) : Bytes{}; }

TEST(EncoderBlocks, XmpAndAuxSurviveRenderToFile) {
  QV_REQUIRE_PROGRAM("exiftool");
  EffectPicture pic(96, 64);
  EffectSession on(&pic.buffer);
  Bytes xmp = xmpBlock(kPacket), aux = kAux;
  DTBuffer xb = bufferOver(xmp), ab = bufferOver(aux);
  ASSERT_EQ(duvo_addXmpDataFromBuffer(on.s, &xb), QVB_OK);
  ASSERT_EQ(duvo_addAppBlocksToJpegHeaderFromBuffer(on.s, &ab), QVB_OK);
  // The session keeps copies: the caller's bytes may go.
  std::fill(xmp.begin(), xmp.end(), 0);
  // This overwrites the copy made from kAux, not the constant. Had the session kept the caller's
  // pointer, the file would hold zeros and the searches below would fail.
  std::fill(aux.begin(), aux.end(), 0);
  ASSERT_EQ(duvo_doCrop(on.s, 8, 8, 64, 40), QVB_OK);
  const std::string path = qvtest::scratchPath("blocks.jpg");
  ASSERT_EQ(duvo_renderToFile(on.s, path.c_str(), 64, 40, 1, DUVO_OUTPUT_JPEG, nullptr), QVB_OK);

  // The -b option writes the raw value without a trailing newline, so the output can be compared
  // with kPacket exactly. The -s3 query below prints the bare value and a newline, hence the "\n"
  // there.
  const auto packet = qvtest::runProgram({"exiftool", "-XMP", "-b", path});
  ASSERT_EQ(packet.exitCode, 0) << packet.err;
  EXPECT_EQ(std::string(packet.out.begin(), packet.out.end()), kPacket);
  const auto verbose = qvtest::runProgram({"exiftool", "-v3", path});
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  const std::string v(verbose.out.begin(), verbose.out.end());
  EXPECT_NE(v.find("APP11"), std::string::npos) << v;
  // The verbose dump shows segment bytes as text too, so finding the payload proves that the
  // content arrived and not just the marker.
  EXPECT_NE(v.find("QVAUX001"), std::string::npos) << v;
  const auto title = qvtest::runProgram({"exiftool", "-s3", "-XMP-dc:Title", path});
  EXPECT_EQ(std::string(title.out.begin(), title.out.end()), "Quorvex effects test\n");

  // Removed blocks are no longer written.
  ASSERT_EQ(duvo_addXmpDataFromBuffer(on.s, nullptr), QVB_OK);
  // A null buffer means removal. The second render reuses the same session and path, so the blocks
  // are the difference between the two files.
  ASSERT_EQ(duvo_addAppBlocksToJpegHeaderFromBuffer(on.s, nullptr), QVB_OK);
  ASSERT_EQ(duvo_renderToFile(on.s, path.c_str(), 64, 40, 1, DUVO_OUTPUT_JPEG, nullptr), QVB_OK);
  const auto none = qvtest::runProgram({"exiftool", "-v3", path});
  const std::string n(none.out.begin(), none.out.end());
  EXPECT_EQ(n.find("APP11"), std::string::npos);
  EXPECT_EQ(n.find("XMP"), std::string::npos);
  std::remove(path.c_str());
}

TEST(EncoderBlocks, XmpBoundsAndIdentifier) {
  EffectPicture pic(16, 16);
  EffectSession on(&pic.buffer);
  // xmpBlock("") is already 29 bytes long, the identifier and its zero, so n must be at least 29
  // or the resize would cut into them. Larger sizes are padded with 'x'.
  auto sized = [](std::size_t n) {
    Bytes b = xmpBlock("");
    b.resize(n, 'x');
    return b;
  };
  struct Case {
    const char* name;
    Bytes block;
    DRESULT expected;
  };
  Bytes noZero = xmpBlock(kPacket);
  noZero[28] = ' ';
  Bytes wrongId = xmpBlock(kPacket);
  wrongId[7] = 'N';
  // A JPEG segment's 16-bit length counts its own two bytes, which leaves 65,535 - 2 = 65,533 for
  // the body. At the low end, 29 bytes is an identifier with its zero and an empty packet.
  Case cases[] = {
      {"28 bytes (the identifier)", text(kNamespace), QVB_E_BAD_ARG},
      {"29 bytes", sized(29), QVB_OK},
      {"65,533 bytes", sized(65533), QVB_OK},
      {"65,534 bytes", sized(65534), QVB_E_BAD_ARG},
      {"no zero after the identifier", noZero, QVB_E_BAD_ARG},
      {"another identifier", wrongId, QVB_E_BAD_ARG},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes a refused block show as an empty slot. Without it, the 65,534-byte case
    // would still find the 65,533 bytes accepted just before.
    ASSERT_EQ(duvo_addXmpDataFromBuffer(on.s, nullptr), QVB_OK);
    DTBuffer b = bufferOver(c.block);
    EXPECT_EQ(duvo_addXmpDataFromBuffer(on.s, &b), c.expected);
    const Bytes stored = held(on.s->encoderSettings.xmp, on.s->encoderSettings.xmpSize);
    EXPECT_EQ(stored, c.expected == QVB_OK ? c.block : Bytes{});
  }
  Bytes aux = kAux;
  // A size of zero with valid data is refused, whereas a null DTBuffer pointer is a request to
  // remove the block.
  DTBuffer empty{0, aux.data()};
  EXPECT_EQ(duvo_addAppBlocksToJpegHeaderFromBuffer(on.s, &empty), QVB_E_BAD_ARG);
  DTBuffer b = bufferOver(aux);
  EXPECT_EQ(duvo_addXmpDataFromBuffer(nullptr, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_addAppBlocksToJpegHeaderFromBuffer(nullptr, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(xmif_setEXIFData(nullptr, &b), QVB_E_BAD_ARG);
  // The opposite mismatch: a size of four with no data behind it.
  DTBuffer noData{4, nullptr};
  EXPECT_EQ(xmif_setAUXData(on.s, &noData), QVB_E_BAD_ARG);
}

TEST(EncoderBlocks, ReplacedAndRemovedBlocksLeakNothing) {
  EffectPicture pic(16, 16);
  // Locals are destroyed in reverse order, so declaring the check before the session keeps it
  // alive until the session has released its last blocks.
  qvtest::LeakCheck leaks;
  EffectSession on(&pic.buffer);
  Bytes one = xmpBlock("first"), two = xmpBlock("second, longer"), aux = kAux;
  DTBuffer b1 = bufferOver(one), b2 = bufferOver(two), ab = bufferOver(aux);
  using Setter = DRESULT (*)(DTSession*, const DTBuffer*);
  // Every setter gets the same four calls: fill an empty slot, replace, remove, fill again. These
  // setters take bytes as they are: xmif_setXMPData accepts the APP11 bytes, which have no XMP
  // identifier.
  for (Setter set : {Setter(xmif_setEXIFData), Setter(xmif_setXMPData), Setter(xmif_setAUXData)}) {
    ASSERT_EQ(set(on.s, &b1), QVB_OK);
    ASSERT_EQ(set(on.s, &b2), QVB_OK);
    ASSERT_EQ(set(on.s, nullptr), QVB_OK);
    ASSERT_EQ(set(on.s, &ab), QVB_OK);  // kept until the session goes
  }
  // The Exif slot was filled in the first round, so finding it intact shows that the XMP and
  // auxiliary setters left it alone.
  EXPECT_EQ(held(on.s->encoderSettings.exif, on.s->encoderSettings.exifSize), aux);
}

TEST(EncoderBlocks, TheExifModuleHandsItsBlockToTheSession) {
  EffectPicture pic(16, 16);
  EffectSession on(&pic.buffer);  // opening a session installs the hand-over
  Bytes body = text("Exif");
  // Two zeros end the identifier, then comes a minimal little-endian TIFF: "II", 42, the offset 8
  // of the first directory, a directory with zero entries, and a zero link to the next one.
  body.insert(body.end(), {0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  DTBuffer b = bufferOver(body);
  ASSERT_EQ(exif_addExifHeaderFromBuffer(on.s, &b), QVB_OK);
  EXPECT_EQ(held(on.s->encoderSettings.exif, on.s->encoderSettings.exifSize), body);
  ASSERT_EQ(exif_addExifHeaderFromBuffer(on.s, nullptr), QVB_OK);
  EXPECT_EQ(on.s->encoderSettings.exif, nullptr);
  // Checked apart from the pointer, because held() would hide a size left behind.
  EXPECT_EQ(on.s->encoderSettings.exifSize, 0u);
}

TEST(EncoderBlocks, AllocationFailureKeepsTheOldBlock) {
  EffectPicture pic(16, 16);
  Bytes old = xmpBlock("old packet"), fresh = xmpBlock("a new packet"), aux = kAux;
  DTBuffer ob = bufferOver(old), nb = bufferOver(fresh), ab = bufferOver(aux);
  struct Case {
    const char* name;
    std::function<DRESULT(DTSession*, const DTBuffer*)> set;
    // The member pointer lets one check read whichever slot the row is about, and it also tells
    // the lambdas below which buffers suit that row.
    const std::uint8_t* DTEncoderSettings::*block;
  };
  const Case cases[] = {
      {"xmp", duvo_addXmpDataFromBuffer, &DTEncoderSettings::xmp},
      {"aux", duvo_addAppBlocksToJpegHeaderFromBuffer, &DTEncoderSettings::aux},
      {"exif", xmif_setEXIFData, &DTEncoderSettings::exif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three callbacks build a session that already holds a block, try to replace that block,
    // and check that the old one is still whole.
    qvtest::allocFailRetrySweep(
        [&] {
          auto on = std::make_unique<EffectSession>(&pic.buffer);
          EXPECT_EQ(c.set(on->s, c.block == &DTEncoderSettings::aux ? &ab : &ob), QVB_OK);
          return on;
        },
        [&](EffectSession& on) { return c.set(on.s, c.block == &DTEncoderSettings::aux ? &ab : &nb); },
        [&](EffectSession& on) {
          const Bytes& was = c.block == &DTEncoderSettings::aux ? aux : old;
          const std::uint8_t* p = on.s->encoderSettings.*c.block;
          // This guards the read below, which takes was.size() bytes from p. Old and new XMP
          // blocks share their first 29 bytes and differ from the next one on, 'o' against 'a', so
          // a replaced block would show.
          ASSERT_NE(p, nullptr);
          EXPECT_EQ(Bytes(p, p + was.size()), was);
        });
  }
}

// ---- Finders and registration ---------------------------------------------

TEST(Xmif, FindsTheLastEffectOfAKind) {
  EffectPicture pic(64, 48);
  EffectSession on(&pic.buffer);
  EXPECT_EQ(xmif_getFilterIfCurrent(on.s, IPLFCROP_TYPE_ID), nullptr);
  EXPECT_EQ(xmif_getFilterIfAdded(on.s, IPLFCROP_TYPE_ID), nullptr);
  ASSERT_EQ(duvo_doCrop(on.s, 0, 0, 40, 40), QVB_OK);
  MhaFilter* crop = xmif_getFilterIfCurrent(on.s, IPLFCROP_TYPE_ID);
  ASSERT_NE(crop, nullptr);
  ASSERT_EQ(duvo_beginFlip(on.s), QVB_OK);
  MhaFilter* flip = xmif_getFilterIfCurrent(on.s, IPLFFLIP_TYPE_ID);
  EXPECT_EQ(flip, on.s->effect.filter);
  EXPECT_EQ(xmif_getFilterIfCurrent(on.s, IPLFCROP_TYPE_ID), nullptr) << "the last one is the flip";
  // Unlike the finder for the current effect, this one looks past the last effect, so the crop is
  // still found behind the flip.
  EXPECT_EQ(xmif_getFilterIfAdded(on.s, IPLFCROP_TYPE_ID), crop);
  EXPECT_EQ(xmif_getFilterIfAdded(on.s, IPLFFLIP_TYPE_ID), flip);
  auto* e = xmif_getCurrentEffect(on.s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->typeId, IPLFFLIP_TYPE_ID);
  EXPECT_EQ(e->owner, on.s);
  ASSERT_EQ(duvo_endFlip(on.s), QVB_OK);
  // An effect is current only between its begin and end calls; the flip itself stays in the
  // picture.
  EXPECT_EQ(xmif_getCurrentEffect(on.s), nullptr);
  xmif_unregCurrentEffect(nullptr);
  EXPECT_EQ(xmif_getCurrentEffect(nullptr), nullptr);
}

TEST(Xmif, APurgedHistoryKeepsTheEffects) {
  // Dropping the undo stacks (as destroying a filter of a stream does) must
  // not take the effects out of the picture; the session frees them later.
  EffectPicture pic(64, 48);
  qvtest::LeakCheck leaks;
  // The second session gets the same crop but keeps its history, so it supplies the expected
  // stream and pixels for the purged one.
  EffectSession on(&pic.buffer), plain(&pic.buffer);
  ASSERT_EQ(duvo_doCrop(on.s, 4, 4, 40, 30), QVB_OK);
  ASSERT_EQ(duvo_doCrop(plain.s, 4, 4, 40, 30), QVB_OK);
  mha_purgeURStacks(on.s->graph);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s), qvtest::mainStreamTypes(plain.s));
  EXPECT_EQ(qvtest::renderCurrent(on.s), qvtest::renderCurrent(plain.s));
  // Starting at -1 proves that the call wrote the zero.
  int32_t flag = -1;
  ASSERT_EQ(duvo_canUndo(on.s, &flag), QVB_OK);
  EXPECT_EQ(flag, 0);
}

TEST(Xmif, EditModesOfTheFramework) {
  // Mode 2 edits the last crop in a step of its own; mode 0 edits the last
  // effect, or adds one when the last is of another kind.
  using namespace qv::api;
  EffectPicture pic(64, 48);
  EffectSession on(&pic.buffer);
  auto block = [](int w, int h) {
    // The block comes from oslmem_alloc and is not freed by the test: it is handed over with the
    // _applyStdEffect call.
    auto* p = static_cast<IPLFCropParams*>(oslmem_alloc(sizeof(IPLFCropParams)));
    *p = IPLFCropParams{0, 0, w, h};
    return p;
  };
  auto size = [&] {
    DTSize sz{};
    EXPECT_EQ(duvo_getCurrentImageSize(on.s, &sz), QVB_OK);
    return std::pair{sz.width, sz.height};
  };
  ASSERT_EQ(duvo_doCrop(on.s, 0, 0, 40, 30), QVB_OK);
  MhaFilter* f = nullptr;
  // kEffectEditLast is the mode 2 described above and kEffectEditCurrent is mode 0. The crop goes
  // from 40x30 to 20x10 within the existing filter.
  ASSERT_EQ(_applyStdEffect(on.s, IPLFCROP_TYPE_ID, IPLFCrop_Construct, &f, block(20, 10), kEffectEditLast, 0),
            QVB_OK);
  EXPECT_EQ(f, xmif_getFilterIfAdded(on.s, IPLFCROP_TYPE_ID));
  EXPECT_EQ(size(), (std::pair{20, 10}));
  EXPECT_EQ(qvtest::mainStreamTypes(on.s).size(), 3u) << "no new filter";
  ASSERT_EQ(_applyStdEffect(on.s, IPLFCROP_TYPE_ID, IPLFCrop_Construct, &f, block(16, 12), kEffectEditCurrent, 0),
            QVB_OK);
  EXPECT_EQ(size(), (std::pair{16, 12}));
  ASSERT_EQ(_applyStdEffect(on.s, IPLFFLIP_TYPE_ID, IPLFFlip_Construct, &f, nullptr, kEffectEditCurrent, 0), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s).size(), 4u) << "a flip added";
  // An unknown mode is refused and leaves no undo step: the first undo below still takes off the
  // flip, bringing the stream from 4 entries back to 3.
  EXPECT_EQ(_applyStdEffect(on.s, IPLFFLIP_TYPE_ID, IPLFFlip_Construct, &f, nullptr, 7, 0), QVB_E_BAD_ARG);
  // Undo: the flip's step, then the mode-2 step (with the mode-0 edit of
  // the same filter recorded into it), then the first crop.
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s).size(), 3u);
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s).size(), 3u) << "the crop filter stays; its later blocks are freed";
  // Four edits made three steps: the 40x30 crop, then 20x10 and 16x12 together, then the flip. The
  // third undo therefore reaches the unmodified picture.
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_TRUE(baseapi_userStreamIsUnmodified(on.s));
}

}  // namespace
