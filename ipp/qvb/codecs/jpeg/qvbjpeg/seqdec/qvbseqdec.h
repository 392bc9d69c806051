/* The sequential decoder object and the JPEG constructors.
 *
 * A QvbSeqDecoder binds a format decoder's context to a decode step and to
 * the scanline processor that receives the decoded rows. A driver calls the
 * optional pre-step hook and then the decode step until the status word
 * says finished (2) or failed (1); 3 asks for another call (a step that ran
 * out of stream data answers 1537 with status 3 and resumes where it
 * stopped when called again after the stream was fed).
 *
 * The JPEG constructors ask the processor's start callback for the scale
 * (1, 2, 4 or 8; anything else is refused with 3), set the decoder context
 * up at that scale and give the object no destroy callback: the JPEG
 * context outlives the object and is destroyed by its owner (baseline:
 * seqdec_jpeg_baseline_destroy; progressive: seqdec_jpeg_progressive_destroy;
 * qvbseqdec_getJpegHeader tells which). */
#ifndef QVBSEQDEC_H
#define QVBSEQDEC_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct QvbScanProc;
struct QvbSeqDecoder;
struct SeqdecJpegContext;
struct SeqdecJpegSettings;
struct qvbjpegHeader;

/* Status words of the decode step. */
#define QVBSEQDEC_STATUS_ERROR 1u
#define QVBSEQDEC_STATUS_DONE 2u
#define QVBSEQDEC_STATUS_AGAIN 3u

typedef void (*QvbSeqDecoderDestroyFn)(void* context);
typedef void (*QvbSeqDecoderHookFn)(struct QvbSeqDecoder* object);
typedef DRESULT (*QvbSeqDecoderStepFn)(struct QvbSeqDecoder* object, uint32_t* status);

/* Where an interrupted baseline decode step stands (private to the step). */
typedef struct QvbSeqDecoderResume {
  uint32_t active;      /* a decode is under way */
  uint32_t waitingLock; /* the bit reader waits for stream data */
  uint32_t restartPending; /* a restart marker is to be passed before the next MCU */
  uint32_t mcuIndex;    /* MCUs decoded so far in this call */
  uint32_t mcuInRow;
  uint32_t rowsInGroup;
} QvbSeqDecoderResume;

typedef struct QvbSeqDecoder {
  void* context;                  /* not owned unless destroy frees it */
  QvbSeqDecoderDestroyFn destroy; /* called on the context by qvbseqdec_destroy, or null */
  QvbSeqDecoderHookFn preStep;    /* optional; qvbseqdec_create leaves it null */
  QvbSeqDecoderStepFn decode;
  struct QvbScanProc* scanProc;
  uint32_t creatorValue; /* passed through from the creator */
  uint32_t state;        /* 1 at creation */
  uint32_t baseline;     /* non-zero when the context is known to be a baseline JPEG context */
  uint32_t width;
  uint32_t height;
  int32_t colorMode; /* 0 for JPEG objects */
  QvbSeqDecoderResume resume;
} QvbSeqDecoder;

/* Image information of qvbseqdec_getImageInfo. */
typedef struct QvbSeqDecoderInfo {
  uint32_t width;
  uint32_t height;
  int32_t colorMode;
} QvbSeqDecoderInfo;

/* -255 with a zeroed object in *out (state 1); 6 with *out null. The hook
 * argument is not stored. */
QV_API DRESULT qvbseqdec_create(void* context, QvbSeqDecoderDestroyFn destroy, QvbSeqDecoderHookFn hook,
                                QvbSeqDecoderStepFn decode, struct QvbScanProc* scanProc, uint32_t creatorValue,
                                QvbSeqDecoder** out);
/* Null is accepted. Calls the destroy callback on the context when set. */
QV_API void qvbseqdec_destroy(QvbSeqDecoder* object);
/* -255 with width, height and colour mode; 5 while the picture size is not
 * known yet (width 0); 3 for null arguments. */
QV_API DRESULT qvbseqdec_getImageInfo(const QvbSeqDecoder* object, QvbSeqDecoderInfo* info);

/* The main constructor. context is a SeqdecJpegContext for a baseline
 * header and a SeqdecJpegProgressiveContext for a progressive one (the
 * header decides; a context whose own header is of the other kind is
 * refused with 3). A progressive object decodes a few bands per step
 * (creatorValue is its budget) and answers status 3 until it is done. */
QV_API DRESULT qvbseqdec_jpegCreate(struct QvbScanProc* scanProc, void* context, struct qvbjpegHeader* header,
                                    uint32_t creatorValue, uint32_t ignored, QvbSeqDecoder** out);
/* Baseline pictures only (a progressive header gives 4). Decodes MCU rows
 * firstMcuRow .. firstMcuRow + mcuRowCount - 1 only, whose entropy-coded
 * data begins bitOffset bits after the first-MCU position. */
QV_API DRESULT qvbseqdec_jpegCreate_slice(struct QvbScanProc* scanProc, struct SeqdecJpegContext* context,
                                          struct qvbjpegHeader* header, uint32_t bitOffset, uint32_t firstMcuRow,
                                          uint32_t mcuRowCount, QvbSeqDecoder** out);
/* Over a context prepared by seqdec_jpeg_baseline_reinit: the context keeps
 * its scale; the scale the start callback answers is not applied. */
QV_API DRESULT qvbseqdec_create_fromReinited(struct QvbScanProc* scanProc, struct SeqdecJpegContext* context,
                                             QvbSeqDecoder** out);
QV_API DRESULT qvbseqdec_getJpegHeader(const QvbSeqDecoder* object, struct qvbjpegHeader** out);
/* The settings block of a baseline object's context; 3 for a progressive
 * object (its context has no settings block). */
QV_API DRESULT qvbseqdec_getJpegSettings(const QvbSeqDecoder* object, struct SeqdecJpegSettings** out);

QV_END_DECLS

#endif
