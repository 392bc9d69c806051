// Effects: crop, flip and rotation against ImageMagick applied to
// libjpeg-turbo's decode; the elliptic crop's inside and outside; argument
// bounds; a crop beyond the picture; undo of whole steps; the interactive
// state table; the busy rule; and the allocation-failure sweep over every
// application and begin (a failure leaves the session as it was).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "tests/ipp/qvb/api/effects_kit.h"
#include "tests/support/alloc_sweep.h"

namespace {

using qvtest::Bytes;
using qvtest::EffectPicture;
using qvtest::EffectSession;

// Width and height differ, so a quarter turn that fails to swap the sides shows up in the size
// checks and not only in the pixels.
constexpr int kW = 640, kH = 480;

// Runs a whole flip edit and stops at the first call that fails, returning its result. If the set
// or the end fails, the edit stays open on the session; the allocation sweep below has to close it
// before comparing state.
DRESULT flipBy(DTSession* s, int flags) {
  DRESULT r = duvo_beginFlip(s);
  if (r == QVB_OK) r = duvo_setFlip(s, flags);
  if (r == QVB_OK) r = duvo_endFlip(s);
  return r;
}

// Same sequence for a rotation, with the same open edit after a failed set or end. The code is not
// a count of quarter turns: 1 is 90 degrees clockwise, 2 is 180 and 0 is 270.
DRESULT rotateBy(DTSession* s, int code) {
  DRESULT r = duvo_beginRotate(s);
  if (r == QVB_OK) r = duvo_setRotate(s, code);
  if (r == QVB_OK) r = duvo_endRotate(s);
  return r;
}

TEST(Effects, MatchImageMagickOnTheOracleDecode) {
  QV_REQUIRE_PROGRAM("convert");
  EffectPicture pic(kW, kH);
  const auto decoded = qvtest::oracleDecode(pic.jpeg, qvtest::OracleSpace::kRgb, 1, false);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  struct Case {
    const char* name;
    std::function<DRESULT(DTSession*)> apply;
    std::vector<std::string> magick;
    int w, h;
  };
  // The crop takes x, y, width, height while ImageMagick wants WxH+X+Y, so (100, 50, 200, 100)
  // becomes 200x100+100+50. Flip flags combine as bits: 1 mirrors top to bottom, 2 left to right,
  // and 3 does both. Cases with a quarter turn expect the sides swapped.
  const Case cases[] = {
      {"crop", [](DTSession* s) { return duvo_doCrop(s, 100, 50, 200, 100); }, {"-crop", "200x100+100+50"}, 200, 100},
      {"flip 1", [](DTSession* s) { return flipBy(s, 1); }, {"-flip"}, kW, kH},
      {"flip 2", [](DTSession* s) { return flipBy(s, 2); }, {"-flop"}, kW, kH},
      {"flip 3", [](DTSession* s) { return flipBy(s, 3); }, {"-flip", "-flop"}, kW, kH},
      {"rotate 1", [](DTSession* s) { return rotateBy(s, 1); }, {"-rotate", "90"}, kH, kW},
      {"rotate 2", [](DTSession* s) { return rotateBy(s, 2); }, {"-rotate", "180"}, kW, kH},
      {"rotate 0", [](DTSession* s) { return rotateBy(s, 0); }, {"-rotate", "270"}, kH, kW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, because edits stack up on a session and a second case would
    // otherwise start from the first one's result.
    EffectSession on(&pic.buffer);
    ASSERT_EQ(c.apply(on.s), QVB_OK);
    int w = 0, h = 0;
    const Bytes got = qvtest::renderCurrent(on.s, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    const Bytes ref = qvtest::magick(decoded.pixels, kW, kH, c.magick);
    // Must stop here on a mismatch, since psnr reads ref.size() bytes from both buffers.
    ASSERT_EQ(got.size(), ref.size());
    // A threshold and not equality, as the reference comes from another decode of the JPEG. With a
    // peak of 255, 38 dB allows a mean squared error of about 10, or roughly 3 levels per sample;
    // a wrong direction or offset would land far below it.
    EXPECT_GE(qvtest::psnr(got.data(), ref.data(), ref.size()), 38.0);
  }
}

TEST(Effects, EllipticCropKeepsTheInsideAndClearsTheOutside) {
  EffectPicture pic(kW, kH);
  // Odd sides give the ellipse an exact centre pixel: column 100 of 0..200 and row 60 of 0..120.
  constexpr int x = 100, y = 60, w = 201, h = 121;
  EffectSession crop(&pic.buffer), ellipse(&pic.buffer);
  ASSERT_EQ(duvo_doCrop(crop.s, x, y, w, h), QVB_OK);
  ASSERT_EQ(duvo_doEllipticCrop(ellipse.s, x, y, w, h), QVB_OK);
  DTSize size{};
  ASSERT_EQ(duvo_getCurrentImageSize(ellipse.s, &size), QVB_OK);
  ASSERT_EQ(size.width, w);
  ASSERT_EQ(size.height, h);
  const auto plain = qvtest::renderRaw(crop.s, w, h);
  const auto cut = qvtest::renderRaw(ellipse.s, w, h);
  ASSERT_EQ(plain.result, QVB_OK);
  ASSERT_EQ(cut.result, QVB_OK);
  int inside = 0, outside = 0;
  // The division is done in integers before the conversion, so the radii are 100 and 60, which are
  // also the centre coordinates.
  const double rx = w / 2, ry = h / 2;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // Normalised squared distance from the centre: 0 in the middle, 1 on the ellipse, 2 at the
      // corners. Pixel (0, 60) gives dx = -1 and dy = 0, so d = 1.
      const double dx = (i - rx) / rx, dy = (j - ry) / ry, d = dx * dx + dy * dy;
      // Rows are stepped by the scanline of the render, which need not equal w * 4. The same
      // offset indexes both renders, so they must share one row stride.
      const std::size_t at = std::size_t(j) * cut.scanline + i * 4;
      const Bytes px(cut.bytes.begin() + at, cut.bytes.begin() + at + 4);
      // Pixels with d from 0.9 to 1.1 are not checked, which leaves the exact choice of edge
      // pixels open. Inside must equal the plain crop byte for byte; outside, all four bytes must
      // be zero.
      if (d < 0.9) {
        ++inside;
        EXPECT_EQ(px, Bytes(plain.bytes.begin() + at, plain.bytes.begin() + at + 4)) << i << "," << j;
      } else if (d > 1.1) {
        ++outside;
        EXPECT_EQ(px, Bytes(4, 0)) << i << "," << j;
      }
      // One wrong pixel usually means thousands of them, so the scan of 201 x 121 = 24321 pixels
      // ends at the first failure.
      if (::testing::Test::HasFailure()) return;
    }
  // Guards against a scan that classifies almost nothing and passes for that reason. About 0.9 *
  // pi * 100 * 60, or 17000 pixels, are expected inside.
  EXPECT_GT(inside, 10000);
  EXPECT_GT(outside, 2000);
  // Negative corners become 0.
  EffectSession neg(&pic.buffer), zero(&pic.buffer);
  // The corner moves to 0 but the size stays 64 x 48; it is not reduced by the 30 columns and 5
  // rows that lay outside. Otherwise the two renders would differ in length.
  ASSERT_EQ(duvo_doEllipticCrop(neg.s, -30, -5, 64, 48), QVB_OK);
  ASSERT_EQ(duvo_doEllipticCrop(zero.s, 0, 0, 64, 48), QVB_OK);
  EXPECT_EQ(qvtest::renderCurrent(neg.s), qvtest::renderCurrent(zero.s));
}

TEST(Effects, ArgumentBounds) {
  EffectPicture pic(64, 48);
  struct Case {
    const char* name;
    std::function<DRESULT(DTSession*)> call;
    DRESULT expected;
    std::uint32_t addedType;  // 0: nothing added
  };
  // Crop sides run from 8 to 16383 and elliptic ones start at 11. The limits concern the argument
  // alone: 16383 is accepted on a 64 x 48 picture. The flip and rotate rows run without a begin,
  // so they also fix the order of checks: a bad value gives QVB_E_BAD_ARG here, although a good
  // value in the same state gives QVB_E_WRONG_STATE.
  const Case cases[] = {
      {"crop 7 wide", [](DTSession* s) { return duvo_doCrop(s, 0, 0, 7, 20); }, QVB_E_BAD_ARG, 0},
      {"crop 7 high", [](DTSession* s) { return duvo_doCrop(s, 0, 0, 20, 7); }, QVB_E_BAD_ARG, 0},
      {"crop 16384", [](DTSession* s) { return duvo_doCrop(s, 0, 0, 16384, 20); }, QVB_E_BAD_ARG, 0},
      {"crop 8", [](DTSession* s) { return duvo_doCrop(s, 0, 0, 8, 8); }, QVB_OK, IPLFCROP_TYPE_ID},
      {"crop 16383", [](DTSession* s) { return duvo_doCrop(s, 0, 0, 16383, 16383); }, QVB_OK, IPLFCROP_TYPE_ID},
      {"ellipse 7", [](DTSession* s) { return duvo_doEllipticCrop(s, 0, 0, 7, 20); }, QVB_E_BAD_ARG, 0},
      {"ellipse 10", [](DTSession* s) { return duvo_doEllipticCrop(s, 0, 0, 10, 20); }, QVB_E_BAD_ARG, 0},
      {"ellipse 10 high", [](DTSession* s) { return duvo_doEllipticCrop(s, 0, 0, 20, 10); }, QVB_E_BAD_ARG, 0},
      {"ellipse 11", [](DTSession* s) { return duvo_doEllipticCrop(s, 0, 0, 11, 11); }, QVB_OK,
       IPLFCIRCULARCROP_TYPE_ID},
      {"flip 4", [](DTSession* s) { return duvo_setFlip(s, 4); }, QVB_E_BAD_ARG, 0},
      {"flip -1", [](DTSession* s) { return duvo_setFlip(s, -1); }, QVB_E_BAD_ARG, 0},
      {"rotate 4", [](DTSession* s) { return duvo_setRotate(s, 4); }, QVB_E_BAD_ARG, 0},
      {"rotate -1", [](DTSession* s) { return duvo_setRotate(s, -1); }, QVB_E_BAD_ARG, 0},
      {"can undo null flag", [](DTSession* s) { return duvo_canUndo(s, nullptr); }, QVB_E_BAD_ARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectSession on(&pic.buffer);
    const auto before = qvtest::mainStreamTypes(on.s);
    EXPECT_EQ(c.call(on.s), c.expected);
    auto expected = before;
    // The stream ends with a bridge, and a new effect goes just before it: {bridge, bridge}
    // becomes {bridge, crop, bridge}. A refused call must leave the list unchanged.
    if (c.addedType) expected.insert(expected.end() - 1, c.addedType);
    EXPECT_EQ(qvtest::mainStreamTypes(on.s), expected);
    EXPECT_EQ(on.s->effectCounter, c.addedType ? 1u : 0u);
  }
  // Null sessions.
  int32_t flag = 0;
  // The flag pointer given to duvo_canUndo is valid, so the refusal can only come from the null
  // session.
  for (DRESULT r : {duvo_doCrop(nullptr, 0, 0, 8, 8), duvo_doEllipticCrop(nullptr, 0, 0, 11, 11),
                    duvo_beginFlip(nullptr), duvo_setFlip(nullptr, 1), duvo_endFlip(nullptr),
                    duvo_beginRotate(nullptr), duvo_setRotate(nullptr, 1), duvo_endRotate(nullptr),
                    duvo_canUndo(nullptr, &flag), duvo_undo(nullptr), duvo_undoAll(nullptr)})
    EXPECT_EQ(r, QVB_E_BAD_ARG);
}

TEST(Effects, CropBeyondThePictureRendersBackground) {
  EffectPicture pic(kW, kH);
  EffectSession on(&pic.buffer), plain(&pic.buffer);
  ASSERT_EQ(duvo_setBackgroundColor(on.s, 0xFF123456u), QVB_OK);
  // The rectangle starts at (600, 450), so only 40 x 30 of its 100 x 80 pixels lie on the picture.
  // The result keeps the full requested size and is not clipped.
  ASSERT_EQ(duvo_doCrop(on.s, kW - 40, kH - 30, 100, 80), QVB_OK);
  int w = 0, h = 0;
  const Bytes got = qvtest::renderCurrent(on.s, &w, &h);
  ASSERT_EQ(w, 100);
  ASSERT_EQ(h, 80);
  // The part inside the picture is the picture's corner.
  ASSERT_EQ(duvo_doCrop(plain.s, kW - 40, kH - 30, 40, 30), QVB_OK);
  const Bytes corner = qvtest::renderCurrent(plain.s);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // renderCurrent gives three bytes per pixel with no row padding, so the background
      // 0xFF123456 appears as 12 34 56 without its top byte.
      const std::uint8_t* p = &got[(std::size_t(j) * w + i) * 3];
      if (i < 40 && j < 30) {
        const std::uint8_t* q = &corner[(std::size_t(j) * 40 + i) * 3];
        ASSERT_EQ(Bytes(p, p + 3), Bytes(q, q + 3)) << i << "," << j;
      } else {
        ASSERT_EQ(Bytes(p, p + 3), (Bytes{0x12, 0x34, 0x56})) << i << "," << j;
      }
    }
  // Entirely outside, with a negative corner too, and at the ends of the
  // coordinate range (a rectangle read from a file).
  struct Far {
    std::int32_t x, y;
  };
  // Far corners where x + width or y + height no longer fits in 32 bits: 0x7FFFFFF0 + 16 is
  // exactly 2^31. The lowest value is written as -0x7FFFFFFF - 1 because its magnitude does not
  // fit in an int.
  for (Far f : {Far{-5000, 9000}, Far{0x7FFFFFFF, 0}, Far{0, 0x7FFFFFF0}, Far{-0x7FFFFFFF - 1, -0x7FFFFFFF - 1}}) {
    SCOPED_TRACE(std::to_string(f.x) + "," + std::to_string(f.y));
    EffectSession far(&pic.buffer);
    ASSERT_EQ(duvo_setBackgroundColor(far.s, 0xFF123456u), QVB_OK);
    ASSERT_EQ(duvo_doCrop(far.s, f.x, f.y, 16, 16), QVB_OK);
    // Applied on top of the crop, so it works on a 16 x 16 result that is already all background.
    ASSERT_EQ(duvo_doEllipticCrop(far.s, f.x, f.y, 16, 16), QVB_OK);
    const Bytes all = qvtest::renderCurrent(far.s);
    ASSERT_EQ(all.size(), 16u * 16 * 3);
    // Either black or the background colour is accepted at any position; the loop proves that no
    // picture pixel gets in, not the shape of the ellipse.
    for (std::size_t i = 0; i < all.size(); i += 3) {
      const Bytes px(&all[i], &all[i] + 3);
      // The ellipse's corners are cleared, its inside is background.
      if (px != Bytes(3, 0)) ASSERT_EQ(px, (Bytes{0x12, 0x34, 0x56})) << i / 3;
    }
  }
}

TEST(Effects, UndoTakesBackWholeSteps) {
  EffectPicture pic(kW, kH);
  EffectSession on(&pic.buffer), once(&pic.buffer);
  const Bytes original = qvtest::renderCurrent(on.s);
  ASSERT_FALSE(original.empty());
  // Starts at a value the call never reports here, so a call that succeeds without writing the
  // flag is caught.
  int32_t flag = -1;
  ASSERT_EQ(duvo_canUndo(on.s, &flag), QVB_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(duvo_undoAll(on.s), QVB_OK) << "no history";
  EXPECT_EQ(duvo_undo(on.s), QVB_OK) << "nothing to undo";

  ASSERT_EQ(duvo_doCrop(on.s, 100, 50, 400, 300), QVB_OK);
  // This session gets only the first crop, and so shows what the other one must return to after a
  // single undo.
  ASSERT_EQ(duvo_doCrop(once.s, 100, 50, 400, 300), QVB_OK);
  ASSERT_EQ(duvo_doCrop(on.s, 10, 20, 100, 80), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s),
            (std::vector<std::uint32_t>{IPLFBRIDGE_TYPE_ID, IPLFCROP_TYPE_ID, IPLFCROP_TYPE_ID, IPLFBRIDGE_TYPE_ID}));
  ASSERT_EQ(duvo_canUndo(on.s, &flag), QVB_OK);
  EXPECT_EQ(flag, 1);
  // Each applied effect also pushes an entry on this stack. Undo has to pop it together with the
  // filter, or the two histories drift apart.
  const std::size_t entries = util_stackSize(on.s->analysisCallbacks);
  EXPECT_EQ(entries, 2u);

  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  DTSize size{};
  ASSERT_EQ(duvo_getCurrentImageSize(on.s, &size), QVB_OK);
  // The size of the first crop, not the 100 x 80 of the one undone.
  EXPECT_EQ(size.width, 400);
  EXPECT_EQ(size.height, 300);
  EXPECT_EQ(util_stackSize(on.s->analysisCallbacks), 1);
  EXPECT_EQ(qvtest::renderCurrent(on.s), qvtest::renderCurrent(once.s)) << "the first crop stays";

  // A flip on top, then everything back.
  ASSERT_EQ(flipBy(on.s, 3), QVB_OK);
  ASSERT_EQ(duvo_undoAll(on.s), QVB_OK);
  ASSERT_EQ(duvo_canUndo(on.s, &flag), QVB_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s), (std::vector<std::uint32_t>{IPLFBRIDGE_TYPE_ID, IPLFBRIDGE_TYPE_ID}));
  EXPECT_EQ(util_stackSize(on.s->analysisCallbacks), 0);
  EXPECT_EQ(qvtest::renderCurrent(on.s), original);
}

TEST(Effects, InteractiveStateTable) {
  EffectPicture pic(64, 48);
  EffectSession on(&pic.buffer);
  struct Step {
    const char* name;
    std::function<DRESULT(DTSession*)> call;
    DRESULT expected;
    int canUndo;  // after the call
  };
  // One session runs through all the rows, so each row depends on the state left by those before
  // it and the order matters. While an edit is open, canUndo reports 0 even with history present:
  // after "rotate begins now" the finished flip is still in the stream, yet undo is unavailable
  // until the rotation ends.
  const Step steps[] = {
      {"end without begin", duvo_endFlip, QVB_E_WRONG_STATE, 0},
      {"set without begin", [](DTSession* s) { return duvo_setFlip(s, 1); }, QVB_E_WRONG_STATE, 0},
      {"begin", duvo_beginFlip, QVB_OK, 0},
      {"begin twice", duvo_beginFlip, QVB_E_WRONG_STATE, 0},
      {"begin the other kind", duvo_beginRotate, QVB_E_WRONG_STATE, 0},
      {"set of the other kind", [](DTSession* s) { return duvo_setRotate(s, 1); }, QVB_E_WRONG_STATE, 0},
      {"end of the other kind", duvo_endRotate, QVB_E_WRONG_STATE, 0},
      {"undo while editing", duvo_undo, QVB_E_WRONG_STATE, 0},
      {"undo all while editing", duvo_undoAll, QVB_E_WRONG_STATE, 0},
      {"set", [](DTSession* s) { return duvo_setFlip(s, 3); }, QVB_OK, 0},
      {"render while editing",
       [](DTSession* s) { return qvtest::renderCurrent(s).empty() ? QVB_E_NOT_READY : QVB_OK; }, QVB_OK, 0},
      {"set again", [](DTSession* s) { return duvo_setFlip(s, 2); }, QVB_OK, 0},
      {"end", duvo_endFlip, QVB_OK, 1},
      {"set after end", [](DTSession* s) { return duvo_setFlip(s, 1); }, QVB_E_WRONG_STATE, 1},
      {"end after end", duvo_endFlip, QVB_E_WRONG_STATE, 1},
      {"rotate begins now", duvo_beginRotate, QVB_OK, 0},
      {"rotate set", [](DTSession* s) { return duvo_setRotate(s, 1); }, QVB_OK, 0},
      {"rotate end", duvo_endRotate, QVB_OK, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(st.call(on.s), st.expected);
    int32_t flag = -1;
    ASSERT_EQ(duvo_canUndo(on.s, &flag), QVB_OK);
    EXPECT_EQ(flag, st.canUndo);
  }
  // The set calls leave no undo records: one undo removes each ended edit.
  EXPECT_EQ(qvtest::mainStreamTypes(on.s), (std::vector<std::uint32_t>{IPLFBRIDGE_TYPE_ID, IPLFFLIP_TYPE_ID,
                                                                        IPLFROTATE90_TYPE_ID, IPLFBRIDGE_TYPE_ID}));
  // Undo goes from the newest edit back: the rotation leaves first and the flip stays.
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s),
            (std::vector<std::uint32_t>{IPLFBRIDGE_TYPE_ID, IPLFFLIP_TYPE_ID, IPLFBRIDGE_TYPE_ID}));
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s), (std::vector<std::uint32_t>{IPLFBRIDGE_TYPE_ID, IPLFBRIDGE_TYPE_ID}));
}

TEST(Effects, ARotationBegunShowsNoTurnUntilSet) {
  EffectPicture pic(64, 48);
  EffectSession on(&pic.buffer), plain(&pic.buffer);
  // Flags 0 mirror nothing, so this edit yields the unchanged picture as the reference.
  ASSERT_EQ(flipBy(plain.s, 0), QVB_OK);  // through the pipeline too
  ASSERT_EQ(duvo_beginRotate(on.s), QVB_OK);
  EXPECT_EQ(qvtest::renderCurrent(on.s), qvtest::renderCurrent(plain.s));
  // Code 0 is a real turn of 270 degrees, so the state after begin cannot be the same as code 0.
  // The width becoming 48, the old height, shows that the turn took effect.
  ASSERT_EQ(duvo_setRotate(on.s, 0), QVB_OK);
  DTSize size{};
  ASSERT_EQ(duvo_getCurrentImageSize(on.s, &size), QVB_OK);
  EXPECT_EQ(size.width, 48);
  // A session destroyed in the middle of an edit frees its block (LeakCheck
  // of the sweep tests; ASan here).
}

TEST(Effects, EachSetShowsOnTheScreen) {
  // A live edit re-renders its screen after every set, as a fresh session
  // with the finished edit shows it; undo shows the picture again.
  EffectPicture pic(kW, kH);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
  // that returns one. The caller owns the screen and destroys it before its session goes away.
  auto screenOf = [](DTSession* s) {
    DTScreen* sc = nullptr;
    EXPECT_EQ(duvo_createScreen(s, 320, 240, 0x4, nullptr, &sc), QVB_OK);
    return sc;
  };
  auto shown = [](DTScreen* sc) {
    EXPECT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    // Returns a copy, since the first picture is compared again after the same screen has been
    // rendered several more times.
    return Bytes(sc->image.buffer->data, sc->image.buffer->data + sc->image.buffer->size);
  };
  EffectSession on(&pic.buffer);
  DTScreen* sc = screenOf(on.s);
  const Bytes plain = shown(sc);
  ASSERT_EQ(duvo_beginRotate(on.s), QVB_OK);
  EXPECT_EQ(shown(sc), plain);
  // A set replaces the previous turn and does not add to it: 2 after 1 must show 180 degrees, not
  // 270. The order switches between upright and sideways shapes, and the repeated 2 shows that
  // nothing remains from the codes in between.
  for (int code : {1, 2, 0, 2}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(duvo_setRotate(on.s, code), QVB_OK);
    EffectSession ref(&pic.buffer);
    ASSERT_EQ(rotateBy(ref.s, code), QVB_OK);
    DTScreen* rsc = screenOf(ref.s);
    EXPECT_EQ(shown(sc), shown(rsc));
    duvo_destroyScreen(rsc);
  }
  ASSERT_EQ(duvo_endRotate(on.s), QVB_OK);
  ASSERT_EQ(duvo_undo(on.s), QVB_OK);
  EXPECT_EQ(shown(sc), plain);
  duvo_destroyScreen(sc);
}

TEST(Effects, EditsAndUndoWaitWhileTheSessionRenders) {
  EffectPicture pic(kW, kH);
  EffectSession on(&pic.buffer);
  ASSERT_EQ(duvo_doCrop(on.s, 0, 0, 300, 200), QVB_OK);
  // The open flip makes the later set and end calls valid in themselves, so their refusal must
  // come from the running render.
  ASSERT_EQ(duvo_beginFlip(on.s), QVB_OK);
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 300, 200, 0, 0x4, &image), QVB_OK);
  DTIterator* it = nullptr;
  // Only starts the render. The session counts as busy until the iterator has been run to its end,
  // which gives the calls below their window.
  ASSERT_EQ(duvo_renderAsRawToBuffer(on.s, image, 1, &it), QVB_OK);
  const auto before = qvtest::mainStreamTypes(on.s);
  // Four bytes, without the terminator. The cast is needed because the buffer type holds a
  // non-const pointer.
  const DTBuffer xmp{4, const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("abcd"))};
  for (DRESULT r : {duvo_doCrop(on.s, 0, 0, 100, 100), duvo_doEllipticCrop(on.s, 0, 0, 50, 50),
                    duvo_setFlip(on.s, 1), duvo_endFlip(on.s), duvo_beginRotate(on.s), duvo_undo(on.s),
                    duvo_undoAll(on.s), xmif_setXMPData(on.s, &xmp), xmif_setAUXData(on.s, nullptr)})
    EXPECT_EQ(r, QVB_E_WRONG_STATE);
  EXPECT_EQ(qvtest::mainStreamTypes(on.s), before);
  DRESULT r = QVB_OK;
  // Runs until a result other than QVB_OK, which may be the normal QVB_DONE or an error; the check
  // after the loop tells them apart.
  while ((r = duvo_doNextIteration(it)) == QVB_OK) {
  }
  EXPECT_EQ(r, QVB_DONE);
  // The iterator renders into the image, so it is destroyed first.
  duvo_destroyIterator(it);
  util_destroyImage(image);
  // The render let undo stay blocked for the edit.
  EXPECT_EQ(duvo_undo(on.s), QVB_E_WRONG_STATE);
  // Succeeds only if the flip is still open, which confirms that the refused duvo_endFlip during
  // the render changed nothing.
  ASSERT_EQ(duvo_endFlip(on.s), QVB_OK);
  ASSERT_EQ(duvo_undoAll(on.s), QVB_OK);
  EXPECT_TRUE(baseapi_userStreamIsUnmodified(on.s));
}

// ---- Allocation failures ----------------------------------------------------

struct SweptSession {
  EffectPicture* pic;
  std::unique_ptr<EffectSession> on;
  qvtest::SessionState state;
  Bytes render;
  // The picture is borrowed and must outlive this object. Each crop lies within the result before
  // it: 60 x 40 in 64 x 48, then 56 x 36 in 60 x 40. The state and render are recorded after both,
  // as the point a failed call must come back to.
  explicit SweptSession(EffectPicture* p) : pic(p), on(std::make_unique<EffectSession>(&p->buffer)) {
    // History the revert must not touch; two entries fill the analysis
    // stack's first room, so that the next push allocates.
    EXPECT_EQ(duvo_doCrop(on->s, 2, 2, 60, 40), QVB_OK);
    EXPECT_EQ(duvo_doCrop(on->s, 1, 1, 56, 36), QVB_OK);
    state = qvtest::stateOf(on->s);
    render = qvtest::renderCurrent(on->s);
  }
};

TEST(Effects, AllocationFailureLeavesTheSessionAsItWas) {
  EffectPicture pic(64, 48);
  struct Case {
    const char* name;
    std::function<DRESULT(DTSession*)> apply;
  };
  const Case cases[] = {
      {"crop", [](DTSession* s) { return duvo_doCrop(s, 4, 4, 30, 20); }},
      {"elliptic crop", [](DTSession* s) { return duvo_doEllipticCrop(s, 4, 4, 30, 20); }},
      {"begin flip", duvo_beginFlip},
      {"begin rotate", duvo_beginRotate},
      {"flip", [](DTSession* s) { return flipBy(s, 3); }},
      {"rotate", [](DTSession* s) { return rotateBy(s, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first callable builds a fresh session, the second makes the call in which an allocation
    // fails, and the third checks the session afterwards, when allocations work again.
    const std::uint32_t allocations = qvtest::allocFailRetrySweep(
        [&] { return std::make_unique<SweptSession>(&pic); },
        [&](SweptSession& t) { return c.apply(t.on->s); },
        [&](SweptSession& t) {
          DTSession* s = t.on->s;
          // A failed set or end leaves its begun edit: end it first.
          if (xmif_getCurrentEffect(s) && t.state.effectRegistered == false) {
            EXPECT_EQ(s->effect.params != nullptr, true);
            // The end call must match the kind of edit that is open, since ending the other kind
            // returns QVB_E_WRONG_STATE.
            const uint32_t type = s->effect.typeId;
            EXPECT_EQ(type == IPLFFLIP_TYPE_ID ? duvo_endFlip(s) : duvo_endRotate(s), QVB_OK);
            // Ending turned the leftover edit into one step of history, so one undo brings back
            // the two crops alone.
            EXPECT_EQ(duvo_undo(s), QVB_OK);
          }
          EXPECT_TRUE(qvtest::stateOf(s) == t.state);
          EXPECT_EQ(qvtest::renderCurrent(s), t.render);
          EXPECT_EQ(c.apply(s), QVB_OK) << "works once memory is back";
        });
    // A sweep that met no allocation would have tested no failure and still passed.
    EXPECT_GT(allocations, 0u);
  }
}

}  // namespace
