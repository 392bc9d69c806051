// Screens: fitting and turning against libjpeg-turbo plus ImageMagick, the
// "changed" contract of screen renders, the busy rule, teardown orders, the
// pan cache against a full render, coordinate round trips, hostile values,
// padded screens, and the image information and raw-size tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvf/base/qvberror.h"
#include "tests/ipp/qvb/api/session_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/gif_oracle.h"
#include "tests/support/jpeg_oracle.h"
#include "tests/support/paths.h"
#include "tests/support/program_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds an encoded JPEG and the DTBuffer that describes it. jpeg is declared first because buffer
// is filled from its size and address. buffer.data points into jpeg's own storage, so a Picture
// must outlive the sessions opened on it, and a copy's buffer would still point at the source's
// bytes.
struct Picture {
  Bytes jpeg;
  DTBuffer buffer{};
  explicit Picture(int w, int h) : jpeg(qvtest::oracleEncode(qvtest::rampPattern(w, h, 0.02, 0.03), w, h, 3, 92)) {
    buffer = DTBuffer{uint32_t(jpeg.size()), jpeg.data()};
  }
};

// Opens a session for the length of a scope. The constructor uses EXPECT because gtest's ASSERT
// macros return from the function, which a constructor does not allow; s is null until the open
// call sets it. The destructor ends the session, so tests destroy their screens before the scope
// closes, and a copy would destroy the same session twice.
struct SessionOn {
  DTSession* s = nullptr;
  explicit SessionOn(DTBuffer* b) { EXPECT_EQ(duvo_newSessionWithBuffer(b, DTIMAGEFORMAT_JPEG, &s), QVB_OK); }
  ~SessionOn() { duvo_destroySession(s); }
};

// Returns false when the tool is absent, which callers turn into a skip. Where ciCannotSkip()
// holds, a failure is recorded first, so the skip cannot hide a missing tool there.
bool needTool(const char* name) {
  if (qvtest::programAvailable(name)) return true;
  if (qvtest::ciCannotSkip()) ADD_FAILURE() << name << " missing";
  return false;
}

// Binary PPM: a text header, then the raw RGB bytes. For 640 x 480 the header is "P6\n640
// 480\n255\n", 15 bytes, followed by 921600 bytes of pixels.
Bytes ppm(const Bytes& rgb, int w, int h) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

// ImageMagick: resize (Triangle) to w x h exactly, after turning by `degrees`.
Bytes magickReference(const Bytes& rgb, int sw, int sh, int degrees, int w, int h, const std::string& extra = "") {
  // ImageMagick applies its operators from left to right, so the turn comes before the crop and
  // the crop before the resize. Both the crop rectangle and w x h are therefore in the axes of the
  // turned picture.
  std::vector<std::string> argv = {"convert", "ppm:-", "-rotate", std::to_string(degrees), "-filter", "Triangle"};
  if (!extra.empty()) {
    argv.push_back("-crop");
    argv.push_back(extra);
    // A crop keeps its offset on a virtual canvas; +repage drops it, so the resize starts from a
    // plain image of the cropped size.
    argv.push_back("+repage");
  }
  // The "!" makes the size exact even where rounding has bent the aspect ratio. Without it the
  // output could hold fewer than w * h * 3 bytes and the pixel comparison would go out of step.
  argv.insert(argv.end(), {"-resize", std::to_string(w) + "x" + std::to_string(h) + "!", "-depth", "8", "rgb:-"});
  const auto r = qvtest::runProgram(argv, ppm(rgb, sw, sh));
  return r.exitCode == 0 ? r.out : Bytes{};
}

// RGB of a rectangle of a screen buffer.
Bytes screenRgb(const DTScreen* sc, int x0, int y0, int w, int h) {
  // Collects RGB triples row by row, whatever the screen's mode. Nothing is clipped, so the
  // rectangle must lie inside the screen; a mode without a case below adds no bytes at all.
  Bytes out;
  const uint8_t* base = sc->image.buffer->data;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      // Planar modes: planes back to back, the luma rows `width` apart.
      const size_t stride = sc->image.mode == 0x111F ? size_t(sc->image.width) : sc->image.scanline;
      const uint8_t* p = base + size_t(y) * stride;
      switch (sc->image.mode) {
        // Four bytes a pixel with the colours in bytes 1 to 3; byte 0 is skipped. Mode 0x1004
        // below has the colours in bytes 0 to 2 instead.
        case 0x4: p += x * 4; out.insert(out.end(), {p[1], p[2], p[3]}); break;
        case 0x1004: p += x * 4; out.insert(out.end(), {p[0], p[1], p[2]}); break;
        case 0x20:
        case 0x21: {
          // The 16-bit pixel is stored low byte first, with 5 bits of red, 6 of green and 5 of
          // blue from the top. Each part is scaled back to 0..255, so red 31 gives 255 and green
          // 32 gives 32 * 255 / 63 = 129.
          const uint16_t v = uint16_t(p[x * 2] | (p[x * 2 + 1] << 8));
          const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
          out.insert(out.end(), {uint8_t(r * 255 / 31), uint8_t(g * 255 / 63), uint8_t(b * 255 / 31)});
          break;
        }
        // Reads just the first plane, the luma, and repeats it three times so that the result has
        // the same length as an RGB one.
        case 0x111F: out.insert(out.end(), {p[x], p[x], p[x]}); break;
      }
    }
  return out;
}

// Renders through the iterator and counts the calls. The count includes the last call, the one
// that answers QVB_DONE, so a render with nothing to do counts 1. If the render cannot be started,
// *steps is left as it was.
DRESULT renderStepped(DTScreen* sc, uint32_t* steps) {
  DTIterator* it = nullptr;
  DRESULT r = duvo_renderScreen(sc, &it);
  if (r != QVB_OK) return r;
  uint32_t n = 0;
  do {
    r = duvo_doNextIteration(it);
    ++n;
  } while (r == QVB_OK);
  // Reached on success and on failure alike, so an iterator that stopped with an error is released
  // too.
  duvo_destroyIterator(it);
  if (steps) *steps = n;
  // QVB_DONE is the normal end of the loop and becomes QVB_OK; other codes are the render's own
  // failure and pass through.
  return r == QVB_DONE ? QVB_OK : r;
}

// PSNR of `got` against `ref` (both RGB, the same size).
double rgbPsnr(const Bytes& got, const Bytes& ref) {
  // Sums the squared error over all channel bytes. Equal inputs return 99 instead of dividing by
  // zero; an error of 1 in each byte gives 10 * log10(65025), about 48.1 dB. ref is indexed by
  // got's length, so callers must compare the sizes first.
  double se = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = double(got[i]) - ref[i];
    se += e * e;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / double(got.size())));
}

constexpr int kPicW = 640, kPicH = 480;

// Fitted picture rectangle of a kPicW x kPicH picture on a 320 x 480 screen.
DTRect fitted(int code) {
  // Codes 0 and 1 are the quarter turns, which swap the picture's sides. Code 3: min(320/640,
  // 480/480) = 0.5 gives 320 x 240 at (0, 120). Code 1: min(320/480, 480/640) = 0.667 gives 320 x
  // 426 at (0, 27), the fraction of 426.67 being cut off.
  const bool swap = code == 0 || code == 1;
  const double iw = swap ? kPicH : kPicW, ih = swap ? kPicW : kPicH;
  const double f = std::min(320 / iw, 480 / ih);
  const int w = int(iw * f), h = int(ih * f);
  return DTRect{(320 - w) / 2, (480 - h) / 2, w, h};
}

// Clockwise degrees, as -rotate takes them: code 1 is 90, 2 is 180, 0 is 270, and 3 is the upright
// picture.
int degreesOf(int code) { return code == 1 ? 90 : code == 2 ? 180 : code == 0 ? 270 : 0; }

TEST(Screen, FitsAndTurnsLikeImageMagickInEveryMode) {
  if (!needTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
  Picture pic(kPicW, kPicH);
  const auto decoded = qvtest::oracleDecode(pic.jpeg);
  ASSERT_TRUE(decoded.error.empty());
  // floor is the lowest PSNR in dB that the mode may reach. The dithered mode 0x21 gets 26 rather
  // than 30, because dithering adds noise that the smooth reference does not have.
  struct Case {
    int mode;
    double floor;
  };
  for (Case c : {Case{0x4, 30}, Case{0x1004, 30}, Case{0x20, 30}, Case{0x21, 26}, Case{0x111F, 30}}) {
    for (int code : {3, 1, 2, 0}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " code " + std::to_string(code));
      SessionOn on(&pic.buffer);
      ASSERT_EQ(duvo_setBackgroundColor(on.s, 0xFF102030u), QVB_OK);
      DTScreen* sc = nullptr;
      ASSERT_EQ(duvo_createScreen(on.s, 320, 480, c.mode, nullptr, &sc), QVB_OK);
      // Mode 0x21 is reached in two ways: creating a screen with it directly must succeed, then
      // the rendered screen is a 0x20 one with dithering switched on.
      if (c.mode == 0x21) {
        duvo_destroyScreen(sc);
        ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x20, nullptr, &sc), QVB_OK);
        ASSERT_EQ(duvo_applyScreenDithering(sc, 1), QVB_OK);
      }
      ASSERT_EQ(duvo_setScreenRotation(sc, code), QVB_OK);
      ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
      // The comparison covers the picture's rectangle alone, since the reference has no margins;
      // the background is checked separately further down.
      const DTRect f = fitted(code);
      const Bytes ref = magickReference(decoded.pixels, kPicW, kPicH, degreesOf(code), f.width, f.height);
      ASSERT_FALSE(ref.empty());
      const Bytes got = screenRgb(sc, f.x, f.y, f.width, f.height);
      // This mode has no RGB to compare, so the reference is reduced to luma instead. The branch
      // leaves with continue, skipping the margin check, and so has to destroy the screen itself.
      if (c.mode == 0x111F) {
        // The luma plane against the reference's BT.601 luma.
        Bytes luma(ref.size());
        // Writes each luma value three times, matching the layout screenRgb returns. Pure red
        // (255, 0, 0) gives 76.2, stored as 76.
        for (size_t i = 0; i < ref.size(); i += 3)
          luma[i] = luma[i + 1] = luma[i + 2] =
              uint8_t(std::lround(0.299 * ref[i] + 0.587 * ref[i + 1] + 0.114 * ref[i + 2]));
        EXPECT_GE(qvtest::psnr(got.data(), luma.data(), luma.size()), c.floor);
        duvo_destroyScreen(sc);
        continue;
      }
      EXPECT_GE(qvtest::psnr(got.data(), ref.data(), ref.size()), c.floor);
      // The margins hold the background colour.
      const Bytes corner = screenRgb(sc, 0, 0, 1, 1);
      // Pixel (0, 0) is background only when the fit leaves a margin. With these sizes it does
      // under all four codes: 120 rows above the upright picture and 27 above the turned one.
      if (f.y > 0 || f.x > 0) {
        // The 16-bit modes cannot hold the colour exactly: a step of a 5-bit channel is 255 / 31,
        // about 8. Blue 0x30 (48) cut to 6 of 31 reads back as 49, for example. The 32-bit modes
        // must match exactly.
        const int tol = c.mode >= 0x20 && c.mode <= 0x21 ? 8 : 0;
        EXPECT_NEAR(corner[0], 0x10, tol);
        EXPECT_NEAR(corner[1], 0x20, tol);
        EXPECT_NEAR(corner[2], 0x30, tol);
      }
      duvo_destroyScreen(sc);
    }
  }
}

TEST(Screen, PlacementTable) {
  // A small picture is shown at zoom x its size, centred; a large one fitted.
  Picture small(100, 100), large(2000, 1000);
  struct Case {
    Picture* pic;
    float zoom;
    bool sharpen;
    DTRect placement;
  };
  // 100 x 100 at zoom 1 is centred at ((320 - 100) / 2, (480 - 100) / 2) = (110, 190). At zoom 4
  // it is 400 x 400, cut to the screen's 320 columns, with y = (480 - 400) / 2 = 40. 2000 x 1000
  // is fitted at 0.16 to 320 x 160, and sharpening must not move it.
  const Case cases[] = {
      {&small, 1.0f, false, {110, 190, 100, 100}},
      {&small, 4.0f, false, {0, 40, 320, 400}},
      {&large, 1.0f, true, {0, 160, 320, 160}},
  };
  for (const Case& c : cases) {
    SessionOn on(&c.pic->buffer);
    DTScreen* sc = nullptr;
    ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
    // Rows with zoom 1 make no call, so they also check the zoom a new screen starts with.
    if (c.zoom != 1.0f) ASSERT_EQ(duvo_setZoom(sc, c.zoom), QVB_OK);
    if (c.sharpen) ASSERT_EQ(duvo_setScreenSharpness(sc, 1), QVB_OK);
    ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    const DTRect p{sc->sinkParams.x, sc->sinkParams.y, sc->sinkParams.width, sc->sinkParams.height};
    EXPECT_EQ(p.x, c.placement.x);
    EXPECT_EQ(p.y, c.placement.y);
    EXPECT_EQ(p.width, c.placement.width);
    EXPECT_EQ(p.height, c.placement.height);
    duvo_destroyScreen(sc);
  }
  // screenApplyZoom itself: 400 x 400 at (-40, 40), zoom percent 125.
  SessionOn on(&small.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  // Called directly, screenApplyZoom leaves the uncut rectangle in sinkParams: x = (320 - 400) / 2
  // = -40 and width 400. The rendered zoom 4 case above ended with 0 and 320 for the same picture.
  ASSERT_EQ(qv::api::screenApplyZoom(sc, 4.0f), QVB_OK);
  EXPECT_EQ(sc->sinkParams.x, -40);
  EXPECT_EQ(sc->sinkParams.y, 40);
  EXPECT_EQ(sc->sinkParams.width, 400);
  EXPECT_EQ(sc->adjustParams.zoom, 125);
  duvo_destroyScreen(sc);
}

TEST(Screen, UnchangedRendersNothingAndEveryChangeRerenders) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  uint32_t steps = 0;
  ASSERT_EQ(renderStepped(sc, &steps), QVB_OK);
  // A real render takes several steps. Repeating it with nothing changed takes one, the call that
  // answers QVB_DONE straight away; the loop below uses the same difference to tell work from no
  // work.
  EXPECT_GT(steps, 1u);
  EXPECT_EQ(renderStepped(sc, &steps), QVB_OK);
  EXPECT_EQ(steps, 1u);
  EXPECT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);

  using Change = DRESULT (*)(DTScreen*);
  // The order matters: each entry must differ from the state the earlier ones left, or it would
  // not be a change. Sharpness goes to 3 and back to 0, rotation to 1 and back to 3. The pan runs
  // at zoom 2, where the picture is 640 wide on a 320 wide screen.
  const Change changes[] = {
      [](DTScreen* s) { return duvo_setScreenSharpness(s, 3); },
      [](DTScreen* s) { return duvo_setScreenSharpness(s, 0); },
      [](DTScreen* s) { return duvo_setScreenRgbAdjust(s, 0.2f, 0, 0); },
      [](DTScreen* s) { return duvo_setScreenRgbAdjust(s, 0, 0, 0); },
      [](DTScreen* s) { return duvo_setScreenRotation(s, 1); },
      [](DTScreen* s) { return duvo_setScreenRotation(s, 3); },
      [](DTScreen* s) { return duvo_setZoom(s, 2.0f); },
      [](DTScreen* s) { return duvo_setPan(s, 0.5f, -0.5f); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(changes[i](sc), QVB_OK);
    ASSERT_EQ(renderStepped(sc, &steps), QVB_OK);
    EXPECT_GT(steps, 1u);
    ASSERT_EQ(renderStepped(sc, &steps), QVB_OK);
    EXPECT_EQ(steps, 1u);
  }
  // An out-of-range sharpness is refused. The last accepted value was 0, and the sharpen object is
  // still expected to report itself enabled.
  EXPECT_EQ(duvo_setScreenSharpness(sc, 5), QVB_E_BAD_ARG);
  EXPECT_TRUE(mha_isEnabled(sc->sharpen));
  duvo_destroyScreen(sc);
}

TEST(Screen, AFailedRenderReportsItsErrorAndStaysChanged) {
  Picture pic(kPicW, kPicH);
  // A render that fails (here: the k-th allocation inside it, the index
  // preparation and the iterator's own set-up included) returns the
  // failure and keeps the session changed; the next render does the work
  // and gives the pixels of a render that never failed.
  struct ScreenOn {
    // Declared before sc so that it is destroyed after it: the destructor's body removes the
    // screen first, then this member ends the session.
    SessionOn on;
    DTScreen* sc = nullptr;
    explicit ScreenOn(DTBuffer* b) : on(b) { EXPECT_EQ(duvo_createScreen(on.s, 160, 120, 0x4, nullptr, &sc), QVB_OK); }
    ~ScreenOn() { duvo_destroyScreen(sc); }
  };
  Bytes reference;
  {
    ScreenOn ref(&pic.buffer);
    ASSERT_EQ(duvo_renderScreen(ref.sc, nullptr), QVB_OK);
    reference = screenRgb(ref.sc, 0, 0, 160, 120);
  }
  qvtest::allocFailRetrySweep([&] { return std::make_unique<ScreenOn>(&pic.buffer); },
                              [](ScreenOn& o) { return duvo_renderScreen(o.sc, nullptr); },
                              [&](ScreenOn& o) {
                                // After the failed render the session must still count as changed.
                                // Were the mark cleared, the retry would find nothing to do and
                                // the buffer would not match the reference.
                                EXPECT_TRUE(qv::api::_sessionDirty(o.on.s));
                                ASSERT_EQ(renderStepped(o.sc, nullptr), QVB_OK);
                                EXPECT_EQ(screenRgb(o.sc, 0, 0, 160, 120), reference);
                              });

  // Damaged entropy data: the source renders what it can and reports 18.
  Bytes bad = pic.jpeg;
  // Starts after the two-byte start-of-image marker and stops at FF DA, the start-of-scan marker.
  size_t sos = 2;
  while (sos + 1 < bad.size() && !(bad[sos] == 0xFF && bad[sos + 1] == 0xDA)) ++sos;
  // The two bytes after the marker are the scan header's length, high byte first, and that length
  // includes themselves. A header for three components has length 12, so the entropy data starts
  // at sos + 14.
  const size_t data = sos + 2 + (size_t(bad[sos + 2]) << 8 | bad[sos + 3]);
  // The first 40 bytes of entropy data stay intact, so decoding can begin. After them the data is
  // filled with FF C4 pairs, which read as markers where coded bits should be.
  for (size_t i = data + 40; i + 2 < bad.size(); i += 2) bad[i] = 0xFF, bad[i + 1] = 0xC4;
  DTBuffer b{uint32_t(bad.size()), bad.data()};
  SessionOn damaged(&b);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(damaged.s, 64, 64, 0x4, nullptr, &sc), QVB_OK);
  EXPECT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  // The render itself returns QVB_OK with the partial picture; the damage shows up solely in the
  // session's source result.
  EXPECT_EQ(duvo_getSourceRenderResult(damaged.s), QVB_E_UNEXPECTED_END);
  duvo_destroyScreen(sc);
}

TEST(Screen, BusyCallsAndTeardownOrders) {
  Picture pic(kPicW, kPicH);
  {
    SessionOn on(&pic.buffer);
    DTScreen* sc = nullptr;
    ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
    DTIterator* it = nullptr;
    ASSERT_EQ(duvo_renderScreen(sc, &it), QVB_OK);
    // One step of a longer render leaves it unfinished, which is the state in which the calls
    // below must be refused. The refusals cover readers such as the canvas area and coordinate
    // calls as well as setters.
    ASSERT_EQ(duvo_doNextIteration(it), QVB_OK);
    DTRect rect{0, 0, 10, 10};
    DTPoint point{1, 1};
    EXPECT_EQ(duvo_setScreenRotation(sc, 1), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setScreenSharpness(sc, 1), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setScreenRgbAdjust(sc, 0.1f, 0, 0), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_applyScreenDithering(sc, 1), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setZoom(sc, 2), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setPan(sc, 0.1f, 0), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setZoomPoint(sc, 2, &point), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_setZoomRect(sc, &rect), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_getScreenCanvasArea(sc, &rect), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_coordScreenToCurrent(sc, &point), QVB_E_WRONG_STATE);
    EXPECT_EQ(duvo_renderScreen(sc, nullptr), QVB_E_WRONG_STATE);
    // Destroying the rendering screen aborts its render first.
    duvo_destroyScreen(sc);
    // The iterator outlives its aborted render: stepping it must fail cleanly, and the caller
    // still has to destroy it.
    EXPECT_NE(duvo_doNextIteration(it), QVB_OK);
    duvo_destroyIterator(it);
    // The null argument is what gets reported here, not QVB_E_WRONG_STATE, so the session no
    // longer counts as busy.
    EXPECT_EQ(duvo_renderToBitmap(on.s, nullptr, 0), QVB_E_BAD_ARG);
  }
  // The session goes first: the screen becomes a shell.
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithBuffer(&pic.buffer, DTIMAGEFORMAT_JPEG, &s), QVB_OK);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(s, 32, 32, 0x4, nullptr, &sc), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  // The screen pointer stays valid after this. Calls on it answer QVB_E_NOT_READY, and it must
  // still be destroyed by its owner.
  duvo_destroySession(s);
  EXPECT_EQ(duvo_renderScreen(sc, nullptr), QVB_E_NOT_READY);
  EXPECT_EQ(duvo_setZoom(sc, 2), QVB_E_NOT_READY);
  duvo_destroyScreen(sc);
}

TEST(Screen, PanTableKeepsThePublicPanAcrossRotations) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  ASSERT_EQ(duvo_setPan(sc, 0.5f, 0), QVB_OK);
  // The stored pan is the public one times -100000, so 0.5 becomes -50000. After the quarter turn
  // the same value sits in panY, since the picture's x axis then runs along the screen's height;
  // duvo_getPan undoes both and still answers (0.5, 0).
  EXPECT_EQ(sc->adjustParams.panX, -50000);
  EXPECT_EQ(sc->adjustParams.panY, 0);
  ASSERT_EQ(duvo_setScreenRotation(sc, 1), QVB_OK);
  EXPECT_EQ(sc->adjustParams.panX, 0);
  EXPECT_EQ(sc->adjustParams.panY, -50000);
  float x = 0, y = 0;
  ASSERT_EQ(duvo_getPan(sc, &x, &y), QVB_OK);
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, 0.0f);
  // The last pair is the pan in force when the inner loop ends, so the check after each further
  // turn expects (0, 0.5).
  const float sets[][2] = {{0.25f, -0.75f}, {-1.0f, 1.0f}, {0.0f, 0.5f}};
  for (int code : {3, 1, 2, 0}) {
    ASSERT_EQ(duvo_setScreenRotation(sc, code), QVB_OK);
    for (const auto& p : sets) {
      ASSERT_EQ(duvo_setPan(sc, p[0], p[1]), QVB_OK);
      ASSERT_EQ(duvo_getPan(sc, &x, &y), QVB_OK);
      // 1e-5 is one unit of the stored pan, which counts in 1/100000.
      EXPECT_NEAR(x, p[0], 1e-5) << code;
      EXPECT_NEAR(y, p[1], 1e-5) << code;
    }
    // Turning keeps it.
    ASSERT_EQ(duvo_setScreenRotation(sc, (code + 1) & 3), QVB_OK);
    ASSERT_EQ(duvo_getPan(sc, &x, &y), QVB_OK);
    EXPECT_NEAR(x, 0.0f, 1e-5);
    EXPECT_NEAR(y, 0.5f, 1e-5);
  }
  duvo_destroyScreen(sc);
}

TEST(Screen, ZoomedPanMatchesImageMagickCrops) {
  if (!needTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
  Picture pic(kPicW, kPicH);
  const auto decoded = qvtest::oracleDecode(pic.jpeg);
  // 640 x 480 on a 320 x 240 screen: fitted at 1/2, zoom 2 shows a 320 x 240
  // window of the picture; pan -1 and 1 put it against the edges.
  for (int code : {3, 1}) {
    for (float px : {-1.0f, 1.0f}) {
      for (float py : {-1.0f, 1.0f}) {
        SessionOn on(&pic.buffer);
        // For the quarter turn the screen is turned as well, so the 480 x 640 picture still fits
        // at 1/2 and zoom 2 again shows it at full size.
        const int sw = code == 1 ? 240 : 320, sh = code == 1 ? 320 : 240;
        DTScreen* sc = nullptr;
        ASSERT_EQ(duvo_createScreen(on.s, sw, sh, 0x4, nullptr, &sc), QVB_OK);
        ASSERT_EQ(duvo_setScreenRotation(sc, code), QVB_OK);
        ASSERT_EQ(duvo_setZoom(sc, 2.0f), QVB_OK);
        ASSERT_EQ(duvo_setPan(sc, px, py), QVB_OK);
        ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
        // The window in the picture's own axes.
        const int wx = px < 0 ? 0 : 320, wy = py < 0 ? 0 : 240;
        const std::string crop = "320x240+" + std::to_string(wx) + "+" + std::to_string(wy);
        Bytes ref = magickReference(decoded.pixels, kPicW, kPicH, 0, 320, 240, crop);
        // The crop is 320 x 240 in the upright picture, while the screen holds 240 x 320, so the
        // reference needs a second run to turn it.
        if (code == 1) {
          // Turn the crop as the screen does.
          const auto r = qvtest::runProgram({"convert", "-size", "320x240", "-depth", "8", "rgb:-", "-rotate", "90",
                                             "-depth", "8", "rgb:-"},
                                            ref);
          ref = r.out;
        }
        const Bytes got = screenRgb(sc, 0, 0, sw, sh);
        // Must stop the test on a mismatch: rgbPsnr reads ref up to got's length without checking.
        ASSERT_EQ(got.size(), ref.size());
        // The window is the crop's exactly, against the edges at both ends.
        EXPECT_GE(rgbPsnr(got, ref), 28.0) << code << " " << px << " " << py;
        duvo_destroyScreen(sc);
      }
    }
  }
}

TEST(Screen, CachedPanEqualsAFullRender) {
  Picture pic(kPicW, kPicH);
  for (int mode : {0x4, 0x20, 0x111F}) {
    SCOPED_TRACE(mode);
    SessionOn on(&pic.buffer);
    DTScreen* sc = nullptr;
    ASSERT_EQ(duvo_createScreen(on.s, 320, 240, mode, nullptr, &sc), QVB_OK);
    // At zoom 3 the picture is 960 x 720 behind a 320 x 240 window, so there is room to pan both
    // ways and each small move keeps part of the old view.
    ASSERT_EQ(duvo_setZoom(sc, 3.0f), QVB_OK);
    ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    for (float p : {0.05f, 0.1f, -0.2f}) {
      ASSERT_EQ(duvo_setPan(sc, p, p / 2), QVB_OK);
      ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    }
    const uint32_t size = sc->image.buffer->size;
    // Copies the whole buffer, chroma planes included, before it is overwritten below.
    const Bytes cached(sc->image.buffer->data, sc->image.buffer->data + size);
    // The same state rendered in full: a new effect counter drops the cache.
    qv::api::_sessionIncreaseEffectCounter(on.s);
    // Marks the session as changed. Without this the next render would have nothing to do and
    // would leave the fill pattern in place.
    qv::api::_onSessionChanged(on.s);
    // Bytes the full render failed to write would stay 0x5A and break the comparison, so it also
    // shows that the whole buffer is redrawn.
    std::memset(sc->image.buffer->data, 0x5A, size);
    ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    const Bytes full(sc->image.buffer->data, sc->image.buffer->data + size);
    // A plain bool keeps gtest from printing the two large buffers on failure.
    EXPECT_TRUE(cached == full);
    duvo_destroyScreen(sc);
  }
}

// The pan-cache hooks: on after a render, off when switched off (a pan then
// renders in full, to the same bytes), on again when switched on.
TEST(Screen, PanCacheHooks) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 240, 0x4, nullptr, &sc), QVB_OK);
  // Neither of the two valid answers, so a call that returned QVB_OK without writing the status
  // would be noticed.
  int32_t status = -1;
  EXPECT_EQ(duvo_uthGetPanCacheStatus(nullptr, &status), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_uthGetPanCacheStatus(sc, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_uthSetPanCacheStatus(nullptr, 1), QVB_E_BAD_ARG);
  ASSERT_EQ(duvo_setZoom(sc, 3.0f), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  ASSERT_EQ(duvo_uthGetPanCacheStatus(sc, &status), QVB_OK);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(duvo_uthSetPanCacheStatus(sc, 0), QVB_OK);
  ASSERT_EQ(duvo_uthGetPanCacheStatus(sc, &status), QVB_OK);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(duvo_setPan(sc, 0.1f, 0.05f), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  ASSERT_EQ(duvo_uthGetPanCacheStatus(sc, &status), QVB_OK);
  // A render made while the cache is switched off must not switch it on again.
  EXPECT_EQ(status, 0);
  // The pixels at pan (0.1, 0.05) drawn without the cache, kept for the comparison at the end.
  const Bytes uncached(sc->image.buffer->data, sc->image.buffer->data + sc->image.buffer->size);
  ASSERT_EQ(duvo_uthSetPanCacheStatus(sc, 1), QVB_OK);
  // Moving away and rendering with the hook on rebuilds the cache. The move back to (0.1, 0.05) is
  // then a pan with the cache on and must give the same bytes as the uncached render.
  ASSERT_EQ(duvo_setPan(sc, 0.0f, 0.0f), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  ASSERT_EQ(duvo_uthGetPanCacheStatus(sc, &status), QVB_OK);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(duvo_setPan(sc, 0.1f, 0.05f), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  EXPECT_TRUE(Bytes(sc->image.buffer->data, sc->image.buffer->data + sc->image.buffer->size) == uncached);
  duvo_destroyScreen(sc);
}

TEST(Screen, CoordinatesRoundTripUnderEveryCode) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  for (int code : {3, 1, 2, 0}) {
    ASSERT_EQ(duvo_setScreenRotation(sc, code), QVB_OK);
    ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
    const DTRect f = fitted(code);
    // Two points near opposite corners of the picture's rectangle and the screen's centre, all
    // inside the picture, so the converted x must fall in 0..639. For code 3 they are (10, 130),
    // (160, 240) and (300, 355).
    for (DTPoint p : {DTPoint{f.x + 10, f.y + 10}, DTPoint{160, 240}, DTPoint{f.x + f.width - 20, f.y + f.height - 5}}) {
      // The conversions work in place, so the starting point is kept in p for comparison.
      DTPoint q = p;
      ASSERT_EQ(duvo_coordScreenToCurrent(sc, &q), QVB_OK);
      EXPECT_GE(q.x, 0);
      EXPECT_LT(q.x, kPicW);
      ASSERT_EQ(duvo_coordCurrentToScreen(sc, &q), QVB_OK);
      // Points are whole numbers and are rounded on the way there and back, hence one pixel of
      // slack.
      EXPECT_NEAR(q.x, p.x, 1) << code;
      EXPECT_NEAR(q.y, p.y, 1) << code;
      DTPoint c{50, 60};
      DTPoint d = c;
      ASSERT_EQ(duvo_coordCanvasToCurrent(sc, &d), QVB_OK);
      ASSERT_EQ(duvo_coordCurrentToCanvas(sc, &d), QVB_OK);
      EXPECT_NEAR(d.x, c.x, 1) << code;
      EXPECT_NEAR(d.y, c.y, 1) << code;
    }
  }
  DTRect area{};
  ASSERT_EQ(duvo_setScreenRotation(sc, 3), QVB_OK);
  ASSERT_EQ(duvo_getScreenCanvasArea(sc, &area), QVB_OK);
  // The upright 640 x 480 picture fitted into 320 x 480 covers 320 x 240.
  EXPECT_EQ(area.width, 320);
  EXPECT_EQ(area.height, 240);
  DTSize size{};
  ASSERT_EQ(duvo_setScreenRotation(sc, 1), QVB_OK);
  ASSERT_EQ(duvo_getScreenSize(sc, &size), QVB_OK);
  // Under a quarter turn the size is reported in the picture's orientation, so the 320 x 480
  // screen reads as 480 x 320.
  EXPECT_EQ(size.width, 480);
  EXPECT_EQ(size.height, 320);
  duvo_destroyScreen(sc);
}

TEST(Screen, ZoomRectAndPointCases) {
  Picture pic(2000, 1000);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  DTRect whole{0, 0, 2000, 1000};
  // The rectangle is both input and output: it comes back as the part of the picture plane the
  // screen covers. At the fit of 0.16 that is 320 / 0.16 = 2000 by 480 / 0.16 = 3000, centred on
  // the picture, so y = (1000 - 3000) / 2 = -1000.
  ASSERT_EQ(duvo_setZoomRect(sc, &whole), QVB_OK);
  float zoom = 0;
  ASSERT_EQ(duvo_getZoom(sc, &zoom), QVB_OK);
  EXPECT_EQ(zoom, 1.0f);
  EXPECT_EQ(whole.x, 0);
  EXPECT_EQ(whole.y, -1000);
  EXPECT_EQ(whole.width, 2000);
  EXPECT_EQ(whole.height, 3000);
  // Too large a zoom is accepted and held at 200, while values below 1 are refused in the
  // hostile-value test.
  EXPECT_EQ(duvo_setZoom(sc, 500.0f), QVB_OK);
  ASSERT_EQ(duvo_getZoom(sc, &zoom), QVB_OK);
  EXPECT_EQ(zoom, 200.0f);
  DTPoint centre{1000, 500};
  ASSERT_EQ(duvo_setZoomPoint(sc, 4.0f, &centre), QVB_OK);
  // Start away from the expected 0, so a pan that was never written would fail the check.
  float px = 1, py = 1;
  ASSERT_EQ(duvo_getPan(sc, &px, &py), QVB_OK);
  EXPECT_NEAR(px, 0, 1e-4);
  DTPoint back{};
  ASSERT_EQ(duvo_getZoomPoint(sc, &zoom, &back), QVB_OK);
  // At zoom 4 the scale is 0.16 * 4 = 0.64, so one screen pixel spans about 1.56 picture pixels; a
  // slack of 2 covers that rounding.
  EXPECT_NEAR(back.x, 1000, 2);
  EXPECT_NEAR(back.y, 500, 2);
  duvo_destroyScreen(sc);
}

TEST(Screen, HostileValuesGiveThreeOrClamp) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTScreen* sc = nullptr;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(duvo_createScreen(on.s, 16384, 10, 0x4, nullptr, &sc), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createScreen(on.s, 10, 0, 0x4, nullptr, &sc), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createScreenEx(on.s, 10, 10, 0x7FFFFFFF, 0x4, nullptr, &sc), QVB_E_BAD_ARG);
  // Ten pixels of four bytes need a stride of at least 40.
  EXPECT_EQ(duvo_createScreenEx(on.s, 10, 10, 39, 0x4, nullptr, &sc), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createScreenEx(on.s, 10, 10, 21, 0x20, nullptr, &sc), QVB_E_BAD_ARG);  // odd 16-bit stride
  // 40 would be wide enough for ten pixels, yet a stride given by the caller is refused for this
  // planar mode.
  EXPECT_EQ(duvo_createScreenEx(on.s, 10, 10, 40, 0x111F, nullptr, &sc), QVB_E_BAD_ARG);
  ASSERT_EQ(duvo_createScreen(on.s, 320, 480, 0x4, nullptr, &sc), QVB_OK);
  EXPECT_EQ(duvo_setScreenRotation(sc, -1), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setScreenRotation(sc, 4), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setScreenRgbAdjust(sc, nan, 0, 0), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setScreenRgbAdjust(sc, 0, 1.5f, 0), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setZoom(sc, nan), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setZoom(sc, 0.5f), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setPan(sc, nan, 0), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setPan(sc, 0, inf), QVB_E_BAD_ARG);
  DTPoint far{200000, -200000};
  EXPECT_EQ(duvo_setZoomPoint(sc, nan, &far), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_setZoomPoint(sc, inf, &far), QVB_E_BAD_ARG);
  // Huge but finite, so it is clamped to 200 like other large zooms; NaN and infinity just above
  // are refused. The far-off point is accepted as well.
  ASSERT_EQ(duvo_setZoomPoint(sc, 1e30f, &far), QVB_OK);
  float zoom = 0;
  ASSERT_EQ(duvo_getZoom(sc, &zoom), QVB_OK);
  EXPECT_EQ(zoom, 200.0f);
  // y + height is 4000000000, more than a signed 32-bit integer can hold, so the edges of this
  // rectangle cannot be computed in int.
  DTRect huge{-2000000000, 2000000000, 2000000000, 2000000000};
  EXPECT_EQ(duvo_setZoomRect(sc, &huge), QVB_OK);
  DTRect empty{0, 0, 0, 5};
  EXPECT_EQ(duvo_setZoomRect(sc, &empty), QVB_E_BAD_ARG);
  // Only the return code is checked: coordinates far outside the picture must convert without an
  // error, whatever point results.
  DTPoint p{2000000000, -2000000000};
  EXPECT_EQ(duvo_coordCurrentToScreen(sc, &p), QVB_OK);
  duvo_destroyScreen(sc);
}

TEST(Screen, PaddedScreenKeepsItsPadding) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  // Each row is 202 bytes of pixels and 8 of padding, a stride of 210. The last row has no
  // padding, so the buffer is 59 * 210 + 202 = 12592 bytes, and the padding loops stop one row
  // early to stay inside it.
  const int w = 101, h = 60, stride = 2 * w + 8;
  const uint32_t size = uint32_t((h - 1) * stride + 2 * w);
  // The fill value marks the padding: a render that writes past a row's pixels changes it.
  Bytes bytes(size, 0xA5);
  DTBuffer b{size, bytes.data()};
  DTScreen* sc = nullptr;
  ASSERT_EQ(duvo_createScreenEx(on.s, w, h, stride, 0x20, &b, &sc), QVB_OK);
  ASSERT_EQ(duvo_setBackgroundColor(on.s, 0xFFFF0000u), QVB_OK);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  for (int y = 0; y + 1 < h; ++y)
    for (int i = 2 * w; i < stride; ++i) ASSERT_EQ(bytes[size_t(y) * stride + i], 0xA5) << "plain " << y;
  ASSERT_EQ(duvo_applyScreenDithering(sc, 1), QVB_OK);
  // Dithering turns the sink's mode from 0x20 into 0x21 (33) and back. The padding is checked
  // again after each switch, as the mode being drawn has changed.
  EXPECT_EQ(sc->sinkParams.mode, 33u);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  for (int y = 0; y + 1 < h; ++y)
    for (int i = 2 * w; i < stride; ++i) ASSERT_EQ(bytes[size_t(y) * stride + i], 0xA5) << "dithered " << y;
  ASSERT_EQ(duvo_applyScreenDithering(sc, 0), QVB_OK);
  EXPECT_EQ(sc->sinkParams.mode, 32u);
  ASSERT_EQ(duvo_renderScreen(sc, nullptr), QVB_OK);
  for (int y = 0; y + 1 < h; ++y)
    for (int i = 2 * w; i < stride; ++i) ASSERT_EQ(bytes[size_t(y) * stride + i], 0xA5) << y;
  // The margins (a 640 x 480 picture in 101 x 60: above and below) are red.
  const uint16_t corner = uint16_t(bytes[0] | (bytes[1] << 8));
  // The fit is min(101/640, 60/480) = 0.125, so the picture is 80 x 60 with 10 columns of
  // background on its left, and pixel (0, 0) lies there. Full red in 5-6-5 is 31 << 11 = 0xF800.
  EXPECT_EQ(corner, 0xF800);
  duvo_destroyScreen(sc);
}

TEST(Screen, CreationSurvivesEveryAllocationFailure) {
  Picture pic(64, 64);
  SessionOn on(&pic.buffer);
  // The session's list of screens is made with its first screen, and stays.
  DTScreen* first = nullptr;
  ASSERT_EQ(duvo_createScreen(on.s, 16, 16, 0x4, nullptr, &first), QVB_OK);
  duvo_destroyScreen(first);
  for (int mode : {0x4, 0x111F}) {
    qvtest::allocFailSweep([&] {
      DTScreen* sc = nullptr;
      const DRESULT r = duvo_createScreen(on.s, 16, 16, mode, nullptr, &sc);
      // Runs whether or not the creation worked, with sc starting as null, so the session shared
      // by all attempts does not collect screens. The result is saved first because it is what the
      // sweep needs to see.
      duvo_destroyScreen(sc);
      return r;
    });
    // Ex screens too, over the caller's buffer.
    Bytes bytes(16 * 40);
    // 16 rows of 40 bytes: 8 pixels take 32 bytes, leaving 8 of padding. The bytes belong to the
    // test and outlive the screens made over them.
    DTBuffer b{uint32_t(bytes.size()), bytes.data()};
    qvtest::allocFailSweep([&] {
      DTScreen* sc = nullptr;
      const DRESULT r = duvo_createScreenEx(on.s, 8, 16, 40, 0x4, &b, &sc);
      duvo_destroyScreen(sc);
      return r;
    });
  }
}

// ---- Image information, raw sizes ---------------------------------------

TEST(ImageInfo, JpegFieldsAndPresence) {
  Picture pic(kPicW, kPicH);
  SessionOn on(&pic.buffer);
  DTImageInfo* info = nullptr;
  ASSERT_EQ(duvo_getSourceImageInfo(on.s, &info), QVB_OK);
  intptr_t v = 0;
  ASSERT_EQ(duvo_getImageInfoField(info, 1, &v), QVB_OK);
  EXPECT_EQ(v, DTIMAGEFORMAT_JPEG);
  ASSERT_EQ(duvo_getImageInfoField(info, 2, &v), QVB_OK);
  EXPECT_EQ(v, kPicW);
  ASSERT_EQ(duvo_getImageInfoField(info, 3, &v), QVB_OK);
  EXPECT_EQ(v, kPicH);
  ASSERT_EQ(duvo_getImageInfoField(info, 5, &v), QVB_OK);
  // Two hex digits for each component's sampling factors: 2x2 for luma, then 1x1 for both chroma
  // components.
  EXPECT_EQ(v, 0x221111);
  ASSERT_EQ(duvo_getImageInfoField(info, 11, &v), QVB_OK);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(duvo_getImageInfoField(info, 30, &v), QVB_OK);
  EXPECT_EQ(v, 0);
  // Just the presence of field 9 is tested; its value is left open.
  EXPECT_NE(duvo_getImageInfoField(info, 9, &v), QVB_E_NOT_FOUND);
  // Absent on a JPEG: interlace, GIF frames and time, the stereo layout.
  for (int field : {12, 13, 14, 16, 22, 29}) EXPECT_EQ(duvo_getImageInfoField(info, field, &v), QVB_E_NOT_FOUND) << field;
  int32_t present = 0;
  // Numbers outside the table, 0 and 31 here, give QVB_E_NOT_READY, unlike a known field the image
  // lacks, which gives QVB_E_NOT_FOUND.
  EXPECT_EQ(duvo_imageInfoHasField(info, 0, &present), QVB_E_NOT_READY);
  EXPECT_EQ(duvo_imageInfoHasField(info, 31, &present), QVB_E_NOT_READY);
  duvo_destroyImageInfo(info);
  EXPECT_NE(duvo_setGifFrame(on.s, 0, nullptr), QVB_OK);
}

TEST(ImageInfo, RawSizesAndPixelSizes) {
  struct Case {
    int32_t w, h;
    uint32_t stride;
    int32_t mode;
    DRESULT result;
    uint32_t size;
  };
  // Stride 0 means tightly packed: 10 * 4 * 10 = 400. A stride of 48 gives 480, and 39 is below
  // the 40 bytes a row needs. In the fourth row the stride is wide enough, but 16384 times it does
  // not fit the 32-bit size.
  const Case cases[] = {
      {10, 10, 0, 0x4, QVB_OK, 400},
      {10, 10, 48, 0x4, QVB_OK, 480},
      {10, 10, 39, 0x4, QVB_E_BAD_ARG, 0},
      {16384, 16384, 0xFFFFFFF0u, 0x4, QVB_E_BAD_ARG, 0},
      {0, 10, 0, 0x4, QVB_E_BAD_ARG, 0},
      {10, 10, 0, 0x7777, QVB_E_BAD_ARG, 0},
  };
  for (const Case& c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(duvo_calculateRawSize(c.w, c.h, c.stride, c.mode, &size), c.result) << c.stride;
    if (c.result == QVB_OK) EXPECT_EQ(size, c.size);
  }
  // A planar mode has no whole number of bytes for one pixel, so the answer is 0.
  EXPECT_EQ(duvo_pixelByteSize(0x111F), 0u);
  EXPECT_EQ(duvo_pixelByteSize(0x20), 2u);
  EXPECT_EQ(duvo_pixelBitSize(0x4), 32u);
  EXPECT_NE(std::string(duvo_getVersion()).find('.'), std::string::npos);
}

}  // namespace

namespace {

// Makes a picture with ImageMagick; empty when the tool fails.
std::string magickMake(const std::string& name, const std::vector<std::string>& args) {
  // The output path goes last on the command line, and its extension tells ImageMagick which
  // format to write.
  const std::string path = qvtest::scratchPath(name);
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  return qvtest::runProgram(argv).exitCode == 0 ? path : std::string();
}

std::string identify(const std::string& format, const std::string& path) {
  // The exit code is not looked at; callers compare the text, so a failed run counts as an answer
  // that does not match.
  const auto r = qvtest::runProgram({"identify", "-format", format, path});
  return std::string(r.out.begin(), r.out.end());
}

intptr_t infoField(DTSession* s, int field, DRESULT* result) {
  DTImageInfo* info = nullptr;
  *result = duvo_getSourceImageInfo(s, &info);
  // -1 is what callers get when the information or the field is missing, with the reason in
  // *result.
  intptr_t v = -1;
  if (*result == QVB_OK) *result = duvo_getImageInfoField(info, field, &v);
  duvo_destroyImageInfo(info);
  return v;
}

TEST(ImageInfo, AgainstIdentifyAndGiflib) {
  if (!needTool("convert") || !needTool("identify")) GTEST_SKIP() << "ImageMagick missing";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int type, field;
    std::string identifyFormat;  // the oracle's answer that means 1
    std::string yes;
  };
  const Case cases[] = {
      {"info_prog.jpg", {"-size", "64x48", "gradient:red-blue", "-interlace", "JPEG", "-sampling-factor", "2x2"},
       DTIMAGEFORMAT_JPEG, 11, "%[interlace]", "JPEG"},
      {"info_base.jpg", {"-size", "64x48", "gradient:red-blue", "-interlace", "None", "-sampling-factor", "2x1"},
       DTIMAGEFORMAT_JPEG, 11, "%[interlace]", "JPEG"},
      {"info_inter.png", {"-size", "20x10", "gradient:", "-interlace", "PNG"}, DTIMAGEFORMAT_PNG, 12, "%[interlace]",
       "PNG"},
      {"info_plain.png", {"-size", "20x10", "gradient:", "-interlace", "None"}, DTIMAGEFORMAT_PNG, 12, "%[interlace]",
       "PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = magickMake(c.name, c.args);
    ASSERT_FALSE(path.empty());
    DTSession* s = nullptr;
    ASSERT_EQ(duvo_newSessionWithFile(path.c_str(), c.type, &s), QVB_OK);
    DRESULT r;
    const intptr_t v = infoField(s, c.field, &r);
    ASSERT_EQ(r, QVB_OK);
    // identify decides the expected value: 1 when its answer equals yes, otherwise 0. The baseline
    // JPEG and the plain PNG share yes with their interlaced partners and so must give 0.
    EXPECT_EQ(v, identify(c.identifyFormat, path) == c.yes ? 1 : 0);
    EXPECT_EQ(infoField(s, 1, &r), c.type);
    if (c.type == DTIMAGEFORMAT_JPEG) {
      // The sampling id against the factors identify reports.
      const std::string f = identify("%[jpeg:sampling-factor]", path);
      // rfind at position 0 is a starts-with test, as identify lists the factors of all components
      // and the luma comes first.
      EXPECT_EQ(infoField(s, 5, &r), f.rfind("2x2", 0) == 0 ? 0x221111 : 0x211111) << f;
      // Field 12 is the PNG interlace flag, absent on a JPEG. This call also sets the r checked on
      // the next line, so the two must stay together.
      EXPECT_EQ(infoField(s, 12, &r), -1);
      EXPECT_EQ(r, QVB_E_NOT_FOUND);
    }
    duvo_destroySession(s);
  }

  // The MPF flag: a multi-picture file (its APP2 "MPF" segment checked by
  // exiftool when it is there) against a plain JPEG.
  const Bytes mpo = qvtest::readFile(qvtest::fixturePath("mpo_py2.mpo"));
  if (mpo.empty()) {
    if (qvtest::ciCannotSkip()) ADD_FAILURE() << "fixture mpo_py2.mpo missing";
    return;
  }
  // exiftool is an extra check on the fixture itself; without it the flag is still tested.
  if (qvtest::programAvailable("exiftool")) {
    const auto r = qvtest::runProgram({"exiftool", "-s3", "-MPFVersion", qvtest::fixturePath("mpo_py2.mpo")});
    EXPECT_FALSE(r.out.empty()) << "exiftool sees no MPF segment";
  }
  Picture pic(32, 32);
  for (bool mpf : {false, true}) {
    // A copy that lives for the whole pass, because b points into it while the session is open.
    Bytes bytes = mpf ? mpo : pic.jpeg;
    DTBuffer b{uint32_t(bytes.size()), bytes.data()};
    DTSession* s = nullptr;
    ASSERT_EQ(duvo_newSessionWithBuffer(&b, DTIMAGEFORMAT_JPEG, &s), QVB_OK);
    DRESULT r;
    EXPECT_EQ(infoField(s, 30, &r), mpf ? 1 : 0);
    duvo_destroySession(s);
  }
}

TEST(ImageInfo, GifFramesAndTheSelectedFrame) {
  if (!needTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  // The second and third frames are smaller than the 40 x 30 screen, and the third is offset, so a
  // correct picture needs each frame drawn over the earlier ones.
  const std::string path = magickMake(
      "info_anim.gif", {"-size", "40x30", "-delay", "7", "xc:red", "-delay", "12", "(", "-size", "20x10", "xc:blue",
                        ")", "-page", "+10+5", "-delay", "5", "(", "-size", "10x10", "xc:lime", ")", "-loop", "0"});
  ASSERT_FALSE(path.empty());
  const auto oracle = qvtest::oracleGifDecode(qvtest::readFile(path));
  ASSERT_TRUE(oracle.error.empty()) << oracle.error;
  // Frame count and delays are taken from the decoded file rather than from the command line, so
  // they hold whatever ImageMagick wrote.
  int totalDelay = 0;
  for (const auto& f : oracle.frames) totalDelay += f.delay;
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(path.c_str(), DTIMAGEFORMAT_GIF, &s), QVB_OK);
  DRESULT r;
  EXPECT_EQ(infoField(s, 13, &r), intptr_t(oracle.frames.size()));
  EXPECT_EQ(infoField(s, 14, &r), totalDelay);
  EXPECT_EQ(infoField(s, 6, &r), 0) << "alpha present on a GIF";
  for (uint32_t k = 0; k < oracle.frames.size(); ++k) {
    SCOPED_TRACE(k);
    uint32_t delay = 0;
    ASSERT_EQ(duvo_setGifFrame(s, k, &delay), QVB_OK);
    EXPECT_EQ(int(delay), oracle.frames[k].delay);
    DTImage* img = nullptr;
    // The image has the size of the GIF's whole screen, not of the single frame, and stride 0
    // packs its rows tightly; the loop below relies on that when it steps by i * 4.
    ASSERT_EQ(duvo_createImage(nullptr, oracle.screenWidth, oracle.screenHeight, 0, 0x4, &img), QVB_OK);
    ASSERT_EQ(duvo_renderAsRawToBuffer(s, img, 1, nullptr), QVB_OK);
    // -coalesce turns each frame into the full composed picture, and the raw output holds them
    // back to back. A frame is 40 * 30 * 3 = 3600 bytes, so frame 2 starts at byte 7200.
    const auto all = qvtest::runProgram({"convert", path, "-coalesce", "-depth", "8", "rgb:-"});
    const size_t frameBytes = size_t(oracle.screenWidth) * oracle.screenHeight * 3;
    ASSERT_GE(all.out.size(), frameBytes * (k + 1));
    const Bytes want(all.out.begin() + long(frameBytes * k), all.out.begin() + long(frameBytes * (k + 1)));
    Bytes got;
    for (int i = 0; i < oracle.screenWidth * oracle.screenHeight; ++i) {
      const uint8_t* p = img->buffer->data + i * 4;
      got.insert(got.end(), {p[1], p[2], p[3]});
    }
    // The pipeline's working colour space leaves a rounding step or two.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(qvtest::maxAbsDiff(got.data(), want.data(), got.size()), 3);
    duvo_destroyImage(img);
  }
  // Frames count from 0, so an index equal to the frame count is the first one out of range.
  EXPECT_EQ(duvo_setGifFrame(s, uint32_t(oracle.frames.size()), nullptr), QVB_E_BAD_ARG);
  duvo_destroySession(s);
}

}  // namespace
