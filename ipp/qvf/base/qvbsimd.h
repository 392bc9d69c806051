/* The 128-bit GCC vector types the SIMD kernels share (one source becomes
 * SSE2 on x86 and NEON on 32-bit ARM), unaligned 16-byte loads and stores,
 * and the one lane shuffle every kernel uses. Internal to the library: never
 * part of an interface.
 *
 * What matters: the types are plain vector-extension types, so the same
 * typedef in two kernels is one type; loads and stores go through memcpy, so
 * no pointer needs an alignment and no type is read through another. The two
 * compilers name their shuffle builtins differently (GCC takes a mask vector,
 * clang a list of constants); shuffle<...> hides which one is used, and its
 * indices are template arguments so both see compile-time constants and emit
 * the same single permute. */
#ifndef QV_QVBSIMD_H
#define QV_QVBSIMD_H

#include <cstddef>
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

namespace detail {
template <size_t Bytes>
struct LaneInt;
template <>
struct LaneInt<1> {
  typedef int8_t T;
};
template <>
struct LaneInt<2> {
  typedef int16_t T;
};
template <>
struct LaneInt<4> {
  typedef int32_t T;
};
template <>
struct LaneInt<8> {
  typedef int64_t T;
};
/* The integer vector GCC's shuffle wants as mask: V's lane width and count. */
template <class V>
struct ShuffleMask {
  typedef typename LaneInt<sizeof(V{}[0])>::T T __attribute__((vector_size(sizeof(V))));
};
}  // namespace detail

/* Lane k of the result is lane I_k of the concatenation a:b (0 .. n-1 pick
 * from a, n .. 2n-1 from b, n lanes in V). One index a lane. */
template <int... I, class V>
inline __attribute__((always_inline)) V shuffle(V a, V b) {
  static_assert(sizeof...(I) == sizeof(V) / sizeof(a[0]), "one index a lane");
  static_assert(((I >= 0 && I < int(2 * sizeof...(I))) && ...), "index beyond both operands");
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I...);
#else
  return __builtin_shuffle(a, b, typename detail::ShuffleMask<V>::T{I...});
#endif
}
/* The lanes of a alone, in the order I (each below the lane count). */
template <int... I, class V>
inline __attribute__((always_inline)) V shuffle(V a) {
  return shuffle<I...>(a, a);
}

}  // namespace qvsimd

#endif
