// teststat_flip_: the exported routine, its scalar reference and the scalar
// path's pieces (flip_routes.cpp runs them).
#include <cstdint>

#include "batch_kernels.h"
#include "flip_kernels.h"
#include "kovra_batch.h"
#include "numeric.h"
#include "philox.h"

namespace kovra::flip {

// Why one denominator and one signed add per pair and replicate give
// teststat_(x, n, p, e * s) to the bit. With s_a in {-1, +1} and a rounding
// that is symmetric (to nearest, or toward zero), round(-u) = -round(u), so
// every product of teststat_'s terms only changes sign: the numerator term
// (g * s_a e_a) * s_b e_b is exactly s_a s_b t_ab with t_ab = (g * e_a) * e_b,
// and the denominator term ((((g*g) * s_a e_a) * s_b e_b) * s_a e_a) * s_b e_b
// is exactly the observed one, so den is the same for every replicate.
//
// Each replicate's num takes s_a s_b t_ab for a ascending, then b ascending,
// starting from +0.0, as teststat_ does. It is accumulated with the signs
// split: before row a's pairs the running sum is negated when s_a = -1, then
// takes t_ab with s_b's sign for each b, and is negated back after the row.
// Negation is exact and rounding symmetric, so this gives the plain sum's
// bits except where the plain sum is exactly zero: x + (-x) and +0 + -0 are
// +0 in both frames, which after negating back is -0 where the plain sum has
// +0. From then on the two agree again or differ only in that zero's sign.
// The plain sum starts at +0.0 and so is never -0 (no sum of two operands
// gives -0 unless both are -0), so adding +0.0 at the end restores its bits.
// A NaN may come out with either sign.
//
// In the directed roundings (upward, downward) neither identity holds; every
// path and route still performs these same operations in this order, so the
// bits do not depend on the path, the threads or the workspace.
//
// Signs are applied by flipping the sign bit, which is exact for every value.
void teststat_flip_reference(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::uint64_t seed, std::uint64_t first, std::int32_t b,
                             double* stat) {
  const std::int64_t rows = n;
  const std::int64_t cols = p;
  double* const num = stat;
  for (std::int32_t j = 0; j < b; ++j) num[j] = 0.0;
  double den = 0.0;
  for (std::int64_t a = 0; a + 1 < rows; ++a) {
    for (std::int32_t j = 0; j < b; ++j)
      num[j] = with_sign(num[j], kovra_flip_sign_bit(seed, first + j, a));
    for (std::int64_t c = a + 1; c < rows; ++c) {
      double g = 0.0;
      for (std::int64_t k = 0; k < cols; ++k) g = g + x[a + k * rows] * x[c + k * rows];
      const double t = g * e[a] * e[c];
      den = den + g * g * e[a] * e[c] * e[a] * e[c];
      for (std::int32_t j = 0; j < b; ++j)
        num[j] = num[j] + with_sign(t, kovra_flip_sign_bit(seed, first + j, c));
    }
    for (std::int32_t j = 0; j < b; ++j)
      num[j] = with_sign(num[j], kovra_flip_sign_bit(seed, first + j, a));
  }
  const double root = square_root(den);
  for (std::int32_t j = 0; j < b; ++j) stat[j] = (num[j] + 0.0) / root;
}


namespace {

// The scalar path: one replicate a lane, the reference's operations.
constexpr std::int32_t kScalarTile = 8;

void segment_scalar(const double* terms, std::int64_t count, const std::uint8_t* codes_b,
                    const std::uint8_t* code_a, double* num) {
  double acc[kScalarTile];
  for (int u = 0; u < kScalarTile; ++u) acc[u] = with_sign(num[u], code_a[u]);
  for (std::int64_t i = 0; i < count; ++i, codes_b += kScalarTile)
    for (int u = 0; u < kScalarTile; ++u) acc[u] = acc[u] + with_sign(terms[i], codes_b[u]);
  for (int u = 0; u < kScalarTile; ++u) num[u] = with_sign(acc[u], code_a[u]);
}

void row_products_scalar(const double* x, std::int64_t n, std::int64_t p, std::int64_t a,
                         std::int64_t b0, std::int64_t count, double* g) {
  for (std::int64_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::int64_t k = 0; k < p; ++k) s = s + x[a + k * n] * x[b0 + i + k * n];
    g[i] = s;
  }
}

void pair_terms_scalar(const double* g, std::int64_t count, double ea, const double* eb,
                       double* t, double* d) {
  for (std::int64_t i = 0; i < count; ++i) {
    const double gi = g[i];
    d[i] = gi * gi * ea * eb[i] * ea * eb[i];
    t[i] = gi * ea * eb[i];
  }
}

}  // namespace

const FlipIsa kReferenceIsa{
    {.lanes = 1, .tile_vectors = kScalarTile, .code_scale = 1},
    segment_scalar,
    row_products_scalar,
    pair_terms_scalar,
};

}  // namespace kovra::flip

extern "C" void teststat_flip_(const double* x, const std::int32_t* n, const std::int32_t* p,
                               const double* e, const std::uint64_t* seed,
                               const std::int64_t* first, const std::int32_t* b, double* stat,
                               const std::int32_t* threads, double* work,
                               const std::int32_t* lwork) {
  // Each argument is read only once it is needed: a query reads n, p, b and
  // threads; b <= 0 reads nothing else; n < 2 reads no more than n.
  const std::int32_t size = *lwork;
  if (size == -1) {
    kovra::flip::teststat_flip_dispatch(nullptr, *n, *p, nullptr, 0, 0, *b, nullptr, *threads,
                                        work, size);
    return;
  }
  const std::int32_t replicates = *b;
  std::int32_t rows = 0;
  if (kovra::batch::degenerate_call_done(replicates, [&] { return rows = *n; }, stat)) return;
  kovra::flip::teststat_flip_dispatch(x, rows, *p, e, *seed, static_cast<std::uint64_t>(*first),
                                      replicates, stat, *threads, work, size);
}
