// teststat_work_'s portable reference: the tiled route's Gram panel and
// chains written out plainly, the oracle every instruction set's pieces are
// tested against, and the path the dispatcher takes where no instruction set
// is supported.
#include <cstdint>

#include "batch_kernels.h"
#include "work_kernels.h"

namespace kovra::work {
namespace {

// The reference Gram panel: for each k block, each pair's g continues from
// the panel's partial sum (+0.0 at the first block) over the block's
// columns ascending; over all blocks that is teststat_'s sum over k.
void gram_panel_reference(const double* x, std::int64_t n, std::int64_t p, std::int64_t a0,
                          std::int64_t rows, std::int64_t k_block, std::int64_t first_col,
                          std::int64_t b_begin, std::int64_t b_end, double* c, std::int64_t ldc,
                          double*, double*, const double*) {
  for (std::int64_t k0 = 0; k0 < p; k0 += k_block) {
    const std::int64_t k1 = p - k0 < k_block ? p : k0 + k_block;
    for (std::int64_t a = a0; a < a0 + rows && a + 1 < n; ++a) {
      for (std::int64_t b = a + 1 > b_begin ? a + 1 : b_begin; b < b_end; ++b) {
        double& cell = c[(a - a0) * ldc + (b - first_col)];
        double g = k0 == 0 ? 0.0 : cell;
        for (std::int64_t k = k0; k < k1; ++k) g = g + x[a + k * n] * x[b + k * n];
        cell = g;
      }
    }
  }
}

// The reference's tiles are one row wide: each block of x row by row. Its
// Gram panel reads x itself; this is what the tiled route's shared copy
// holds on this path.
void pack_rows_reference(const double* x, std::int64_t n, std::int64_t row, std::int64_t count,
                         std::int64_t k0, std::int64_t kb, double* out) {
  for (std::int64_t r = row; r < row + count; ++r)
    for (std::int64_t k = 0; k < kb; ++k) *out++ = r < n ? x[r + (k0 + k) * n] : 0.0;
}

// The reference chains: teststat_'s pair terms, pair by pair, replicate by
// replicate.
void chain_panel_reference(const double* c, std::int64_t ldc, std::int64_t first_col,
                           std::int64_t a0, std::int64_t rows, std::int64_t n, const double* e,
                           std::int64_t lde, std::int64_t replicates, double* num, double* den) {
  for (std::int64_t a = a0; a < a0 + rows && a + 1 < n; ++a) {
    for (std::int64_t b = a + 1; b < n; ++b) {
      const double g = c[(a - a0) * ldc + (b - first_col)];
      const double* ea = e + a * lde;
      const double* eb = e + b * lde;
      for (std::int64_t j = 0; j < replicates; ++j) {
        num[j] = num[j] + g * ea[j] * eb[j];
        den[j] = den[j] + g * g * ea[j] * eb[j] * ea[j] * eb[j];
      }
    }
  }
}

// teststat_ for one weight vector: the batch reference with one replicate.
double single_reference(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  double stat = 0.0, den = 0.0;
  batch::teststat_batch_reference(x, n, p, e, 1, 1, &stat, &den);
  return stat;
}

}  // namespace

const WorkIsa kReferenceIsa{
    {.tile_rows = 1,
     .tile_cols = 1,
     .k_block = tuning::kWorkKBlock,
     .min_columns = tuning::kWorkMinColumns,
     .chain_vectors = 1,
     .packed_x_min_panels = tuning::kWorkPackedXMinPanels,
     .packed_x_min_threaded = tuning::kWorkPackedXMinThreadedDoubles},
    gram_panel_reference,
    pack_rows_reference,
    chain_panel_reference,
    batch::teststat_batch_reference,
    single_reference,
};

}  // namespace kovra::work
