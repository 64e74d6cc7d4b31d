// Internal interface of teststat_flip_: the reference, the pieces each
// instruction set provides, the plan that picks a route for the caller's
// workspace, and the dispatcher. Not installed; the tests include it to
// reach every path and every route.
//
// Both routes share one computation (the reference's): the pair terms
// t = (g*e_a)*e_b and d = ((((g*g)*e_a)*e_b)*e_a)*e_b once per pair, den the
// d in pair order, and each replicate's num the t in pair order, each with
// the sign of its row b, the running sum negated around row a's pairs when
// row a's sign is -1. Replicates run side by side in the vector lanes, a
// tile of them at a time; their signs are coded one byte per vector and row.
#pragma once

#include <cstdint>

#include "tuning.h"
#include "work_kernels.h"

namespace kovra::flip {

// v with its sign bit flipped when negate is 1: exact for every value
// (a NaN keeps its payload), unlike 0.0 - v, which turns +0 into +0.
inline double with_sign(double v, int negate) {
  return __builtin_bit_cast(double, __builtin_bit_cast(std::uint64_t, v) ^
                                        (static_cast<std::uint64_t>(negate) << 63));
}

// The portable scalar reference: replicate j is teststat_(x, n, p, e * s)
// for the signs s of replicate first + j (philox.h), for n >= 2, b >= 1.
void teststat_flip_reference(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::uint64_t seed, std::uint64_t first, std::int32_t b,
                             double* stat);

// One instruction set's tile: lanes * tile_vectors replicates (at most 64),
// and the code of a vector's sign bits (bit l for lane l): bits * code_scale.
struct FlipTuning {
  std::int32_t lanes;
  std::int32_t tile_vectors;
  std::int32_t code_scale;
};

constexpr std::int64_t tile_replicates(const FlipTuning& t) {
  return std::int64_t{t.lanes} * t.tile_vectors;
}

// One tile's sums over `count` consecutive pairs of one row a: num (the
// tile's replicates, in memory) is negated lane by lane where row a's sign
// (code_a, one byte a vector) is -1, takes terms[i] with the signs of the
// i-th row b (codes_b[i * tile_vectors + u]), and is negated back.
using FlipSegment = void (*)(const double* terms, std::int64_t count,
                             const std::uint8_t* codes_b, const std::uint8_t* code_a,
                             double* num);

// The inner products g of row a with rows b0 .. b0 + count - 1, each from
// +0.0 over k ascending, into g: the small-p route to the pair terms.
using RowProducts = void (*)(const double* x, std::int64_t n, std::int64_t p, std::int64_t a,
                             std::int64_t b0, std::int64_t count, double* g);

// The pair terms of count pairs (a, b0 + i) from their g: t[i] and d[i]
// (t may be g itself).
using PairTerms = void (*)(const double* g, std::int64_t count, double ea, const double* eb,
                           double* t, double* d);

struct FlipIsa {
  FlipTuning tuning;
  FlipSegment segment;
  RowProducts row_products;
  PairTerms pair_terms;
};

extern const FlipIsa kReferenceIsa;
#define KOVRA_DECLARE_FLIP_ISA(isa, tuning, feature, flags) \
  namespace isa {                                          \
  extern const FlipIsa kFlipIsa;                           \
  }
KOVRA_ISA_LIST(KOVRA_DECLARE_FLIP_ISA)
#undef KOVRA_DECLARE_FLIP_ISA

const FlipIsa& flip_isa(Path path);

enum class Route { stored, none };

struct FlipPlan {
  Route route = Route::none;
  std::int32_t threads = 1;      // stored: threads including the caller's
  std::int64_t rows = 0;         // stored with Gram panels: panel height (0: row products)
  std::int64_t block_pairs = 0;  // stored: the pairs whose terms work holds at once
  std::int64_t need = 0;         // doubles of work the plan uses
};

// The doubles of work the stored route uses (alignment slack included):
// the terms of block_pairs pairs, and each thread's signs and Gram scratch.
std::int64_t stored_need(const FlipTuning& flip, const work::WorkTuning& gram, std::int64_t n,
                         std::int64_t p, std::int64_t rows, std::int64_t block_pairs,
                         std::int32_t threads);

// The route for n >= 2, b >= 1 and lwork >= 0 doubles: the stored route with
// the most threads (up to `threads`) that fits, with the largest block of
// pairs up to tuning::kFlipBlockPairs that fits, else the route without
// workspace. max_rows: the tallest Gram panel.
FlipPlan plan_flip(const FlipTuning& flip, const work::WorkTuning& gram, std::int64_t max_rows,
                   std::int64_t n, std::int64_t p, std::int64_t b, std::int32_t threads,
                   std::int64_t lwork);

// The workspace query's answer: the fastest stored plan's need where it fits
// an int32_t count, else 0, as where nothing would be computed.
std::int64_t flip_optimum(const FlipTuning& flip, const work::WorkTuning& gram,
                          std::int64_t max_rows, std::int32_t n, std::int32_t p, std::int32_t b,
                          std::int32_t threads);

// The least workspace of the stored route: one thread, the smallest block.
std::int64_t flip_least(const FlipTuning& flip, const work::WorkTuning& gram,
                        std::int64_t max_rows, std::int32_t n, std::int32_t p);

// Runs a plan (n >= 2, b >= 1); work holds at least plan.need doubles.
void run_flip(const FlipIsa& isa, const work::WorkIsa& gram, const FlipPlan& plan,
              const double* x, std::int64_t n, std::int64_t p, const double* e,
              std::uint64_t seed, std::uint64_t first, std::int64_t b, double* stat,
              double* work);

// The routine on one path for a query or a call past the degenerate cases
// (n >= 2, b >= 1): the query's answer, or the plan and its run. What the
// dispatcher calls, after the exported entry has taken the degenerate cases.
void teststat_flip_on(const FlipIsa& isa, const work::WorkIsa& gram, std::int64_t max_rows,
                      const double* x, std::int32_t n, std::int32_t p, const double* e,
                      std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
                      std::int32_t threads, double* work, std::int32_t lwork);

// The whole routine on one path: the query, the degenerate cases
// (degenerate_call_done), the plan and its run. gram: teststat_work_'s pieces of the same path (its Gram
// panels and tile), max_rows their tallest panel.
void teststat_flip_with(const FlipIsa& isa, const work::WorkIsa& gram, std::int64_t max_rows,
                        const double* x, std::int32_t n, std::int32_t p, const double* e,
                        std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
                        std::int32_t threads, double* work, std::int32_t lwork);

// What teststat_flip_ calls: the query (lwork = -1: x, e and stat unused),
// or n >= 2, b >= 1, on the best path for this processor.
void teststat_flip_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            std::uint64_t seed, std::uint64_t first, std::int32_t b,
                            double* stat, std::int32_t threads, double* work,
                            std::int32_t lwork);

}  // namespace kovra::flip
