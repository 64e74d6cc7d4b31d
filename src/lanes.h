// The vector layer every instruction-set unit computes with: one vector of
// W doubles and the few operations the bodies use (load, store, stream,
// broadcast; + and * lane by lane). There is no fused multiply-add and no
// horizontal reduction here: each lane carries one independent sum in the
// reference's order, and the bodies (simd_body.h, batch/src/*_body.h) write
// their algorithms against this layer alone.
//
// Internal linkage, as the bodies: each unit gets its own copy compiled for
// its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <utility>

#define KOVRA_LANES_INLINE inline __attribute__((always_inline))

namespace kovra {
namespace {

// GCC's generic vectors: + and * act lane by lane and lower to the unit's
// instructions (addpd/mulpd, vaddpd/vmulpd on ymm or zmm).
template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
  typedef double type __attribute__((vector_size(64)));
};

template <int W>
struct Lanes {
  using V = typename VectorOf<W>::type;

  static KOVRA_LANES_INLINE V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);  // unaligned load
    return v;
  }
  static KOVRA_LANES_INLINE void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  // A non-temporal store (movntpd): the line goes to memory through a
  // write-combining buffer, without being read for ownership first and
  // without evicting anything from the caches. p must be aligned to the
  // vector; the stores are weakly ordered, so a run of them ends with an
  // sfence (see generx_vector).
  static KOVRA_LANES_INLINE void stream(double* p, V v) {
    if constexpr (W == 2)
      _mm_stream_pd(p, v);
    else if constexpr (W == 4)
      _mm256_stream_pd(p, v);
    else
      _mm512_stream_pd(p, v);
  }
  // {s, s, ..., s}: on the AVX units GCC emits one broadcast from memory
  // (vbroadcastsd), a plain load that leaves the arithmetic ports free; on
  // SSE2 a load and an unpcklpd. Every lane is a copy of s's bits; never
  // s + 0.0, which would turn -0.0 into +0.0.
  static KOVRA_LANES_INLINE V broadcast(double s) { return splat(s, std::make_index_sequence<W>()); }

 private:
  template <std::size_t... I>
  static KOVRA_LANES_INLINE V splat(double s, std::index_sequence<I...>) {
    return V{(static_cast<void>(I), s)...};
  }
};

}  // namespace
}  // namespace kovra

#undef KOVRA_LANES_INLINE
