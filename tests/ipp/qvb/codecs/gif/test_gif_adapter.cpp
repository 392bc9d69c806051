// The GIF adapter's objects: the answers of each state (before, during and
// after the header, after a failed parse), the interface records, frame
// selection with its delays, the animation and standard properties and the
// palette against giflib over the animation table, and the registry entry.
#include <gtest/gtest.h>

#include <cstring>

#include "gif_compose_util.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/whole_adapter_kit.h"

#ifdef QV_HAVE_GIFLIB
#include "support/gif_oracle.h"
#endif

namespace {

using gift::Anim;

// The creator is compared with dtgif_createDecoderFactory by address, then called, so both the
// registry entry and the factory it yields are checked.
TEST(GifAdapter, RegistryGivesTheGifFactory) {
  const DTCreateDecoderFactoryFn create = qvtest::registryCreator(DTIMAGEFORMAT_GIF);
  ASSERT_EQ(create, dtgif_createDecoderFactory);
  DTDecoderFactory* f = nullptr;
  ASSERT_EQ(create(&f), QVB_OK);
  ASSERT_NE(f, nullptr);
  // The probe peeks: a GIF says 1, anything else 0, nothing consumed.
  for (const auto& [bytes, want] : {std::pair{std::string("GIF89a...."), 1u}, std::pair{std::string("\x89PNG...."), 0u}}) {
    // DTBuffer takes a writable pointer, so the constant string is copied. The copy is declared
    // before the stream and outlives it.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    DTBuffer buf{uint32_t(copy.size()), copy.data()};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    // 7 is neither expected answer, so a probe that left the flag unwritten would fail for both
    // inputs. The position below starts at 1 for the same reason, since 0 is expected.
    uint32_t flag = 7;
    EXPECT_EQ(dtdecoderfactory_canParse(f, s, &flag), QVB_OK);
    EXPECT_EQ(flag, want);
    uint32_t at = 1;
    EXPECT_EQ(dtstream_tell(s, &at), QVB_OK);
    EXPECT_EQ(at, 0u);
    dtstream_destroy(s);
  }
  dtdecoderfactory_destroy(f);
}

// One decoder is walked through its states in sequence, so the order of the calls is part of the
// test: the same question gets a different answer before the header, after it and after the
// preparation.
TEST(GifAdapter, AnswersByState) {
  GIF_FIXTURE(bytes, "an_disposals.gif");
  // Constructed before the stream, factory and decoders, so its destructor runs after the explicit
  // destroy calls at the end.
  qvtest::LeakCheck leaks;
  std::vector<uint8_t> copy = bytes;
  DTBuffer buf{uint32_t(copy.size()), copy.data()};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  DTDecoderFactory* f = nullptr;
  ASSERT_EQ(dtgif_createDecoderFactory(&f), QVB_OK);
  DTDecoder* d = nullptr;
  ASSERT_EQ(dtdecoderfactory_createDecoder(f, s, &d), QVB_OK);

  // Before the header.
  DTSize size{};
  void* rec = nullptr;
  // Deliberately not null and not a real region decoder: the failing call below has to overwrite
  // it with null. Nothing may dereference it before then.
  DTRegionDecoder* rd = reinterpret_cast<DTRegionDecoder*>(&size);
  EXPECT_EQ(dtdecoder_getImageSize(d, &size), QVB_E_HEADER_NOT_PARSED);
  EXPECT_EQ(dtdecoder_getRegionDec(d, &rd), QVB_E_HEADER_NOT_PARSED);
  EXPECT_EQ(rd, nullptr);
  EXPECT_EQ(dtdecoder_interfaceContext(d, GIF_DECODER_IID, &rec), QVB_E_WRONG_STATE);
  QvbScanProc* none = nullptr;
  DTSeqDecoder* seq = nullptr;
  // The address of a local merely supplies a non-null argument. It is not a usable scan procedure,
  // which is harmless only while this call answers that it is not implemented.
  EXPECT_EQ(dtdecoder_getSeqDecWithScanProc(d, reinterpret_cast<QvbScanProc*>(&none), &seq), QVB_E_NOT_IMPLEMENTED);

  // The header, without an iterator out-parameter: stepped to its end.
  ASSERT_EQ(dtdecoder_parseHeader(d, nullptr, nullptr), QVB_OK);
  ASSERT_EQ(dtdecoder_getImageSize(d, &size), QVB_OK);
  EXPECT_EQ(size.width, 64);
  EXPECT_EQ(size.height, 48);
  // A second header iterator finishes at once.
  ASSERT_EQ(dtdecoder_parseHeader(d, nullptr, nullptr), QVB_OK);

  // The codec record gives the frame count the later setFrame checks rely on: with 8 frames the
  // valid indices are 0 to 7.
  void* codec = nullptr;
  EXPECT_EQ(dtdecoder_interfaceContext(d, GIF_QVBDECODER_IID, &codec), QVB_OK);
  EXPECT_EQ(qvbgif_getNumberOfFrames(static_cast<QvbGifDecoder*>(codec)), 8u);
  std::string other = "GIF_DECODER_IID";  // compared by content
  ASSERT_EQ(dtdecoder_interfaceContext(d, other.c_str(), &rec), QVB_OK);
  // An identifier of another codec is a bad argument once the header is parsed. Before that, even
  // the right identifier got the wrong-state answer.
  EXPECT_EQ(dtdecoder_interfaceContext(d, LOJPEG_HEADER_IID, &codec), QVB_E_BAD_ARG);
  auto* gif = static_cast<DTGifDecoder*>(rec);

  ASSERT_EQ(dtdecoder_getRegionDec(d, &rd), QVB_OK);
  DTSize rsize{};
  EXPECT_EQ(dtregiondec_getImageSize(rd, &rsize), QVB_OK);
  EXPECT_EQ(rsize.width, 64);
  EXPECT_EQ(rsize.height, 48);
  // Before the preparation: 8; the wrapper converts modes the adapter does
  // not write itself, and refuses a rectangle past the screen.
  uint32_t px[64 * 48];
  DTBitmap bm{};
  bm.mode = gift::kModeArgb;
  bm.width = 64;
  bm.height = 48;
  // The first value is the bytes per row: 64 pixels of 4 bytes make 256.
  bm.plane[0] = {64 * 4, reinterpret_cast<uint8_t*>(px)};
  const DTRect all{0, 0, 64, 48};
  EXPECT_EQ(dtregiondec_decodeRegion(rd, &all, 1, &bm), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtgif_canDecodeColorModeDirect(rd, 0x4), 1);
  EXPECT_EQ(dtgif_canDecodeColorModeDirect(rd, 0x40), 1);
  // This 0 explains the pair of calls on mode 0x100 further down: the adapter's own function
  // refuses it, while the wrapper succeeds by converting.
  EXPECT_EQ(dtgif_canDecodeColorModeDirect(rd, 0x100), 0);

  uint32_t delay = 0;
  // Index 8 is one past the last frame. The delay is checked only after the accepted call for
  // frame 2.
  EXPECT_EQ(dtgif_setFrame(gif, 8, &delay), QVB_E_BAD_ARG);
  EXPECT_EQ(dtgif_setFrame(gif, 2, &delay), QVB_OK);
  EXPECT_EQ(delay, 7u);
  EXPECT_EQ(dtgif_setBgColor(gif, 1, 2, 3), QVB_OK);
  ASSERT_EQ(dtregiondec_prepare(rd, nullptr), QVB_OK);
  // The same call with the same arguments was refused above, so only the preparation in between
  // accounts for the change.
  EXPECT_EQ(dtregiondec_decodeRegion(rd, &all, 1, &bm), QVB_OK);
  // The rectangle has the full width but starts at x = 1, so its right edge is 1 + 64 = 65 on a
  // screen 64 wide.
  const DTRect past{1, 0, 64, 48};
  EXPECT_EQ(dtgif_decodeRegion(rd, &past, 1, &bm), QVB_E_BAD_ARG);
  // The rectangle is valid here, so the refusal is due to the factor 3 alone.
  EXPECT_EQ(dtgif_decodeRegion(rd, &all, 3, &bm), QVB_E_BAD_ARG);
  bm.mode = 0x100;
  EXPECT_EQ(dtgif_decodeRegion(rd, &all, 1, &bm), QVB_E_NOT_READY);
  EXPECT_EQ(dtregiondec_decodeRegion(rd, &all, 1, &bm), QVB_OK);  // through the AYUV temporary
  DRESULT kept = 0;
  EXPECT_EQ(dtregiondec_getDecodeResult(rd, &kept), QVB_OK);
  EXPECT_EQ(kept, QVB_OK);

  // Objects go in the reverse order of their creation, so the stream outlives the decoder that was
  // created over it.
  dtregiondec_destroy(rd);
  dtdecoder_destroy(d);
  dtdecoderfactory_destroy(f);
  dtstream_destroy(s);
}

TEST(GifAdapter, FailedHeaderAnswersFive) {
  for (const char* name : {"py_badsig.gif", "py_noimage.gif", "an_huge.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    Anim a(bytes);
    EXPECT_NE(a.open(), QVB_OK);
    DTSize size{};
    // A failed parse is told apart from one not yet run: the size query answered
    // QVB_E_HEADER_NOT_PARSED in the earlier test and answers QVB_E_NOT_READY here.
    EXPECT_EQ(dtdecoder_getImageSize(a.decoder(), &size), QVB_E_NOT_READY);
    DTIterator* it = nullptr;
    EXPECT_EQ(dtdecoder_parseHeader(a.decoder(), &it, nullptr), QVB_E_NOT_READY);
    void* rec = nullptr;
    EXPECT_EQ(dtdecoder_interfaceContext(a.decoder(), DTIMAGEPROPERTY_IID, &rec), QVB_E_WRONG_STATE);
  }
}

#ifdef QV_HAVE_GIFLIB
// Delays through setFrame, the animation and standard properties and the
// palette of every frame, against giflib.
TEST(GifAdapter, PropertiesAndDelaysEqualGiflib) {
  for (const char* name : {"an_disposals.gif", "an_local0.gif", "an_local_later.gif", "an_interlace.gif",
                           "an_palette.gif", "an_empty.gif", "gs_disposals_O3.gif", "gb_local0.gif", "im_anim.gif",
                           "gs_interlace.gif", "im_colors16.gif", "py_ext_all.gif", "gs_local_later_O2.gif",
                           "gs_interlace_O3.gif", "gs_disp3_full_O2.gif", "gb_disposals.gif", "gb_disp3_full.gif",
                           "an_disp3_full.gif", "an_disp3_first.gif", "an_full_trans.gif", "gs_O2.gif", "gs_O3.gif",
                           "gb_rebuild.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    const qvtest::GifOracle o = qvtest::oracleGifDecode(bytes);
    const bool giflibReads = o.error.empty();
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    void* rec = nullptr;
    ASSERT_EQ(dtdecoder_interfaceContext(a.decoder(), DTIMAGEPROPERTY_IID, &rec), QVB_OK);
    const auto* prop = static_cast<const DTImageProperty*>(rec);
    ASSERT_EQ(dtimageproperty_isAnimated(prop), 1);
    EXPECT_EQ(dtimageproperty_hasPalette(prop), 1);
    EXPECT_EQ(dtimageproperty_hasJpegProperties(prop), 0);
    uint32_t total = 0, count = 0;
    ASSERT_EQ(dtimageproperty_getAnimationProperties(prop, &total, &count), QVB_OK);
    if (!giflibReads) {  // giflib refuses 0-pixel frames: the file's own numbers
      // Only this fixture may take the branch. If giflib refuses another file, the name comparison
      // fails and prints giflib's error.
      EXPECT_STREQ(name, "an_empty.gif") << o.error;
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(total, 4u + 7u + 9u);
      const uint32_t delays[] = {4, 7, 9};
      for (uint32_t k = 0; k < 3; ++k) {
        uint32_t delay = 0;
        EXPECT_EQ(dtgif_setFrame(a.gif(), k, &delay), QVB_OK);
        EXPECT_EQ(delay, delays[k]);
      }
      continue;
    }
    // An assertion rather than an expectation, because the loop below indexes giflib's frames by
    // the adapter's count.
    ASSERT_EQ(count, o.frames.size());
    uint32_t sum = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const auto& of = o.frames[k];
      sum += uint32_t(of.delay);
      uint32_t delay = 0;
      // Selecting frame k must come before the property and palette queries below, which are
      // compared with that frame. No frame is composed for this.
      ASSERT_EQ(dtgif_setFrame(a.gif(), k, &delay), QVB_OK);
      EXPECT_EQ(delay, uint32_t(of.delay)) << "frame " << k;
      DTStandardProperties sp{};
      ASSERT_EQ(dtimageproperty_getStandardProperties(prop, &sp), QVB_OK);
      EXPECT_EQ(sp.format, uint32_t(DTIMAGEFORMAT_GIF));
      EXPECT_EQ(sp.colorMode, 0x1001u);
      // With 16 global colours bitsPerPixel must be 4, as 1 << 4 is 16. Without a global table the
      // right side repeats the left, so nothing is checked.
      EXPECT_EQ(1u << sp.bitsPerPixel, uint32_t(o.globalColors ? o.globalColors : 1u << sp.bitsPerPixel));
      // Index 0 is a valid transparent colour, so only a negative value means the frame has none.
      EXPECT_EQ(sp.alpha, of.transparent >= 0 ? 1u : 0u);
      EXPECT_EQ(sp.interlaced, of.interlaced ? 1u : 0u);
      DTBuffer* pal = nullptr;
      ASSERT_EQ(dtimageproperty_getPalette(prop, &pal), QVB_OK);
      ASSERT_EQ(pal->size, 768u);
      const std::vector<uint8_t>& table = of.localColors ? of.localTable : o.globalTable;
      // The palette has a fixed 768 bytes, room for 256 entries of 3, but giflib's table may be
      // shorter. Only the table's own length is compared, and the tail is left unchecked.
      EXPECT_EQ(std::memcmp(pal->data, table.data(), table.size()), 0) << "frame " << k;
      // The caller owns the returned palette, so it is released for each frame.
      util_destroyBuffer(pal);
    }
    EXPECT_EQ(total, sum);
  }
}
#endif

// Frame data behind a stream that cannot seek (1538) fails the composition:
// the canvas is not shown, and the next preparation starts again.
TEST(GifAdapter, FrameBehindAChunkStreamFailsTheComposition) {
  GIF_FIXTURE(bytes, "an_disposals.gif");
  qvtest::LeakCheck leaks;
  DTDecoder* d = nullptr;
  DTRegionDecoder* rd = nullptr;
  DTIterator* it = nullptr;
  DRESULT header = 0, prepared = 0, again = 0;
  // The callback is entered again when more bytes are needed, so the decoder, the iterator and the
  // results live outside it, and the guards keep finished stages from running twice.
  const auto fed = qvtest::feedChunks(bytes, {256}, [&](DTStream* s) -> DRESULT {
    if (!d) {
      if (const DRESULT r = dtgif_createDecoder(nullptr, s, &d); r != QVB_OK) return r;
      if (const DRESULT r = dtdecoder_parseHeader(d, &it, nullptr); r != QVB_OK) return r;
    }
    if (header != QVB_DONE) {
      do header = qvbiterator_iterate(it);
      while (header == QVB_OK);
      // The iterator is kept when data runs out, so the next call resumes the header where it
      // stopped.
      if (header == QVB_E_STREAM_MORE_DATA) return header;
      qvbiterator_destroy(it);
      // Cleared because the cleanup after the feed destroys the iterator again. That second call
      // matters when the feed ends with the header unfinished.
      it = nullptr;
      if (header != QVB_DONE) return header;
      if (const DRESULT r = dtdecoder_getRegionDec(d, &rd); r != QVB_OK) return r;
    }
    prepared = dtregiondec_prepare(rd, nullptr);
    again = dtregiondec_prepare(rd, nullptr);
    // Both preparation results are kept for the checks below, and QVB_OK ends the feed even though
    // the preparations are expected to fail.
    return QVB_OK;
  });
  qvbiterator_destroy(it);
  EXPECT_EQ(fed.result, QVB_OK);
  EXPECT_EQ(header, QVB_DONE);
  EXPECT_EQ(prepared, QVB_E_STREAM_BEHIND);
  EXPECT_EQ(again, QVB_E_STREAM_BEHIND);
  uint32_t px[4];
  DTBitmap bm{};
  bm.mode = gift::kModeArgb;
  bm.width = 2;
  bm.height = 2;
  bm.plane[0] = {8, reinterpret_cast<uint8_t*>(px)};
  const DTRect r{0, 0, 2, 2};
  // A failed composition answers like a missing preparation. The 2 x 2 rectangle at the origin is
  // inside the screen, so its bounds are not the cause.
  EXPECT_EQ(dtregiondec_decodeRegion(rd, &r, 1, &bm), QVB_E_WRONG_STATE);
  dtregiondec_destroy(rd);
  dtdecoder_destroy(d);
}

TEST(GifAdapter, AllocationSweepOverFactoryDecoderAndRegionDecoder) {
  GIF_FIXTURE(bytes, "an_local_later.gif");
  // Everything is built afresh inside the callback, and the first error skips the remaining steps
  // and is returned, so a failed allocation surfaces as the result.
  qvtest::allocFailSweep([&]() -> DRESULT {
    Anim a(bytes);
    DRESULT r = a.open();
    if (r == QVB_OK) r = a.show(3);
    // Replacing the region decoder between frames 3 and 5 puts its loss and the continued
    // composition under allocation failure too.
    if (r == QVB_OK) r = a.newRegionDecoder();
    if (r == QVB_OK) r = a.show(5);
    void* rec = nullptr;
    if (r == QVB_OK) r = dtdecoder_interfaceContext(a.decoder(), DTIMAGEPROPERTY_IID, &rec);
    DTBuffer* pal = nullptr;
    if (r == QVB_OK) r = dtimageproperty_getPalette(static_cast<DTImageProperty*>(rec), &pal);
    // Reached on the failure paths as well, where the palette may still be null.
    util_destroyBuffer(pal);
    return r;
  });
}

}  // namespace
