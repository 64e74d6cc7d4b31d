// The vector form of teststat_flip_'s pieces, written once and instantiated
// by each instruction-set unit (flip_isa_unit.cpp) with its own tile.
//
// The chains run across replicates: lane l of vector u of a tile is one
// replicate's num, an independent sum, so the lanes change no order. Per
// pair, the term t is broadcast and each vector takes t with its lanes'
// signs, one add per pair and replicate. A sign is applied by flipping the
// sign bit: an xor with a mask read from a small table by the vector's code
// (SSE2, AVX2: 2 or 4 lanes, 4 or 16 masks), or a masked xor with the code
// as the lane mask (AVX-512). The units are built with -ffp-contract=off and
// nothing here multiplies on the chains; the pair terms round every product
// before the next, as teststat_ does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flip_kernels.h"
#include "simd_body.h"

#define KOVRA_FLIP_INLINE inline __attribute__((always_inline))

namespace kovra::flip {
namespace {

template <int W>
struct IntVectorOf {
  typedef std::int64_t type __attribute__((vector_size(W * 8)));
};

// The sign masks of every code for W lanes: entry c (W words from c * W)
// has the sign bit set in lane l where bit l of c is.
template <int W>
struct SignMasks {
  alignas(64) std::uint64_t word[(1 << W) * W];
  constexpr SignMasks() : word() {
    for (int c = 0; c < (1 << W); ++c)
      for (int l = 0; l < W; ++l) word[c * W + l] = static_cast<std::uint64_t>(c >> l & 1) << 63;
  }
};

// The code of a vector's sign bits: the index of its first mask in the
// table, or the bits themselves where they are a lane mask.
template <int W>
constexpr int kCodeScale = W == 8 ? 1 : W;

// v with the signs of code applied lane by lane.
template <int W>
KOVRA_FLIP_INLINE typename Lanes<W>::V with_signs(typename Lanes<W>::V v, std::uint8_t code) {
  using V = typename Lanes<W>::V;
  using VI = typename IntVectorOf<W>::type;
  if constexpr (W == 8) {
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(std::uint64_t{1} << 63));
    return (V)_mm512_mask_xor_epi64((__m512i)v, code, (__m512i)v, sign);
  } else {
    static constexpr SignMasks<W> kMasks;
    VI mask;
    __builtin_memcpy(&mask, kMasks.word + code, sizeof mask);
    return (V)((VI)v ^ mask);
  }
}

template <int W, int J>
void segment(const double* terms, std::int64_t count, const std::uint8_t* codes_b,
             const std::uint8_t* code_a, double* num) {
  using L = Lanes<W>;
  using V = typename L::V;
  V acc[J];
#pragma GCC unroll 16
  for (int u = 0; u < J; ++u) acc[u] = with_signs<W>(L::load(num + u * W), code_a[u]);
  // A row's codes in 32-bit words: loads, not adds, bound this loop (a mask
  // per vector besides), and the bytes come out of the words in integer
  // registers, which it leaves idle. On Zen 3, 6.2 cycles a pair of 8 ymm
  // against 7.4 with a load a code, 6.6 with one 64-bit word, 4.8 with no
  // signs at all (the adds alone).
  constexpr int kWords = (J + 3) / 4;
  for (std::int64_t i = 0; i < count; ++i, codes_b += J) {
    const V t = L::broadcast(terms[i]);
    std::uint32_t word[kWords];
    __builtin_memcpy(word, codes_b, J);
#pragma GCC unroll 16
    for (int u = 0; u < J; ++u)
      acc[u] = acc[u] + with_signs<W>(t, static_cast<std::uint8_t>(word[u / 4] >> (u % 4 * 8)));
  }
#pragma GCC unroll 16
  for (int u = 0; u < J; ++u) L::store(num + u * W, with_signs<W>(acc[u], code_a[u]));
}

// Lanes run across rows b: each g[i] is one pair's own sum over k.
template <int W>
void row_products(const double* x, std::int64_t n, std::int64_t p, std::int64_t a,
                  std::int64_t b0, std::int64_t count, double* g) {
  using L = Lanes<W>;
  using V = typename L::V;
  std::int64_t i = 0;
  for (; i + W <= count; i += W) {
    V s = V{};
    for (std::int64_t k = 0; k < p; ++k)
      s = s + L::broadcast(x[a + k * n]) * L::load(x + k * n + b0 + i);
    L::store(g + i, s);
  }
  for (; i < count; ++i) {
    double s = 0.0;
    for (std::int64_t k = 0; k < p; ++k) s = s + x[a + k * n] * x[b0 + i + k * n];
    g[i] = s;
  }
}

template <int W>
void pair_terms(const double* g, std::int64_t count, double ea, const double* eb, double* t,
                double* d) {
  using L = Lanes<W>;
  using V = typename L::V;
  const V eav = L::broadcast(ea);
  std::int64_t i = 0;
  for (; i + W <= count; i += W) {
    const V gv = L::load(g + i);
    const V ebv = L::load(eb + i);
    L::store(d + i, gv * gv * eav * ebv * eav * ebv);
    L::store(t + i, gv * eav * ebv);
  }
  for (; i < count; ++i) {
    const double gi = g[i];
    d[i] = gi * gi * ea * eb[i] * ea * eb[i];
    t[i] = gi * ea * eb[i];
  }
}

template <class T>
constexpr FlipIsa flip_isa_of() {
  static_assert(T::kLanes * T::kFlipTileVectors <= 64);
  // A row's codes are read as whole 32-bit words.
  static_assert(T::kFlipTileVectors % 4 == 0);
  return FlipIsa{
      {.lanes = T::kLanes, .tile_vectors = T::kFlipTileVectors, .code_scale = kCodeScale<T::kLanes>},
      segment<T::kLanes, T::kFlipTileVectors>,
      row_products<T::kLanes>,
      pair_terms<T::kLanes>,
  };
}

}  // namespace
}  // namespace kovra::flip

#undef KOVRA_FLIP_INLINE

// Defines kovra::flip::<isa>::kFlipIsa for the unit of one registry entry,
// from its instruction set's tuning (tuning.h).
#define KOVRA_DEFINE_FLIP_ISA(isa)                                          \
  namespace kovra::flip::isa {                                              \
  constinit const FlipIsa kFlipIsa = flip_isa_of<tuning::For<Path::isa>>(); \
  }
