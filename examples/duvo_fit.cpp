// duvo_fit: a picture shown the way the gallery shows it. Opens a session
// on the file, fits the turned picture into a display box (shrinking only),
// makes a screen of that size, sets rotation, zoom and pan, steps the screen
// render and writes the screen as PPM or PAM (and, if asked, a JPEG render
// of the session). Prints the size, the steps against the estimate, the
// time to the first screen and the longest step.
//
// Usage: duvo_fit <picture> <out.ppm|out.pam> [--box WxH] [--rotate 0|90|180|270]
//                 [--zoom Z] [--pan X,Y] [--mode rgba|argb|rgb565] [--jpeg out.jpg]
// Exit 2 for a picture of unknown type, 1 for any other failure.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvb/api/duvo.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Returns 1, the exit code for failures, so a caller can report and set its result in one
// expression. It releases nothing; that stays with the caller.
int fail(const char* what, DRESULT r) {
  std::fprintf(stderr, "duvo_fit: %s failed (%d)\n", what, int(r));
  return 1;
}

// Returns 1 as well, so a bad command line exits like any other failure; 2 is kept for the unknown
// picture type.
int usage() {
  std::fprintf(stderr,
               "usage: duvo_fit <picture> <out.ppm|out.pam> [--box WxH] [--rotate 0|90|180|270] [--zoom Z]\n"
               "                [--pan X,Y] [--mode rgba|argb|rgb565] [--jpeg out.jpg]\n");
  return 1;
}

// The screen's pixels as RGB (PPM) or RGBA (PAM).
bool writeImage(const char* path, const DTImage& img, bool pam) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  if (pam)
    std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", img.width, img.height);
  else
    std::fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
  bool ok = true;
  for (int y = 0; y < img.height && ok; ++y) {
    // Rows start `scanline` bytes apart, which need not equal width times pixel size, so each row
    // is addressed on its own.
    const uint8_t* row = img.buffer->data + size_t(y) * img.scanline;
    for (int x = 0; x < img.width && ok; ++x) {
      uint8_t px[4];
      // Mode 0x4 stores alpha first, so it moves to the end to give the R, G, B, A order that both
      // outputs are written from.
      if (img.mode == 0x4) {
        px[0] = row[x * 4 + 1], px[1] = row[x * 4 + 2], px[2] = row[x * 4 + 3], px[3] = row[x * 4];
      } else if (img.mode == 0x1004) {
        std::memcpy(px, row + x * 4, 4);
      } else {
        // Two bytes, low byte first, hold 5, 6 and 5 bits. Each field is stretched to 0..255 by
        // its own maximum: 0xF800 has red 31, and 31 * 255 / 31 = 255, giving pure red.
        const unsigned v = unsigned(row[x * 2]) | unsigned(row[x * 2 + 1]) << 8;
        px[0] = uint8_t(((v >> 11) & 31) * 255 / 31);
        px[1] = uint8_t(((v >> 5) & 63) * 255 / 63);
        px[2] = uint8_t((v & 31) * 255 / 31);
        px[3] = 255;
      }
      // PPM takes the first three bytes and drops alpha. A short write clears `ok`, which ends
      // both loops.
      ok = std::fwrite(px, 1, pam ? 4 : 3, f) == size_t(pam ? 4 : 3);
    }
  }
  // The close comes first in the test so that the file is closed even after a failed write, and so
  // that an error while flushing buffered data also counts.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* in = argv[1];
  const char* out = argv[2];
  int boxW = 1080, boxH = 1920, degrees = 0, mode = 0x4;
  float zoom = 1.0f, panX = 0.0f, panY = 0.0f;
  const char* jpeg = nullptr;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes exactly one value, so a trailing option without one is refused here and
    // the loop advances by two.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return usage();
    ++i;
    if (a == "--box") {
      if (std::sscanf(v, "%dx%d", &boxW, &boxH) != 2 || boxW < 1 || boxH < 1) return usage();
    } else if (a == "--rotate") {
      degrees = std::atoi(v);
      if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return usage();
    } else if (a == "--zoom") {
      zoom = std::strtof(v, nullptr);
    } else if (a == "--pan") {
      if (std::sscanf(v, "%f,%f", &panX, &panY) != 2) return usage();
    } else if (a == "--mode") {
      const std::string m = v;
      // An unknown name maps to 0, which no accepted mode uses.
      mode = m == "argb" ? 0x4 : m == "rgba" ? 0x1004 : m == "rgb565" ? 0x20 : 0;
      if (!mode) return usage();
    } else if (a == "--jpeg") {
      jpeg = v;
    } else {
      return usage();
    }
  }
  const std::string outName = out;
  const bool pam = outName.size() > 4 && outName.compare(outName.size() - 4, 4, ".pam") == 0;

  int32_t type = 0;
  if (duvo_getImageTypeFromHdrFile(in, &type) != QVB_OK) {
    std::fprintf(stderr, "duvo_fit: %s: unknown picture type\n", in);
    return 2;
  }
  // The clock starts after the type check, so the first-screen time covers opening, set-up and all
  // render steps.
  const auto start = Clock::now();
  DTSession* session = nullptr;
  DRESULT r = duvo_newSessionWithFile(in, type, &session);
  if (r != QVB_OK) return fail("opening", r);
  int rc = 0;
  DTScreen* screen = nullptr;
  DTIterator* it = nullptr;
  // The loop runs once; `break` serves as the jump to the shared clean-up below.
  do {
    DTSize src{};
    if ((r = duvo_getSourceImageSize(session, &src)) != QVB_OK) { rc = fail("size", r); break; }
    const bool swap = degrees == 90 || degrees == 270;
    // The fit uses the sides as they appear after turning. A 4000x3000 picture at 90 degrees
    // counts as 3000x4000; in a 1080x1920 box f = min(1, 0.36, 0.48) = 0.36, so the screen is
    // 1080x1440.
    const double tw = swap ? src.height : src.width, th = swap ? src.width : src.height;
    const double f = std::fmin(1.0, std::fmin(boxW / tw, boxH / th));
    // A very thin picture could round to 0 on its short side, hence the minimum of 1.
    const int w = std::max(1, int(std::lround(tw * f))), h = std::max(1, int(std::lround(th * f)));
    if ((r = duvo_createScreen(session, w, h, mode, nullptr, &screen)) != QVB_OK) { rc = fail("screen", r); break; }
    const int code = degrees == 90 ? DUVO_ROTATE_90 : degrees == 180 ? DUVO_ROTATE_180
                   : degrees == 270 ? DUVO_ROTATE_270 : DUVO_ROTATE_NONE;
    if ((r = duvo_setScreenRotation(screen, code)) != QVB_OK) { rc = fail("rotation", r); break; }
    if ((r = duvo_setZoom(screen, zoom)) != QVB_OK) { rc = fail("zoom", r); break; }
    if ((r = duvo_setPan(screen, panX, panY)) != QVB_OK) { rc = fail("pan", r); break; }
    if ((r = duvo_renderScreen(screen, &it)) != QVB_OK) { rc = fail("render", r); break; }
    uint32_t estimate = 0, steps = 0;
    duvo_estimateIterationCount(it, &estimate);
    double longest = 0;
    // The last call, which returns something other than QVB_OK, is timed and counted too. The
    // estimate is only printed and does not bound the loop.
    do {
      const auto t = Clock::now();
      r = duvo_doNextIteration(it);
      longest = std::fmax(longest, msSince(t));
      ++steps;
    } while (r == QVB_OK);
    const double first = msSince(start);
    // Early end of data is not a failure: the screen is still written and the exit code can stay
    // 0.
    if (r == QVB_E_UNEXPECTED_END) {
      std::fprintf(stderr, "duvo_fit: warning: the picture ends early; showing what it holds\n");
    } else if (r != QVB_DONE) {
      rc = fail("render step", r);
      break;
    }
    DTImage img{};
    duvo_getScreenImage(screen, &img);
    if (!writeImage(out, img, pam)) { rc = fail("writing", QVB_E_NOT_READY); break; }
    std::printf("%dx%d\nsteps %u of %u estimated\nfirst screen %.1f ms\nlongest step %.2f ms\n", img.width,
                img.height, steps, estimate, first, longest);
    if (jpeg) {
      duvo_destroyIterator(it);
      // Cleared so that the clean-up does not destroy the iterator a second time.
      it = nullptr;
      if ((r = duvo_renderToFile(session, jpeg, w, h, 0, DUVO_OUTPUT_JPEG, nullptr)) != QVB_OK) {
        rc = fail("JPEG render", r);
        break;
      }
    }
  } while (false);
  // Reached on success and after every break, releasing in reverse order of creation.
  duvo_destroyIterator(it);
  duvo_destroyScreen(screen);
  duvo_destroySession(session);
  return rc;
}
