/* The 128-bit GCC vector types the SIMD kernels share (one source becomes
 * SSE2 on x86 and NEON on 32-bit ARM) and unaligned 16-byte loads and
 * stores. Internal to the library: never part of an interface.
 *
 * What matters: the types are plain vector-extension types, so the same
 * typedef in two kernels is one type; loads and stores go through memcpy, so
 * no pointer needs an alignment and no type is read through another. */
#ifndef QV_QVBSIMD_H
#define QV_QVBSIMD_H

#include <cstdint>
#include <cstring>

namespace qvsimd {

typedef uint8_t V16u8 __attribute__((vector_size(16)));
typedef uint16_t V8u16 __attribute__((vector_size(16)));
typedef int16_t V8s16 __attribute__((vector_size(16)));
typedef uint32_t V4u32 __attribute__((vector_size(16)));
typedef int32_t V4s32 __attribute__((vector_size(16)));
typedef uint64_t V2u64 __attribute__((vector_size(16)));
typedef int64_t V2s64 __attribute__((vector_size(16)));

/* 16 bytes at p as a vector of type V (bytes unless asked otherwise). */
template <class V = V16u8>
inline V load16(const uint8_t* p) {
  V v;
  std::memcpy(&v, p, 16);
  return v;
}
template <class V>
inline void store16(uint8_t* p, V v) {
  std::memcpy(p, &v, 16);
}

}  // namespace qvsimd

#endif
