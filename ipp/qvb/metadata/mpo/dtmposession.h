/* MPO sessions: multi-picture files (the CIPA multi-picture format, MPF) as
 * a list of pictures with their MP attributes.
 *
 * An MPO file is JPEG pictures back to back; each carries an APP2 "MPF"
 * segment after its JFIF header, the first one with the MP index (number of
 * images, one 16-byte entry per picture with its attribute, size and
 * offset, the image unique IDs, total frames) and every one with its own
 * attributes (individual number, panorama and stereo geometry).
 *
 * Reading (dtmposession_createFromMpoStream) copies every picture into its
 * own memory stream, which opens like a single JPEG. Writing
 * (dtmposession_finalize) lays the session's pictures, given as streams or
 * encoded into the session, out as one MPO through a stepped iterator.
 *
 * Image numbers n count from 0. Every function answers 3 for a null session
 * or out pointer; n not below the number of images gives 7 (the session
 * record itself always stands for image 0, so image 0's attributes can be
 * set before any picture is added), and a list of records shorter than n
 * gives 12. Getters give 7 for an attribute that is not present. */
#ifndef DTMPOSESSION_H
#define DTMPOSESSION_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct DTMpoSession DTMpoSession;
struct DTEncoder;

/* Most pictures a session holds (the index areas of a written file have
 * room for 512 entries and 512 IDs). */
#define DTMPO_MAX_IMAGES 512u
/* Bytes of an image unique ID in the file; the session keeps it with a
 * terminating zero. */
#define DTMPO_UID_BYTES 33u

/* MP tags. */
#define DTMPO_TAG_MPF_VERSION 0xB000u
#define DTMPO_TAG_NUMBER_OF_IMAGES 0xB001u
#define DTMPO_TAG_MP_ENTRY 0xB002u
#define DTMPO_TAG_IMAGE_UID_LIST 0xB003u
#define DTMPO_TAG_TOTAL_FRAMES 0xB004u
#define DTMPO_TAG_MP_INDIVIDUAL_NUM 0xB101u
#define DTMPO_TAG_PAN_ORIENTATION 0xB201u
#define DTMPO_TAG_PAN_OVERLAP_H 0xB202u
#define DTMPO_TAG_PAN_OVERLAP_V 0xB203u
#define DTMPO_TAG_BASE_VIEWPOINT_NUM 0xB204u
#define DTMPO_TAG_CONVERGENCE_ANGLE 0xB205u
#define DTMPO_TAG_BASELINE_LENGTH 0xB206u
#define DTMPO_TAG_VERTICAL_DIVERGENCE 0xB207u
#define DTMPO_TAG_AXIS_DISTANCE_X 0xB208u
#define DTMPO_TAG_AXIS_DISTANCE_Y 0xB209u
#define DTMPO_TAG_AXIS_DISTANCE_Z 0xB20Au
#define DTMPO_TAG_YAW_ANGLE 0xB20Bu
#define DTMPO_TAG_PITCH_ANGLE 0xB20Cu
#define DTMPO_TAG_ROLL_ANGLE 0xB20Du

/* Attribute word of the first picture added: a multi-frame disparity
 * (stereo) picture. */
#define DTMPO_DEFAULT_ATTRIBUTE 0x00020002u

typedef struct DTMpoRational {
  uint32_t numerator;
  uint32_t denominator;
} DTMpoRational;

typedef struct DTMpoSRational {
  int32_t numerator;
  int32_t denominator;
} DTMpoSRational;

/* ---- session life ---- */
/* Defaults: MPFVersion, NumberOfImages (0) and MPIndividualNum present,
 * BaseViewpointNum 1, ConvergenceAngle and BaselineLength
 * 0xFFFFFFFF/0xFFFFFFFF. 6 without memory. */
QV_API DRESULT dtmposession_create(DTMpoSession** out);
/* Reads an MPO (or a plain JPEG: no pictures) from the stream's position.
 * Every picture's position and size must lie inside the stream and their
 * sizes together may not pass its length (16); an empty entry gives 3, more
 * than 512 pictures 5, a stream that cannot seek 12; the decoder's and the
 * stream's codes pass through. On failure *out is null. */
QV_API DRESULT dtmposession_createFromMpoStream(DTMpoSession** out, DTStream* stream);
/* Frees every record with what it owns (encoders before their streams).
 * Null is accepted. A finalize iterator must be destroyed first. */
QV_API void dtmposession_destroy(DTMpoSession* session);

/* ---- index values ---- */
QV_API DRESULT dtmposession_getNumberOfImages(DTMpoSession* session, uint32_t ignored, uint32_t* out);
QV_API DRESULT dtmposession_getTotalFrames(DTMpoSession* session, uint32_t ignored, uint32_t* out);
QV_API DRESULT dtmposession_setTotalFrames(DTMpoSession* session, uint32_t ignored, uint32_t value);
QV_API DRESULT dtmposession_removeTotalFrames(DTMpoSession* session);

/* Entry n of the MP entry table. get: 7 when MPEntry is absent, 12 without
 * a table; set: 12 in both cases. */
QV_API DRESULT dtmposession_getIndividualImageAttribute(DTMpoSession* session, uint32_t n, uint32_t* out);
QV_API DRESULT dtmposession_setIndividualImageAttribute(DTMpoSession* session, uint32_t n, uint32_t attribute);
QV_API DRESULT dtmposession_getDependentImage1EntryNumber(DTMpoSession* session, uint32_t n, uint16_t* out);
QV_API DRESULT dtmposession_setDependentImage1EntryNumber(DTMpoSession* session, uint32_t n, uint16_t value);
QV_API DRESULT dtmposession_getDependentImage2EntryNumber(DTMpoSession* session, uint32_t n, uint16_t* out);
QV_API DRESULT dtmposession_setDependentImage2EntryNumber(DTMpoSession* session, uint32_t n, uint16_t value);

/* Image n's ID (zero-terminated, at most 33 characters): 7 unless
 * ImageUIDList is present or when image n has none, 12 without a list. */
QV_API DRESULT dtmposession_getIndividualImageUniqueID(DTMpoSession* session, uint32_t n, const char** out);
/* Marks ImageUIDList present and keeps the first 33 characters of id. */
QV_API DRESULT dtmposession_setIndividualImageUniqueID(DTMpoSession* session, uint32_t n, const char* id);

/* ---- pictures ---- */
/* Image n's stream (owned by the session unless the caller added it). */
QV_API DRESULT dtmposession_getStream(DTMpoSession* session, uint32_t n, DTStream** out);
/* Image n's record, whose first member is its image buffer: direct access
 * to the encoded bytes of a picture read from a file or encoded here. */
QV_API DRESULT dtmposession_uthGetBuffer(DTMpoSession* session, uint32_t n, DTBuffer** out);
/* 1 when the tag's presence bit is set in image n's record, else 0 (also
 * for a null session, a bad n or an unknown tag). */
QV_API uint32_t dtmposession_tagExists(DTMpoSession* session, uint32_t n, uint32_t tag);

/* ---- per-image attributes ---- */
QV_API DRESULT dtmposession_getMPIndividualNum(DTMpoSession* session, uint32_t n, uint32_t* out);

QV_API DRESULT dtmposession_getPanOrientation(DTMpoSession* session, uint32_t n, uint32_t* out);
QV_API DRESULT dtmposession_setPanOrientation(DTMpoSession* session, uint32_t n, uint32_t value);
QV_API DRESULT dtmposession_removePanOrientation(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getPanOverlap_H(DTMpoSession* session, uint32_t n, DTMpoRational* out);
QV_API DRESULT dtmposession_setPanOverlap_H(DTMpoSession* session, uint32_t n, uint32_t numerator,
                                            uint32_t denominator);
QV_API DRESULT dtmposession_removePanOverlap_H(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getPanOverlap_V(DTMpoSession* session, uint32_t n, DTMpoRational* out);
QV_API DRESULT dtmposession_setPanOverlap_V(DTMpoSession* session, uint32_t n, uint32_t numerator,
                                            uint32_t denominator);
QV_API DRESULT dtmposession_removePanOverlap_V(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getBaseViewpointNum(DTMpoSession* session, uint32_t n, uint32_t* out);
QV_API DRESULT dtmposession_setBaseViewpointNum(DTMpoSession* session, uint32_t n, uint32_t value);
QV_API DRESULT dtmposession_removeBaseViewpointNum(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getConvergenceAngle(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setConvergenceAngle(DTMpoSession* session, uint32_t n, int32_t numerator,
                                                int32_t denominator);
QV_API DRESULT dtmposession_removeConvergenceAngle(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getBaselineLength(DTMpoSession* session, uint32_t n, DTMpoRational* out);
QV_API DRESULT dtmposession_setBaselineLength(DTMpoSession* session, uint32_t n, uint32_t numerator,
                                              uint32_t denominator);
QV_API DRESULT dtmposession_removeBaselineLength(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getVerticalDivergence(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setVerticalDivergence(DTMpoSession* session, uint32_t n, int32_t numerator,
                                                  int32_t denominator);
QV_API DRESULT dtmposession_removeVerticalDivergence(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getAxisDistance_X(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setAxisDistance_X(DTMpoSession* session, uint32_t n, int32_t numerator,
                                              int32_t denominator);
QV_API DRESULT dtmposession_removeAxisDistance_X(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getAxisDistance_Y(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setAxisDistance_Y(DTMpoSession* session, uint32_t n, int32_t numerator,
                                              int32_t denominator);
QV_API DRESULT dtmposession_removeAxisDistance_Y(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getAxisDistance_Z(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setAxisDistance_Z(DTMpoSession* session, uint32_t n, int32_t numerator,
                                              int32_t denominator);
QV_API DRESULT dtmposession_removeAxisDistance_Z(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getYawAngle(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setYawAngle(DTMpoSession* session, uint32_t n, int32_t numerator,
                                        int32_t denominator);
QV_API DRESULT dtmposession_removeYawAngle(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getPitchAngle(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setPitchAngle(DTMpoSession* session, uint32_t n, int32_t numerator,
                                          int32_t denominator);
QV_API DRESULT dtmposession_removePitchAngle(DTMpoSession* session, uint32_t n);
QV_API DRESULT dtmposession_getRollAngle(DTMpoSession* session, uint32_t n, DTMpoSRational* out);
QV_API DRESULT dtmposession_setRollAngle(DTMpoSession* session, uint32_t n, int32_t numerator,
                                         int32_t denominator);
QV_API DRESULT dtmposession_removeRollAngle(DTMpoSession* session, uint32_t n);

/* ---- writing ---- */
/* Adds a finished JPEG picture; the stream stays the caller's and must live
 * until the session is finalized. 5 with 512 pictures, 6 without memory. */
QV_API DRESULT dtmposession_addSourceStream(DTMpoSession* session, DTStream* stream);
/* Adds a picture encoded into the session: *out is a JPEG encoder writing
 * into a memory stream of the session, owned by the session, driven by the
 * caller to its end before finalize. 5 with 512 pictures, 6 without memory. */
QV_API DRESULT dtmposession_createJpegEncoder(DTMpoSession* session, struct DTEncoder** out);
/* Writes the session as one MPO to the output at its position. With an out
 * pointer, a public iterator (duvo_doNextIteration, qvbiterator_*) is handed
 * out and -255 returned: each step does a bounded slice and answers -255
 * until the file is complete, then -254; errors end it. Without one, the
 * work runs to its end: -255 or the failing step's code. Checked before the
 * first byte: no pictures 8; an output or picture stream that cannot seek
 * 12; a picture that does not begin with SOI and a JFIF APP0 12; index tags
 * outside image 0 5; an image without ID while ImageUIDList is present 5; a
 * segment length below 2 or a picture without SOI or EOI 16. A later
 * finalize appends the pictures added since to the same output (another
 * stream: 8); after a failure the next one writes everything again. */
QV_API DRESULT dtmposession_finalize(DTMpoSession* session, DTStream* output, DTIterator** outIterator);
/* The step of the finalize iterator (its context is the finalize job). */
QV_API DRESULT dtmposession_encodeStep(void* job);

/* Field writers: each one write lock; 12 when fewer bytes are granted. */
QV_API DRESULT dtmposession_writeUInt16BE(DTStream* stream, uint16_t value);
QV_API DRESULT dtmposession_writeUInt8(DTStream* stream, uint8_t value);
QV_API DRESULT dtmposession_writeUInt32(DTStream* stream, uint32_t value);
QV_API DRESULT dtmposession_writeUInt16(DTStream* stream, uint16_t value);
QV_API DRESULT dtmposession_writeIfdEntry(DTStream* stream, uint16_t tag, uint16_t type, uint32_t count,
                                          uint32_t value);

QV_END_DECLS

#endif
