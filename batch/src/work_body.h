// The vector form of teststat_work_'s tiled route, written once and
// instantiated by each instruction-set unit (work_isa_unit.cpp) with its own
// register tile.
//
// The Gram kernel is a register tile of MR rows a by U vectors of rows b:
// MR*U accumulators, each one pair's g. For every column k the tile loads U
// vectors of x(b, k) and broadcasts each x(a, k), multiplies and then adds
// (two instructions: the units are built with -ffp-contract=off, so the
// product is rounded before it is added, as in the module). Each accumulator
// starts from +0.0 at the first k block and from the panel's stored partial
// sum at every later one, so its adds are the module's sequence over k
// ascending. Lanes are different pairs: no order changes, no reduction.
//
// Both operands are packed per k block, so that the tile reads them as
// contiguous streams: the panel's rows a once per block (pack_a, re-read for
// every tile of rows b, from L2), each tile of rows b re-read for every tile
// of rows a, from L1. The rows b are either x packed once for the whole call
// (every panel reads the later rows of the same copy) or each tile packed
// into pack_b as the panel reaches it, which packs the later rows again for
// every panel. Packing copies bits; rows past the matrix are packed as zeros
// and their sums are never read.
//
// The chains reuse teststat_batch_'s: each row a of a finished panel hands
// its g to chunk_chains (batch_body.h) in chunks, as teststat_batch_ does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch_body.h"
#include "work_kernels.h"
#include "work_profile.h"

#define KOVRA_WORK_INLINE inline __attribute__((always_inline))

namespace kovra::work {
namespace {

// g for rows a0 .. a0+MR-1 against rows b0 .. b0+U*W-1 over one k block of
// kb columns: pa holds MR values a column, pb U*W. first: the block starting
// at column 0, whose sums start from +0.0.
template <int W, int MR, int U>
KOVRA_WORK_INLINE void gram_tile(const double* pa, const double* pb, std::int64_t kb, bool first,
                                 double* c, std::int64_t ldc) {
  using L = Lanes<W>;
  using V = typename L::V;
  constexpr int kCols = U * W;
  V acc[MR][U];
  if (first) {
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) acc[i][u] = V{};
  } else {
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) acc[i][u] = L::load(c + i * ldc + u * W);
  }
  // Column k + 1's rows b are loaded while column k multiplies (pb has one
  // column of slack after the block, loaded and never used), so that the
  // multiplies never wait for a load.
  V b[U];
#pragma GCC unroll 4
  for (int u = 0; u < U; ++u) b[u] = L::load(pb + u * W);
  for (std::int64_t k = 0; k < kb; ++k, pa += MR) {
    pb += kCols;
    V next[U];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) next[u] = L::load(pb + u * W);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      const V a = L::broadcast(pa[i]);
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) acc[i][u] = acc[i][u] + a * b[u];
    }
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) b[u] = next[u];
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) L::store(c + i * ldc + u * W, acc[i][u]);
}

// Columns k0 .. k0+kb-1 of `count` rows from `row`, kWidth rows at a time:
// out[(r / kWidth) * kWidth * kb + k * kWidth + r % kWidth] for the r-th
// row, zeros for rows at or past n. The width is a constant so that a whole
// tile's column is a fixed run of vector moves, not a loop of kWidth trips.
// Tile by tile: one tile's writes are one stream (tiles are multiples of
// 4 KiB apart at the usual k blocks, and would share L1 sets).
template <int kWidth>
KOVRA_WORK_INLINE void pack_rows(const double* x, std::int64_t n, std::int64_t row,
                                 std::int64_t count, std::int64_t k0, std::int64_t kb,
                                 double* out) {
  for (std::int64_t s = 0; s < count; s += kWidth, out += kWidth * kb) {
    const std::int64_t real = n - (row + s) < kWidth ? n - (row + s) : kWidth;
    const double* column = x + k0 * n + row + s;
    if (real == kWidth) {
      for (std::int64_t k = 0; k < kb; ++k, column += n) {
#pragma GCC unroll 8
        for (int r = 0; r < kWidth; ++r) out[k * kWidth + r] = column[r];
      }
      continue;
    }
    for (std::int64_t k = 0; k < kb; ++k, column += n) {
      double* dst = out + k * kWidth;
      std::int64_t r = 0;
      for (; r < real; ++r) dst[r] = column[r];
      for (; r < kWidth; ++r) dst[r] = 0.0;
    }
  }
}

template <int W, int MR, int U>
void gram_panel(const double* x, std::int64_t n, std::int64_t p, std::int64_t a0,
                std::int64_t rows, std::int64_t k_block, std::int64_t first_col,
                std::int64_t b_begin, std::int64_t b_end, double* c, std::int64_t ldc,
                double* pack_a, double* pack_b, const double* packed_x) {
  constexpr int kCols = U * W;
  const std::int64_t padded_n = (n + kCols - 1) / kCols * kCols;
  // Rows a with pairs among these rows b: a < n - 1 and a < b_end - 1.
  std::int64_t last = a0 + rows < n - 1 ? a0 + rows : n - 1;
  if (last > b_end - 1) last = b_end - 1;
  const std::int64_t used_rows = (last - a0 + MR - 1) / MR * MR;
  for (std::int64_t k0 = 0; k0 < p; k0 += k_block) {
    const std::int64_t kb = p - k0 < k_block ? p - k0 : k_block;
    {
      KOVRA_PROFILE(pack);
      pack_rows<MR>(x, n, a0, used_rows, k0, kb, pack_a);
    }
    for (std::int64_t b0 = b_begin; b0 < b_end; b0 += kCols) {
      // A tile whose rows b all lie at or below its first row a holds no
      // pair; the tiles of later rows a then hold none either.
      if (b0 + kCols - 1 <= a0) continue;
      const double* pb = pack_b;
      if (packed_x) {
        pb = packed_x + k0 * padded_n + b0 * kb;
      } else {
        KOVRA_PROFILE(pack);
        pack_rows<kCols>(x, n, b0, kCols, k0, kb, pack_b);
      }
      for (std::int64_t a = a0; a < last && b0 + kCols - 1 > a; a += MR)
        gram_tile<W, MR, U>(pack_a + (a - a0) * kb, pb, kb, k0 == 0,
                            c + (a - a0) * ldc + (b0 - first_col), ldc);
    }
  }
}

template <int kCols>
void pack_tiles(const double* x, std::int64_t n, std::int64_t row, std::int64_t count,
                std::int64_t k0, std::int64_t kb, double* out) {
  pack_rows<kCols>(x, n, row, count, k0, kb, out);
}

// The pairs of rows a in [a0, a0 + rows) into the chains, in pair order;
// the g of a chunk of rows b are squared into a stack buffer first.
template <int W, int J>
void chain_panel(const double* c, std::int64_t ldc, std::int64_t first_col, std::int64_t a0,
                 std::int64_t rows, std::int64_t n, const double* e, std::int64_t lde,
                 std::int64_t replicates, double* num, double* den) {
  alignas(64) double gg[kChunkRows];
  const std::int64_t last = a0 + rows < n - 1 ? a0 + rows : n - 1;
  for (std::int64_t a = a0; a < last; ++a) {
    for (std::int64_t b = a + 1; b < n; b += kChunkRows) {
      const std::int64_t count = n - b < kChunkRows ? n - b : kChunkRows;
      const double* g = c + (a - a0) * ldc + (b - first_col);
      for (std::int64_t i = 0; i < count; ++i) gg[i] = g[i] * g[i];
      chunk_chains<W, J>(g, gg, count, e + a * lde, e + b * lde, lde, replicates, num, den);
    }
  }
}

// teststat_'s vector body for one weight vector, the module's regimes for
// an L2 of kL2Bytes; as in the module, fewer rows than lanes or no columns
// take the plain loop (here the batch reference with one replicate, the
// module's reference not being linked in).
template <class T, std::int64_t kL2Bytes>
double single_lanes(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  if (n < T::kLanes || p <= 0) {
    double stat = 0.0, den = 0.0;
    batch::teststat_batch_reference(x, n, p, e, 1, 1, &stat, &den);
    return stat;
  }
  return teststat_vector<T, kL2Bytes>(x, n, p, e);
}

// One instruction set's table for the L2 class kClass: its tile from
// tuning.h, its Gram panel and chains, teststat_batch_'s kernel and
// teststat_'s body. An instruction set that does not prefetch has one body
// for every class.
template <class T, int kClass>
constexpr WorkIsa work_isa_of(batch::BatchKernel scratch_free) {
  constexpr std::int64_t kL2Bytes = tuning::kPrefetches<T> ? tuning::kL2ClassBytes[kClass] : 0;
  return WorkIsa{
      {.tile_rows = T::kWorkTileRows,
       .tile_cols = T::kWorkTileVectors * T::kLanes,
       .k_block = tuning::kWorkKBlock,
       .min_columns = tuning::kWorkMinColumns,
       .chain_vectors = T::kBatchTileVectors,
       .packed_x_min_panels = tuning::kWorkPackedXMinPanels,
       .packed_x_min_threaded = tuning::kWorkPackedXMinThreadedDoubles},
      gram_panel<T::kLanes, T::kWorkTileRows, T::kWorkTileVectors>,
      pack_tiles<T::kWorkTileVectors * T::kLanes>,
      chain_panel<T::kLanes, T::kBatchTileVectors>,
      scratch_free,
      single_lanes<T, kL2Bytes>,
  };
}

}  // namespace
}  // namespace kovra::work

#undef KOVRA_WORK_INLINE

// Defines kovra::work::<isa>::kWorkIsa, one table per L2 class, for the
// unit of one registry entry, from its instruction set's tuning (tuning.h).
#define KOVRA_DEFINE_WORK_ISA(isa)                                                      \
  namespace kovra::work::isa {                                                          \
  constinit const WorkIsaByL2Class kWorkIsa = per_l2_class([](auto l2_class) {          \
    return work_isa_of<tuning::For<Path::isa>, decltype(l2_class)::value>(              \
        batch::isa::teststat_batch);                                                    \
  });                                                                                   \
  }
