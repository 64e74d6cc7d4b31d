// The vector form of teststat_batch_, written once and instantiated by each
// instruction-set unit (batch_isa_unit.cpp) with its own lane count and unrolls.
//
// Two parts per pair (a, b). The inner product g comes from the module's own
// block_inner_products, one lane per row b, so it has the bits teststat_'s
// kernels give it. Then each replicate j takes the pair's terms into its own
// two chains, num_j += (g*ea_j)*eb_j and
// den_j += ((((g*g)*ea_j)*eb_j)*ea_j)*eb_j, exactly as teststat_ does; here
// the lanes run across replicates, which are independent sums, so no order
// changes. Every replicate's chains take their terms in pair order.
//
// The pairs of row a are taken in chunks of up to tuning::kBatchChunkRows
// rows b: their g (and g*g) go to a stack buffer, and a register tile of J
// vectors of replicates holds ea_j, num_j and den_j while it takes the whole
// chunk, one load of e(j, b) per pair and vector. The tile then moves on to the next
// replicates; num and den live in stat and work only between tiles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch_kernels.h"
#include "simd_body.h"

// As in simd_body.h: the tile and block loops must be inlined so that their
// sums stay in registers.
#define KOVRA_BATCH_INLINE inline __attribute__((always_inline))

namespace kovra {
namespace {

constexpr std::int64_t kChunkRows = tuning::kBatchChunkRows;

// One replicate a lane with plain doubles, for the replicates after the last
// whole vector.
struct OneLane {
  using V = double;
  static KOVRA_BATCH_INLINE V load(const double* p) { return *p; }
  static KOVRA_BATCH_INLINE void store(double* p, V v) { *p = v; }
  static KOVRA_BATCH_INLINE V broadcast(double s) { return s; }
};

// Replicates j .. j + J*W - 1 take the terms of `count` pairs (a, b), b
// ascending: g[i] and gg[i] are the pair's g and g*g, eb the weights of its
// row b (rows lde apart).
template <class L, int W, int J>
KOVRA_BATCH_INLINE void chain_tile(const double* g, const double* gg, std::int64_t count,
                                   const double* ea, const double* eb, std::int64_t lde,
                                   double* num, double* den) {
  using V = typename L::V;
  V eav[J], nv[J], dv[J];
  for (int t = 0; t < J; ++t) {
    eav[t] = L::load(ea + t * W);
    nv[t] = L::load(num + t * W);
    dv[t] = L::load(den + t * W);
  }
  for (std::int64_t i = 0; i < count; ++i, eb += lde) {
    const V gv = L::broadcast(g[i]);
    const V ggv = L::broadcast(gg[i]);
    for (int t = 0; t < J; ++t) {
      const V ebv = L::load(eb + t * W);
      nv[t] = nv[t] + gv * eav[t] * ebv;
      dv[t] = dv[t] + ggv * eav[t] * ebv * eav[t] * ebv;
    }
  }
  for (int t = 0; t < J; ++t) {
    L::store(num + t * W, nv[t]);
    L::store(den + t * W, dv[t]);
  }
}

// A tile of `tiles` (1 <= tiles <= J) groups of W replicates; the tile width
// must be a constant, hence the descent.
template <class L, int W, int J>
KOVRA_BATCH_INLINE void short_tile(int tiles, const double* g, const double* gg,
                                   std::int64_t count, const double* ea, const double* eb,
                                   std::int64_t lde, double* num, double* den) {
  if constexpr (J > 1) {
    if (tiles < J) return short_tile<L, W, J - 1>(tiles, g, gg, count, ea, eb, lde, num, den);
  }
  chain_tile<L, W, J>(g, gg, count, ea, eb, lde, num, den);
}

// Every replicate takes the chunk's pairs: whole tiles of J vectors, then
// one shorter tile of vectors, then the last replicates one per double.
template <int W, int J>
KOVRA_BATCH_INLINE void chunk_chains(const double* g, const double* gg, std::int64_t count,
                                     const double* ea, const double* eb, std::int64_t lde,
                                     std::int64_t replicates, double* num, double* den) {
  std::int64_t j = 0;
  for (; j + J * W <= replicates; j += J * W)
    chain_tile<Lanes<W>, W, J>(g, gg, count, ea + j, eb + j, lde, num + j, den + j);
  if (const int vectors = static_cast<int>((replicates - j) / W); vectors > 0) {
    short_tile<Lanes<W>, W, J>(vectors, g, gg, count, ea + j, eb + j, lde, num + j, den + j);
    j += std::int64_t{vectors} * W;
  }
  if (j < replicates)
    short_tile<OneLane, 1, W - 1>(static_cast<int>(replicates - j), g, gg, count, ea + j,
                                  eb + j, lde, num + j, den + j);
}

// The inner products of row a with rows row .. row + U*W - 1, stored at out.
template <int W, int U>
KOVRA_BATCH_INLINE void store_block(const double* xa, const double* x, std::int64_t n,
                                    std::int64_t p, std::int64_t row, double* out) {
  typename Lanes<W>::V g[U];
  block_inner_products<W, U>(xa, x + row, n, p, g);
  for (int u = 0; u < U; ++u) Lanes<W>::store(out + u * W, g[u]);
}

// g[r - lo] = <x_a, x_r> for rows r in [lo, hi), n >= W, p >= 1, in blocks
// of U*W rows. The last block ends at row hi - 1 and may start before lo
// (its rows' values are written again, with the same bits, or land in the W
// entries of room before g[0]); as in the module, no scalar tail.
template <int W, int U>
KOVRA_BATCH_INLINE void chunk_inner_products(const double* x, std::int64_t n, std::int64_t p,
                                             std::int64_t a, std::int64_t lo, std::int64_t hi,
                                             double* g) {
  const double* xa = x + a;
  auto block = [&]<int V>(std::int64_t row, int) __attribute__((always_inline)) {
    store_block<W, V>(xa, x, n, p, row, g + (row - lo));
  };
  cover_rows<W, U>(lo, hi, block);
}

// All pairs, a ascending, each row's b ascending in chunks. With kAlign (long
// inner products, where the loads of x bound the time) a row's first chunk
// starts on a vector boundary of column 0, as the module's blocks do, and
// the rows before a + 1 are computed and dropped.
template <int W, int U, int J, bool kAlign>
KOVRA_BATCH_INLINE void batch_pairs(const double* x, std::int64_t n, std::int64_t p,
                                    const double* e, std::int64_t lde, std::int64_t replicates,
                                    double* num, double* den) {
  alignas(64) double g_room[W + kChunkRows];
  alignas(64) double gg_room[W + kChunkRows];
  double* const g = g_room + W;
  double* const gg = gg_room + W;
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    for (std::int64_t b = a + 1; b < n;) {
      std::int64_t lo = b;
      if constexpr (kAlign) {
        const auto lead = static_cast<std::int64_t>(
            reinterpret_cast<std::uintptr_t>(x + b) / sizeof(double) % W);
        if (lead <= b) lo = b - lead;
      }
      const std::int64_t hi = n - lo < kChunkRows ? n : lo + kChunkRows;
      // p <= 0: every g is +0.0 and x, which may then be null, is not touched.
      if (p <= 0) {
        for (std::int64_t r = b; r < hi; ++r) g[r - lo] = 0.0;
      } else if (n < W) {
        for (std::int64_t r = b; r < hi; ++r) {
          double s = 0.0;
          for (std::int64_t k = 0; k < p; ++k) s = s + x[a + k * n] * x[r + k * n];
          g[r - lo] = s;
        }
      } else {
        chunk_inner_products<W, U>(x, n, p, a, lo, hi, g);
      }
      for (std::int64_t r = b - lo; r < hi - lo; ++r) gg[r] = g[r] * g[r];
      chunk_chains<W, J>(g + (b - lo), gg + (b - lo), hi - b, e + a * lde, e + b * lde, lde,
                         replicates, num, den);
      b = hi;
    }
  }
}

// T: the instruction set's tuning (tuning.h), whose inner-product unrolls
// are the module's, and its tile of replicates.
template <class T>
void teststat_batch_lanes(const double* x, std::int32_t n32, std::int32_t p32, const double* e,
                          std::int64_t lde, std::int32_t replicates32, double* stat,
                          double* work) {
  const std::int64_t n = n32;
  const std::int64_t p = p32;
  const std::int64_t replicates = replicates32;
  for (std::int64_t j = 0; j < replicates; ++j) {
    stat[j] = 0.0;
    work[j] = 0.0;
  }
  constexpr int W = T::kLanes;
  constexpr int J = T::kBatchTileVectors;
  if (p < tuning::kStreamColumns)
    batch_pairs<W, T::kChainUnroll, J, false>(x, n, p, e, lde, replicates, stat, work);
  else
    batch_pairs<W, T::kStreamUnroll, J, true>(x, n, p, e, lde, replicates, stat, work);
  for (std::int64_t j = 0; j < replicates; ++j) stat[j] = stat[j] / square_root(work[j]);
}

}  // namespace
}  // namespace kovra

#undef KOVRA_BATCH_INLINE

// Defines kovra::batch::<isa>::teststat_batch for the unit of one registry
// entry, from its instruction set's tuning (tuning.h).
#define KOVRA_DEFINE_BATCH_ISA(isa)                                                          \
  namespace kovra::batch::isa {                                                            \
  void teststat_batch(const double* x, std::int32_t n, std::int32_t p, const double* e,    \
                      std::int64_t lde, std::int32_t replicates, double* stat,              \
                      double* work) {                                                      \
    teststat_batch_lanes<tuning::For<Path::isa>>(x, n, p, e, lde, replicates, stat, work); \
  }                                                                                        \
  }
