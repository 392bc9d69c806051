/* The sampling id: the JPEG sampling factors of up to four components packed
 * in one word. Components 0-2 take one byte each from bit 16 down, H in the
 * high nibble; component 3's nibbles stand in the top byte with V above H:
 *   (H0 << 20) | (V0 << 16) | (H1 << 12) | (V1 << 8) | (H2 << 4) | V2 | (H3 << 24) | (V3 << 28).
 * Every module that unpacks an id reads it through these two functions, so
 * the odd placement of the fourth component is written down once. */
#ifndef QVBSAMPLING_H
#define QVBSAMPLING_H

#include <stdint.h>

static inline uint32_t qvb_samplingH(uint32_t id, uint32_t component) {
  static const uint8_t kShift[4] = {20, 12, 4, 24};
  return (id >> kShift[component & 3]) & 15u;
}

static inline uint32_t qvb_samplingV(uint32_t id, uint32_t component) {
  static const uint8_t kShift[4] = {16, 8, 0, 28};
  return (id >> kShift[component & 3]) & 15u;
}

#endif
