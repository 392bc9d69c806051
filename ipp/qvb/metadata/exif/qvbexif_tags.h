/* Typed accessors of 67 well-known Exif, GPS and thumbnail tags: a public
 * layer on sessions (exif_getTag / exif_setTag + Name) and a typed layer on
 * trees (exif_get / exif_set + typed name), both generated from the one
 * table below, which the tests also walk.
 *
 * Getters read by the stored type and count. Integer families take BYTE,
 * SHORT or LONG (a SHORT getter keeps the low 16 bits of a LONG); rational
 * families take RATIONAL or SRATIONAL, or an integer as value/1. Absent: 1028;
 * an entry that cannot give the value (other type, short count, count 0):
 * 16; the outputs are 0 either way. Copies are bounded: ASCII getters take
 * (buffer or null, in/out length) and always end the copy with a zero within
 * the length; reference letters copy 2 bytes, BYTE getters 1, four-byte
 * getters 4 (GPSVersion takes a length like ASCII), zero-filled.
 * Setters: 6 without memory leaves the old entry; an ASCII string whose
 * count would pass 65,535 gives 3. */
#ifndef QVBEXIF_TAGS_H
#define QVBEXIF_TAGS_H

#include "qvb/metadata/exif/qvbexif_session.h"

/* X(public name, typed name, tag, IFD, sub-directory, family). Families:
 * TRIPLE (RATIONAL x 3, given last first), RAT (RATIONAL), SRAT (SRATIONAL),
 * SHORT, GAIN (written SHORT, read from SHORT or RATIONAL), LONG, ASCII, REF
 * (ASCII x 2), BYTE, UNDEF4 (UNDEFINED x 4), BYTE4 (BYTE x 4, with a length). */
#define QVB_EXIF_TAGS(X)                                                          \
  X(Make, Make, 0x010F, 0, 0, ASCII)                                              \
  X(Model, Model, 0x0110, 0, 0, ASCII)                                            \
  X(Orientation, Orientation, 0x0112, 0, 0, SHORT)                                \
  X(XResolution, XResolution, 0x011A, 0, 0, RAT)                                  \
  X(YResolution, YResolution, 0x011B, 0, 0, RAT)                                  \
  X(ResolutionUnit, ResolutionUnit, 0x0128, 0, 0, SHORT)                          \
  X(DateTime, DateTime, 0x0132, 0, 0, ASCII)                                      \
  X(YCbCrPositioning, YCbCrPositioning, 0x0213, 0, 0, SHORT)                      \
  X(ExifIdPointer, ExifIdPointer, 0x8769, 0, 0, LONG)                             \
  X(ExposureTime, ExposureTime, 0x829A, 0, 1, RAT)                                \
  X(FNumber, FNumber, 0x829D, 0, 1, RAT)                                          \
  X(ISOSpeedRatings, ISOSpeedRatings, 0x8827, 0, 1, SHORT)                        \
  X(ExifVersion, ExifVersion, 0x9000, 0, 1, UNDEF4)                               \
  X(DateTimeOriginal, DateTimeOriginal, 0x9003, 0, 1, ASCII)                      \
  X(DateTimeDigitized, DateTimeDigitized, 0x9004, 0, 1, ASCII)                    \
  X(ComponentsConfiguration, ComponentsConfiguration, 0x9101, 0, 1, UNDEF4)       \
  X(ShutterSpeedValue, ShutterSpeedValue, 0x9201, 0, 1, SRAT)                     \
  X(ApertureValue, ApertureValue, 0x9202, 0, 1, RAT)                              \
  X(LightSource, LightSource, 0x9208, 0, 1, SHORT)                                \
  X(Flash, Flash, 0x9209, 0, 1, SHORT)                                            \
  X(FocalLength, FocalLength, 0x920A, 0, 1, RAT)                                  \
  X(FlashPixVersion, FlashPixVersion, 0xA000, 0, 1, UNDEF4)                       \
  X(ColorSpace, ColorSpace, 0xA001, 0, 1, SHORT)                                  \
  X(PixelXDimension, PixelXDimension, 0xA002, 0, 1, SHORT)                        \
  X(PixelYDimension, PixelYDimension, 0xA003, 0, 1, SHORT)                        \
  X(CustomRendered, CustomRendered, 0xA401, 0, 1, SHORT)                          \
  X(ExposureMode, ExposureMode, 0xA402, 0, 1, SHORT)                              \
  X(WhiteBalance, WhiteBalance, 0xA403, 0, 1, SHORT)                              \
  X(DigitalZoomRatio, DigitalZoomRatio, 0xA404, 0, 1, RAT)                        \
  X(SceneCaptureType, SceneCaptureType, 0xA406, 0, 1, SHORT)                      \
  X(GainControl, GainControl, 0xA407, 0, 1, GAIN)                                 \
  X(InteroperabilityIndex, InteroperabilityIndex, 0x0001, 0, 2, ASCII)            \
  X(InteroperabilityVersion, InteroperabilityVersion, 0x0002, 0, 2, UNDEF4)       \
  X(GPSVersion, GPSVersion, 0x0000, 0, 3, BYTE4)                                  \
  X(GPSLatitudeReference, GPSLatitudeRef, 0x0001, 0, 3, REF)                      \
  X(GPSLatitude, GPSLatitude, 0x0002, 0, 3, TRIPLE)                               \
  X(GPSLongitudeReference, GPSLongitudeRef, 0x0003, 0, 3, REF)                    \
  X(GPSLongitude, GPSLongitude, 0x0004, 0, 3, TRIPLE)                             \
  X(GPSAltitudeReference, GPSAltitudeRef, 0x0005, 0, 3, BYTE)                     \
  X(GPSAltitude, GPSAltitude, 0x0006, 0, 3, RAT)                                  \
  X(GPSTimeStamp, GPSTimeStamp, 0x0007, 0, 3, TRIPLE)                             \
  X(GPSSatellites, GPSSatellites, 0x0008, 0, 3, ASCII)                            \
  X(GPSStatus, GPSStatus, 0x0009, 0, 3, REF)                                      \
  X(GPSMeasureMode, GPSMeasureMode, 0x000A, 0, 3, REF)                            \
  X(GPSDOP, GPSDOP, 0x000B, 0, 3, RAT)                                            \
  X(GPSSpeedRef, GPSSpeedRef, 0x000C, 0, 3, REF)                                  \
  X(GPSSpeed, GPSSpeed, 0x000D, 0, 3, RAT)                                        \
  X(GPSTrackRef, GPSTrackRef, 0x000E, 0, 3, REF)                                  \
  X(GPSTrack, GPSTrack, 0x000F, 0, 3, RAT)                                        \
  X(GPSImgDirectionRef, GPSImgDirectionRef, 0x0010, 0, 3, REF)                    \
  X(GPSImgDirection, GPSImgDirection, 0x0011, 0, 3, RAT)                          \
  X(GPSMapDatum, GPSMapDatum, 0x0012, 0, 3, ASCII)                                \
  X(GPSDestLatitudeRef, GPSDestLatitudeRef, 0x0013, 0, 3, REF)                    \
  X(GPSDestLatitude, GPSDestLatitude, 0x0014, 0, 3, TRIPLE)                       \
  X(GPSDestLongitudeRef, GPSDestLongitudeRef, 0x0015, 0, 3, REF)                  \
  X(GPSDestLongitude, GPSDestLongitude, 0x0016, 0, 3, TRIPLE)                     \
  X(GPSDestBearingRef, GPSDestBearingRef, 0x0017, 0, 3, REF)                      \
  X(GPSDestBearing, GPSDestBearing, 0x0018, 0, 3, RAT)                            \
  X(GPSDestDistanceRef, GPSDestDistanceRef, 0x0019, 0, 3, REF)                    \
  X(GPSDestDistance, GPSDestDistance, 0x001A, 0, 3, RAT)                          \
  X(ThumbCompression, ThumbCompression, 0x0103, 1, 0, SHORT)                      \
  X(ThumbOrientation, ThumbOrientation, 0x0112, 1, 0, SHORT)                      \
  X(ThumbXResolution, ThumbXResolution, 0x011A, 1, 0, RAT)                        \
  X(ThumbYResolution, ThumbYResolution, 0x011B, 1, 0, RAT)                        \
  X(ThumbResolutionUnit, ThumbResolutionUnit, 0x0128, 1, 0, SHORT)                \
  X(JpegInterchangeFormat, JpegInterchangeFormat, 0x0201, 1, 0, LONG)             \
  X(JpegInterchangeFormatLength, JpegInterchangeFormatLength, 0x0202, 1, 0, LONG)

/* The argument lists of each family: getter, setter. */
#define QVB_EXIF_GET_ARGS_TRIPLE uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*
#define QVB_EXIF_SET_ARGS_TRIPLE uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t
#define QVB_EXIF_GET_ARGS_RAT uint32_t*, uint32_t*
#define QVB_EXIF_SET_ARGS_RAT uint32_t, uint32_t
#define QVB_EXIF_GET_ARGS_SRAT uint32_t*, uint32_t*
#define QVB_EXIF_SET_ARGS_SRAT uint32_t, uint32_t
#define QVB_EXIF_GET_ARGS_SHORT uint32_t*
#define QVB_EXIF_SET_ARGS_SHORT uint32_t
#define QVB_EXIF_GET_ARGS_GAIN uint32_t*
#define QVB_EXIF_SET_ARGS_GAIN uint32_t
#define QVB_EXIF_GET_ARGS_LONG uint32_t*
#define QVB_EXIF_SET_ARGS_LONG uint32_t
#define QVB_EXIF_GET_ARGS_ASCII char*, uint32_t*
#define QVB_EXIF_SET_ARGS_ASCII const char*
#define QVB_EXIF_GET_ARGS_REF char*
#define QVB_EXIF_SET_ARGS_REF const char*
#define QVB_EXIF_GET_ARGS_BYTE uint8_t*
#define QVB_EXIF_SET_ARGS_BYTE const uint8_t*
#define QVB_EXIF_GET_ARGS_UNDEF4 uint8_t*
#define QVB_EXIF_SET_ARGS_UNDEF4 const uint8_t*
#define QVB_EXIF_GET_ARGS_BYTE4 uint8_t*, uint32_t*
#define QVB_EXIF_SET_ARGS_BYTE4 const uint8_t*

#define QVB_EXIF_DECLARE_ACCESSORS(pub, typed, tag, ifd, sub, fam)                    \
  QV_API DRESULT exif_getTag##pub(ExifSession* session, QVB_EXIF_GET_ARGS_##fam);    \
  QV_API DRESULT exif_setTag##pub(ExifSession* session, QVB_EXIF_SET_ARGS_##fam);    \
  QV_API DRESULT exif_get##typed(const ExifTree* tree, QVB_EXIF_GET_ARGS_##fam);     \
  QV_API DRESULT exif_set##typed(ExifTree* tree, QVB_EXIF_SET_ARGS_##fam);

QV_BEGIN_DECLS

QVB_EXIF_TAGS(QVB_EXIF_DECLARE_ACCESSORS)

/* Typed helpers of the pointer and strip tags, all LONG x 1. */
QV_API DRESULT exif_getGPSIdPointer(const ExifTree* tree, uint32_t* out);
QV_API DRESULT exif_setGPSIdPointer(ExifTree* tree, uint32_t value);
QV_API DRESULT exif_setExifInteropOffset(ExifTree* tree, uint32_t value);
QV_API DRESULT exif_setStripOffsets(ExifTree* tree, uint32_t value);
QV_API DRESULT exif_setStripByteCounts(ExifTree* tree, uint32_t value);

QV_END_DECLS

#endif
