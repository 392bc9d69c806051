// The sequential decoder context of a JPEG file, shared by the example
// programs: a stream over the file, then the baseline context, or the
// progressive one when the baseline context refuses the frame (14), which
// reads the file again from its start. The record frees all three.
#ifndef QV_EXAMPLES_JPEG_OPEN_H
#define QV_EXAMPLES_JPEG_OPEN_H

#include <cstdio>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvf/base/qvberror.h"

struct SequentialJpeg {
  DTStream* stream = nullptr;
  SeqdecJpegContext* context = nullptr;
  SeqdecJpegProgressiveContext* progressive = nullptr;

  SequentialJpeg() = default;
  SequentialJpeg(const SequentialJpeg&) = delete;
  SequentialJpeg& operator=(const SequentialJpeg&) = delete;
  ~SequentialJpeg() {
    seqdec_jpeg_baseline_destroy(context);
    seqdec_jpeg_progressive_destroy(progressive);
    dtstream_destroy(stream);
  }
  // What qvbseqdec_jpegCreate takes: the context and its header.
  void* jpegContext() const { return progressive ? static_cast<void*>(progressive) : static_cast<void*>(context); }
  qvbjpegHeader* header() const { return progressive ? progressive->header : context->header; }
};

// Opens path; prints why and answers false when it cannot.
inline bool openSequentialJpeg(const char* path, SequentialJpeg* j) {
  DRESULT r = dtstream_createMemFileOrFileStream(path, 32768, &j->stream);
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: cannot open (%d)\n", path, r);
    return false;
  }
  r = seqdec_jpeg_baseline_create(j->stream, nullptr, &j->context);
  if (r == QVB_E_UNSUPPORTED_CODING) {
    r = dtstream_seek(j->stream, 0);
    if (r == QVB_OK) r = seqdec_jpeg_progressive_create(j->stream, nullptr, &j->progressive);
  }
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: not a JPEG this decoder takes (%d)\n", path, r);
    return false;
  }
  return true;
}

#endif
