// giflib oracle: decode through DGifOpen over memory and DGifSlurp, which
// also puts the rows of interlaced frames in display order.
#include "support/gif_oracle.h"


#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qvtest {

namespace {

// Copies a GIF out of giflib's own structures into plain values that outlive the decoder. The
// reader feeds giflib the bytes in order, and screen settings, tables and frames are copied before
// the handle is closed. A failure while opening or slurping returns early with only the error text
// set. The reader borrows the byte vector, so both must live until the close.
struct MemReader {
  const std::vector<std::uint8_t>* data;
  std::size_t pos;
};

// Clamps the request to what is left, so the end of the data shows up as a short count: with 10
// bytes, pos 8 and n 5 it copies 2 and returns 2, then 0 from there on.
int readMem(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<MemReader*>(gif->UserData);
  const std::size_t left = m->data->size() - m->pos;
  const std::size_t k = std::min<std::size_t>(left, std::size_t(n));
  if (k) std::memcpy(out, m->data->data() + m->pos, k);
  m->pos += k;
  return int(k);
}

// Flattens the map to R, G, B order, so entry i starts at byte 3 * i and 4 entries give 12 bytes.
// A null map gives an empty table.
std::vector<std::uint8_t> tableOf(const ColorMapObject* map) {
  std::vector<std::uint8_t> t;
  if (!map) return t;
  for (int i = 0; i < map->ColorCount; ++i) {
    t.push_back(map->Colors[i].Red);
    t.push_back(map->Colors[i].Green);
    t.push_back(map->Colors[i].Blue);
  }
  return t;
}

// giflib has no text for some of its codes (a null string).
std::string errorText(int code) {
  const char* text = GifErrorString(code);
  return text ? std::string(text) : "giflib error " + std::to_string(code);
}

}  // namespace

GifOracle oracleGifDecode(const std::vector<std::uint8_t>& bytes) {
  GifOracle o;
  MemReader reader{&bytes, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, readMem, &err);
  if (!gif) {
    o.error = "DGifOpen: " + errorText(err);
    return o;
  }
  if (DGifSlurp(gif) != GIF_OK) {
    // The code is read from the handle before DGifCloseFile frees it.
    o.error = "DGifSlurp: " + errorText(gif->Error);
    DGifCloseFile(gif, &err);
    return o;
  }
  o.screenWidth = gif->SWidth;
  o.screenHeight = gif->SHeight;
  o.background = gif->SBackGroundColor;
  o.globalColors = gif->SColorMap ? gif->SColorMap->ColorCount : 0;
  o.globalTable = tableOf(gif->SColorMap);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& im = gif->SavedImages[i];
    GifOracleFrame f;
    f.left = im.ImageDesc.Left;
    f.top = im.ImageDesc.Top;
    f.width = im.ImageDesc.Width;
    f.height = im.ImageDesc.Height;
    f.interlaced = im.ImageDesc.Interlace;
    f.localColors = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap->ColorCount : 0;
    f.localTable = tableOf(im.ImageDesc.ColorMap);
    GraphicsControlBlock gcb;
    // Fails when the frame has no graphic control block, which leaves the defaults in place, such
    // as transparent = -1.
    if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
      for (int e = 0; e < im.ExtensionBlockCount; ++e)
        if (im.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE) f.hasControl = true;
      f.disposal = gcb.DisposalMode;
      f.userInput = gcb.UserInputFlag;
      f.delay = gcb.DelayTime;
      f.transparent = gcb.TransparentColor;
    }
    const std::size_t w = std::size_t(f.width), h = std::size_t(f.height);
    f.indices.assign(w * h, 0);
    // DGifSlurp has already put interlaced rows in display order.
    if (im.RasterBits) std::memcpy(f.indices.data(), im.RasterBits, w * h);
    o.frames.push_back(std::move(f));
  }
  DGifCloseFile(gif, &err);
  return o;
}

}  // namespace qvtest

