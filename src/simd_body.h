// The vector form of both routines, written once and instantiated by each
// instruction-set unit (isa_unit.cpp, once per registry entry) with its own
// tuning (tuning.h).
//
// Rounding is fixed by the scalar reference, so the only freedom is to run
// independent sums side by side, in the vectors of lanes.h: one lane per row
// b for teststat_ (column k of x holds rows b, b+1, ... contiguously), one
// lane per output i for generx_.
// Every lane performs exactly the reference's operations in the reference's
// order; there is no fused multiply-add (the units are built with
// -ffp-contract=off) and no horizontal reduction. The numerator and the
// denominator of teststat_ stay two scalar chains that take the lanes' terms
// one by one, in pair order. Lanes live in registers: no scratch array.
//
// Everything here has internal linkage: each unit gets its own copy compiled
// for its own instruction set, so no inline body can be shared across units
// by the linker and end up running on a CPU that lacks its instructions.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels.h"
#include "lanes.h"
#include "numeric.h"
#include "tuning.h"

// The block loops are written as small functions for reading; they must be
// inlined so that num and den stay in registers across blocks (a call would
// pass them through memory and put a store and a reload on the chain).
#define KOVRA_INLINE inline __attribute__((always_inline))

namespace kovra {
namespace {

// ---------------------------------------------------------------------------
// teststat_

// The inner products of row a with the U*W rows b .. b + U*W - 1, lane l of
// g[u] for row b + u*W + l: each starts from +0.0 and takes x(a,k) * x(b,k)
// for k ascending, so every lane holds the reference's g for its pair.
//
// kPrefetch > 0: while column k is multiplied, the lines the block spans in
// column k + kPrefetch (and row a's line there) are prefetched. Each column
// of a block is its own page once the column stride passes 4 KiB, and the
// hardware prefetchers follow lines within a page, so without this every
// column of a pass that does not fit in L2 waits for a page walk and an L3
// or memory fill. The last kPrefetch columns prefetch nothing, so that no
// address beyond the matrix is formed.
template <int W, int U, int kPrefetch = 0>
KOVRA_INLINE void block_inner_products(const double* xa, const double* xb, std::int64_t n,
                                       std::int64_t p, typename Lanes<W>::V (&g)[U]) {
  using L = Lanes<W>;
  using V = typename L::V;
  constexpr int kRows = U * W;
  constexpr int kLineDoubles = 64 / sizeof(double);
  for (int u = 0; u < U; ++u) g[u] = V{};
  auto column_step = [&](std::int64_t k) __attribute__((always_inline)) {
    const V xak = L::broadcast(xa[k * n]);
    const double* column = xb + k * n;
    for (int u = 0; u < U; ++u) g[u] = g[u] + xak * L::load(column + u * W);
  };
  std::int64_t k = 0;
  if constexpr (kPrefetch > 0) {
    for (; k + kPrefetch < p; ++k) {
      const double* ahead = xb + (k + kPrefetch) * n;
      // One address in each line from the block's first row to its last.
      for (int r = 0; r < kRows; r += kLineDoubles) __builtin_prefetch(ahead + r);
      __builtin_prefetch(ahead + (kRows - 1));
      __builtin_prefetch(xa + (k + kPrefetch) * n);
      column_step(k);
    }
  }
  for (; k < p; ++k) column_step(k);
}

// U*W rows b .. b + U*W - 1 against row a: each lane's inner product g starts
// from +0.0 and takes x(a,k) * x(b,k) for k ascending; then the pair terms of
// lanes first .. U*W - 1 join the two chains in ascending b. Lanes below
// `first` belong to rows that are not pairs of this call (b <= a, or already
// taken): they are computed and dropped. Only a block aligned to more than
// one vector (kPastFirst) can drop lanes beyond its first vector; every other
// block keeps the later vectors' lane loops constant, so that they unroll.
template <int W, int U, int kPrefetch = 0, bool kPastFirst = false>
KOVRA_INLINE void pair_block(const double* xa, const double* xb, std::int64_t n, std::int64_t p,
                             double ea, const double* eb, int first, double& num, double& den) {
  using L = Lanes<W>;
  using V = typename L::V;
  V g[U];
  block_inner_products<W, U, kPrefetch>(xa, xb, n, p, g);
  const V eav = L::broadcast(ea);
  for (int u = 0; u < U; ++u) {
    const V ebv = L::load(eb + u * W);
    const V tn = g[u] * eav * ebv;
    const V td = g[u] * g[u] * eav * ebv * eav * ebv;
    const int from = u == 0 ? first : kPastFirst && first > u * W ? first - u * W : 0;
    for (int l = from; l < W; ++l) {
      num = num + tn[l];
      den = den + td[l];
    }
  }
}

// Blocks of rows b that take each row of [r, hi) once, the last ending at
// row hi - 1, so that no row needs a scalar tail and no pass over the
// columns covers fewer rows than it could: block.template operator()<V>(row,
// first) for a block of V vectors from `row`, whose rows below row + first
// are not in [r, hi) (they are computed and dropped, or stored again with the
// bits they already have). Whole blocks of U*W rows from r; then one block of
// u vectors ending at hi - 1; or, where that block would begin before row 0
// (a short matrix, hi >= W), whole vectors from r and one vector ending at
// hi - 1. The teststat_ pairs and the batch library's chunks both walk their
// rows this way.
template <int W, int U, class Block>
KOVRA_INLINE void last_vectors(int u, std::int64_t row, int first, Block& block) {
  // The unroll must be a constant, hence the descent.
  if constexpr (U > 1) {
    if (u < U) return last_vectors<W, U - 1>(u, row, first, block);
  }
  block.template operator()<U>(row, first);
}

template <int W, int U, class Block>
KOVRA_INLINE void cover_rows(std::int64_t r, std::int64_t hi, Block& block) {
  for (; r + U * W <= hi; r += U * W) block.template operator()<U>(r, 0);
  if (r == hi) return;
  const int u = static_cast<int>((hi - r + W - 1) / W);
  const std::int64_t start = hi - std::int64_t{u} * W;
  if (start >= 0) return last_vectors<W, U>(u, start, static_cast<int>(r - start), block);
  for (; r + W <= hi; r += W) block.template operator()<1>(r, 0);
  if (r < hi) block.template operator()<1>(hi - W, static_cast<int>(W - (hi - r)));
}

// All pairs, a ascending and b ascending, in blocks of U*W rows b. With
// kAlign > 0 the first block of each row starts on a multiple of kAlign
// doubles in column 0 (in every column when n is a multiple of kAlign): a
// load that straddles two cache lines costs two, and a block that starts
// mid-line spans one line more per column; with long inner products the
// loads are the bottleneck.
template <int W, int U, int kAlign, int kPrefetch>
KOVRA_INLINE void all_pairs(const double* x, std::int64_t n, std::int64_t p, const double* e,
                            double& num, double& den) {
  static_assert(kAlign % W == 0 && kAlign <= U * W);
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    const double* xa = x + a;
    const double ea = e[a];
    std::int64_t b = a + 1;
    if constexpr (kAlign > 0) {
      const auto lead = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(x + b) /
                                                  sizeof(double) % kAlign);
      if (lead != 0 && lead <= b && n - (b - lead) >= U * W) {
        pair_block<W, U, kPrefetch, (kAlign > W)>(xa, x + (b - lead), n, p, ea, e + (b - lead),
                                                   static_cast<int>(lead), num, den);
        b += U * W - lead;
      }
    }
    auto block = [&]<int V>(std::int64_t row, int first) __attribute__((always_inline)) {
      pair_block<W, V, kPrefetch>(xa, x + row, n, p, ea, e + row, first, num, den);
    };
    cover_rows<W, U>(b, n, block);
  }
}

// The statistic in one regime of blocks. Out of line, so that its register
// saves and stack alignment are paid only by calls that reach it (GCC does
// not shrink-wrap them), and so that the cache classes' kernels, which differ
// only in which regime they pick, share one copy of each.
template <int W, int U, int kAlign, int kPrefetch>
__attribute__((noinline)) double pairs_statistic(const double* x, std::int64_t n, std::int64_t p,
                                                 const double* e) {
  double num = 0.0;
  double den = 0.0;
  all_pairs<W, U, kAlign, kPrefetch>(x, n, p, e, num, den);
  return num / square_root(den);
}

// The regime for an n x p matrix: T is the instruction set's tuning
// (tuning.h), kL2Bytes the L2 size of the cache class this copy is built for
// (unused where T does not prefetch).
template <class T, std::int64_t kL2Bytes>
KOVRA_INLINE double teststat_vector(const double* x, std::int32_t n32, std::int32_t p32,
                                    const double* e) {
  constexpr int W = T::kLanes;
  const std::int64_t n = n32;
  const std::int64_t p = p32;
  if (p < tuning::kStreamColumns) return pairs_statistic<W, T::kChainUnroll, 0, 0>(x, n, p, e);
  if constexpr (tuning::kPrefetches<T>) {
    if (n * p * std::int64_t{sizeof(double)} >= kL2Bytes) {
      if (tuning::pass_bytes<T>(p) >= kL2Bytes)
        return pairs_statistic<W, T::kStreamUnroll, T::kStreamAlign, T::kPrefetchFar>(x, n, p, e);
      if constexpr (tuning::kPrefetchesNear<T>)
        return pairs_statistic<W, T::kStreamUnroll, T::kStreamAlign, T::kPrefetchNear>(x, n, p, e);
    }
  }
  return pairs_statistic<W, T::kStreamUnroll, T::kStreamAlign, 0>(x, n, p, e);
}

// Fewer rows than lanes: the plain loop, reached by a jump, so that a tiny
// call costs what the plain loop costs. No columns: the plain loop too, as
// there is no inner product to vectorise and x may then be null (the blocks
// form row pointers into x, and arithmetic on a null pointer is undefined).
template <class T, std::int64_t kL2Bytes = 0>
double teststat_lanes(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  if (n < T::kLanes || p <= 0) return teststat_reference(x, n, p, e);
  return teststat_vector<T, kL2Bytes>(x, n, p, e);
}

// ---------------------------------------------------------------------------
// generx_

// generx_ for outputs i .. i + U*W - 1: each lane starts from its base value
// and adds w_j * z_{i+j} for j ascending. The block's base values are all
// loaded before any of its outputs is stored, so base may be out. kQ > 0: the
// window has exactly kQ weights, broadcast once per call into wv.
template <int W, int U, bool kStream, int kQ>
KOVRA_INLINE void window_block(const double* z, const double* w,
                               const typename Lanes<W>::V* wv, const double* base,
                               std::int64_t q, double* out) {
  using L = Lanes<W>;
  typename L::V s[U];
  for (int u = 0; u < U; ++u) s[u] = L::load(base + u * W);
  if constexpr (kQ > 0) {
    for (int j = 0; j < kQ; ++j)
      for (int u = 0; u < U; ++u) s[u] = s[u] + wv[j] * L::load(z + j + u * W);
  } else {
    for (std::int64_t j = 0; j < q; ++j) {
      const typename L::V wj = L::broadcast(w[j]);
      for (int u = 0; u < U; ++u) s[u] = s[u] + wj * L::load(z + j + u * W);
    }
  }
  for (int u = 0; u < U; ++u) {
    if constexpr (kStream)
      L::stream(out + u * W, s[u]);
    else
      L::store(out + u * W, s[u]);
  }
}

// Whole vectors of outputs from i on, as many as fit before m; returns where
// they end.
template <int W, int U, bool kStream, int kQ>
KOVRA_INLINE std::int64_t window_blocks(const double* z, const double* w, const double* base,
                                        std::int64_t m, std::int64_t q, double* out,
                                        std::int64_t i) {
  typename Lanes<W>::V wv[kQ > 0 ? kQ : 1];
  for (int j = 0; j < kQ; ++j) wv[j] = Lanes<W>::broadcast(w[j]);
  for (; i + U * W <= m; i += U * W)
    window_block<W, U, kStream, kQ>(z + i, w, wv, base + i, q, out + i);
  for (; i + W <= m; i += W) window_block<W, 1, kStream, kQ>(z + i, w, wv, base + i, q, out + i);
  return i;
}

// Windows of up to kFixedWindows weights get their own loop with the weights
// held in registers; longer ones broadcast each weight as they use it.
template <int W, int U, bool kStream, int kFixedWindows>
KOVRA_INLINE std::int64_t window_run(const double* z, const double* w, const double* base,
                                     std::int64_t m, std::int64_t q, double* out,
                                     std::int64_t i) {
  if constexpr (kFixedWindows > 0) {
    if (q == kFixedWindows)
      return window_blocks<W, U, kStream, kFixedWindows>(z, w, base, m, q, out, i);
    return window_run<W, U, kStream, kFixedWindows - 1>(z, w, base, m, q, out, i);
  } else {
    return window_blocks<W, U, kStream, 0>(z, w, base, m, q, out, i);
  }
}

// Whole vectors of outputs; the last m mod W outputs are the plain loop's.
// An out streamed by tuning::generx_streams is written with non-temporal stores:
// the plain loop up to the first 64-byte boundary of out, then whole lines,
// then the plain loop again, and a store fence, so that every output is
// globally visible, in order with the caller's later stores, before the
// call returns.
template <class T>
__attribute__((noinline)) void generx_vector(const double* z, const double* w,
                                             const double* base, std::int32_t m32,
                                             std::int32_t q32, double* out) {
  static_assert(tuning::kGenerxStreamFromBytes >= 4096, "the head must fit in every streamed call");
  constexpr int W = T::kLanes;
  constexpr std::int64_t kLine = 64;
  const std::int64_t m = m32;
  const std::int64_t q = q32;
  const auto address = reinterpret_cast<std::uintptr_t>(out);
  std::int64_t i = 0;
  if (tuning::generx_streams(m, q) && address % sizeof(double) == 0) {
    const auto head = static_cast<std::int64_t>((kLine - address % kLine) % kLine / sizeof(double));
    generx_reference(z, w, base, static_cast<std::int32_t>(head), q32, out);
    i = window_run<W, T::kGenerxUnroll, true, T::kFixedWindows>(z, w, base, m, q, out, head);
    if (i < m)
      generx_reference(z + i, w, base + i, static_cast<std::int32_t>(m - i), q32, out + i);
    _mm_sfence();
    return;
  }
  i = window_run<W, T::kGenerxUnroll, false, T::kFixedWindows>(z, w, base, m, q, out, 0);
  if (i < m)
    generx_reference(z + i, w, base + i, static_cast<std::int32_t>(m - i), q32, out + i);
}

// Fewer outputs than lanes: the plain loop, reached by a jump, so that a tiny
// call costs what the plain loop costs. No window: the plain copy, since z
// and w may then be null and the blocks would offset z.
template <class T>
void generx_lanes(const double* z, const double* w, const double* base, std::int32_t m,
                  std::int32_t q, double* out) {
  if (m < T::kLanes || q <= 0) return generx_reference(z, w, base, m, q, out);
  generx_vector<T>(z, w, base, m, q, out);
}

}  // namespace
}  // namespace kovra

#undef KOVRA_INLINE

// Defines kovra::<isa>::kTeststat, one teststat kernel per L2 class (the
// same kernel in every class where the instruction set does not prefetch),
// and kovra::<isa>::generx, for the unit of one registry entry.
#define KOVRA_DEFINE_ISA_KERNELS(isa)                                                       \
  namespace kovra::isa {                                                                  \
  constinit const TeststatByL2Class kTeststat = per_l2_class([](auto l2_class) {           \
    using T = tuning::For<Path::isa>;                                                     \
    constexpr std::int64_t kL2Bytes =                                                     \
        tuning::kPrefetches<T> ? tuning::kL2ClassBytes[decltype(l2_class)::value] : 0;    \
    return TeststatKernel{teststat_lanes<T, kL2Bytes>};                                   \
  });                                                                                     \
  void generx(const double* z, const double* w, const double* base, std::int32_t m,       \
              std::int32_t q, double* out) {                                              \
    generx_lanes<tuning::For<Path::isa>>(z, w, base, m, q, out);                          \
  }                                                                                       \
  }
