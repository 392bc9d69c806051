// The GIF adapter record and the composition machine behind the decoder
// objects (dtgif.cpp wraps them; the tests drive them). Not exported.
//
// The record owns the codec, its resume registry, the canvas of the logical
// screen and, while frames are composed, the frame buffer and the save
// buffer of a frame with disposal 3. States, as the adapter numbers them:
// 2 created, 3 header iterator made, 4 header parsed (canvas allocated),
// 0 header failed, 5 setting up frame `composed`, 6 starting its LZW data,
// 7 decoding and drawing it, 8 the canvas shows the selected frame,
// 1 composition failed.
#ifndef DTGIF_INTERNAL_H
#define DTGIF_INTERNAL_H

#include <cstdint>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvbgeom.h"

struct DTStream;

namespace qv::gif {

enum AdapterState : std::uint32_t {
  kStateHeaderFailed = 0,
  kStateComposeFailed = 1,
  kStateCreated = 2,
  kStateHeaderIterator = 3,
  kStateHeaderParsed = 4,
  kStateSetUp = 5,
  kStateStartData = 6,
  kStateDraw = 7,
  kStateShown = 8,
};

// The composition part of the adapter record (fields 1 to 24 of the design,
// in order); the decoder object's private record adds the property record.
struct GifComposer {
  std::uint32_t state;
  DTStream* stream;       // not owned
  QvbGifDecoder* codec;   // owned; null until the header is parsed
  qvbcrt* registry;       // owned; the resume context of the codec calls
  std::uint32_t bytesPerPixel;  // 1 (palette indices) or 4 (A, R, G, B)
  std::uint32_t bgColor[3];     // dtgif_setBgColor, stored only
  std::uint32_t canvasSize;     // bytes, checked against the decode-buffer limit
  std::uint8_t* canvas;         // owned, W x H x bytesPerPixel
  std::uint32_t frameBufferSize;
  std::uint8_t* frameBuffer;    // owned while a frame is decoded through it
  std::uint32_t saveSize;
  std::uint8_t* save;           // owned while a disposal-3 frame is on the canvas
  std::uint32_t selected;
  std::int32_t composed;        // frame being composed or composed last; -1 none
  std::uint32_t bgBlend;        // never set: background blending off
  std::uint32_t useFrameBuffer; // the current frame is drawn through the frame buffer
  std::uint32_t savedLeft, savedTop, savedWidth, savedHeight;
  std::uint32_t remaining;      // pixels of the current frame still to decode
  DRESULT decodeResult;         // for getDecodeResult
};

// Sets up a record over the stream (state 2) with its registry: -255 or 6.
DRESULT composerInit(GifComposer* c, DTStream* stream);
// Frees everything the record owns (null accepted).
void composerRelease(GifComposer* c);
// One call of the header iterator: -254 when parsed (state 4), 1537, or an
// error with state 0.
DRESULT composerHeaderStep(GifComposer* c);
// What a preparation does before its iterator runs: -255, 5 in state 0, 6
// when the fresh registry cannot be made (nothing changed then).
DRESULT composerBeginPrepare(GifComposer* c);
// One call of the composition iterator: -255 (call again), -254 when the
// canvas shows the selected frame, 1537, or an error with state 1.
DRESULT composerStep(GifComposer* c);
// The region decoder goes away or a new one is made: the frame and save
// buffers are freed and the record is left so that the next preparation
// composes from a sound canvas.
void composerDropBuffers(GifComposer* c);
// Reads a rectangle (reduced by factor) of the canvas into a 0x4 or 0x40
// bitmap: -255; 8 before the canvas shows the selected frame; 5 for another
// bitmap mode; 3 for a rectangle outside the reduced canvas or a bad factor;
// 14 for a palette canvas without colour map.
DRESULT composerReadCanvas(const GifComposer* c, const DTRect* rect, std::int32_t factor, DTBitmap* bitmap);

}  // namespace qv::gif

// The decoder's private record: the composition, then the image-property
// record handed out for DTIMAGEPROPERTY_IID (its context: this record).
struct DTGifDecoder {
  qv::gif::GifComposer composer;
  DTImageProperty property;
};

#endif
