// Internal interface of teststat_work_: the tiled route's pieces for each
// instruction set, the plan that picks a route for the caller's workspace,
// and the dispatcher. Not installed; the tests include it to reach every
// path and every route.
//
// The tiled route forms the inner products g of a panel of rows a against
// every later row b into a panel of scratch (the Gram panel), then runs the
// num/den chains over that panel in pair order. Every g is the sum the
// module forms: +0.0, then x(a,k)*x(b,k) added for k ascending. The k
// blocks only split that sequence: a block reloads each partial sum from the
// panel and goes on adding where the last block stopped.
#pragma once

#include <array>
#include <cstdint>

#include "batch_kernels.h"
#include "tuning.h"

namespace kovra::work {

// One instruction set's tile and block sizes.
struct WorkTuning {
  std::int32_t tile_rows;      // rows a of a register tile (broadcast)
  std::int32_t tile_cols;      // rows b of a register tile (vector lanes)
  std::int32_t k_block;        // columns of x a packed block holds
  std::int32_t min_columns;    // below this p the scratch-free kernels win
  std::int32_t chain_vectors;  // vectors of replicates a chain tile holds
  // x packed once where n - 1 is at least this many one-thread panels, and
  // with threads where x has at least packed_x_min_threaded doubles.
  std::int64_t packed_x_min_panels;
  std::int64_t packed_x_min_threaded;
};

// The Gram panel of rows a in [a0, a0 + rows) (rows a multiple of
// tile_rows), or the part of it over rows b in [b_begin, b_end):
// c[(a - a0) * ldc + (b - first_col)] = g(a, b) for every b > a, b < n in
// that range. first_col is a0 rounded down to a multiple of tile_cols, and
// b_begin a multiple of tile_cols from first_col on; b_end is one too, or
// n. Entries with b <= a, b >= n or a >= n - 1 may be written and mean
// nothing; entries outside the range are not touched, so parts of one panel
// may be formed at once by different threads.
// pack_a holds rows * k_block doubles. The rows b come from packed_x, x
// packed once for every panel (PackRows's layout: the block from column k0
// at packed_x + k0 * N with N = n rounded up to tile_cols, its tile from
// row b0 at + b0 * kb, and tile_cols doubles of slack after the last
// block), or, where packed_x is null, are packed tile by tile into pack_b,
// tile_cols * (k_block + 1) doubles.
using GramPanel = void (*)(const double* x, std::int64_t n, std::int64_t p, std::int64_t a0,
                           std::int64_t rows, std::int64_t k_block, std::int64_t first_col,
                           std::int64_t b_begin, std::int64_t b_end, double* c,
                           std::int64_t ldc, double* pack_a, double* pack_b,
                           const double* packed_x);

// Columns k0 .. k0+kb-1 of `count` rows from `row` (both multiples of
// tile_cols), as the Gram kernel reads rows b: tiles of tile_cols rows, each
// k-major (tile s at out + s * tile_cols * kb, column k of it at + k *
// tile_cols), rows at or past n as zeros. Copies bits.
using PackRows = void (*)(const double* x, std::int64_t n, std::int64_t row, std::int64_t count,
                          std::int64_t k0, std::int64_t kb, double* out);

// The pairs of the panel's rows a (a ascending, each row's b ascending) into
// every replicate's num and den.
using ChainPanel = void (*)(const double* c, std::int64_t ldc, std::int64_t first_col,
                            std::int64_t a0, std::int64_t rows, std::int64_t n, const double* e,
                            std::int64_t lde, std::int64_t replicates, double* num,
                            double* den);

struct WorkIsa {
  WorkTuning tuning;
  GramPanel gram_panel;
  PackRows pack_rows;
  ChainPanel chain_panel;
  batch::BatchKernel scratch_free;  // teststat_batch_'s kernel on this path
  // teststat_'s own kernel on this path, for one contiguous weight vector
  // without the tiled route: faster there than a batch of one.
  double (*single)(const double* x, std::int32_t n, std::int32_t p, const double* e);
};

// The portable reference, and for each instruction set, in its own unit, one
// table per L2 class (tuning.h): they differ only in the regimes of the
// one-vector body.
extern const WorkIsa kReferenceIsa;
using WorkIsaByL2Class = std::array<WorkIsa, tuning::kL2Classes>;
#define KOVRA_DECLARE_WORK_ISA(isa, tuning, feature, flags) \
  namespace isa {                                          \
  extern const WorkIsaByL2Class kWorkIsa;                  \
  }
KOVRA_ISA_LIST(KOVRA_DECLARE_WORK_ISA)
#undef KOVRA_DECLARE_WORK_ISA

const WorkIsa& work_isa(Path path, int l2_class = tuning::kL2ClassUnknown);

// The panel height that keeps a packed panel of rows (rows * k_block
// doubles) in half of an L2 of l2_bytes: it is re-read once for every tile
// of rows b, while each packed tile of b stays in L1.
std::int64_t panel_rows_for_cache(const WorkTuning& tuning, std::int64_t l2_bytes);

// The doubles of x from which, with threads, x packed once pays on an L3 of
// l3_bytes (0: not reported): half the L3 (tuning.h).
std::int64_t packed_x_min_threaded_for_l3(std::int64_t l3_bytes);

// Where the stack takes the denominators when the workspace cannot.
constexpr std::int32_t kStackGroup = 64;
// At most this many threads, whatever the caller asks.
constexpr std::int32_t kMaxThreads = 64;

enum class Route { tiled, scratch_free, groups };

struct WorkPlan {
  Route route = Route::groups;
  std::int64_t rows = 0;        // tiled: the first panel's height
  std::int64_t tall = 0;        // tiled: the most rows a later, narrower panel takes
  std::int32_t threads = 1;     // tiled: threads including the caller's
  std::int64_t k_block = 0;     // tiled: columns a packed block
  std::int64_t ldc = 0;         // tiled: leading dimension of the first Gram panel
  bool packed_x = false;        // tiled: x packed once for every panel, not per panel
  bool even_end = false;        // tiled: the last panels shrink with the pairs left
  std::int64_t job_cols = 0;    // tiled: rows b a Gram job forms (a multiple of tile_cols)
  std::int64_t slots = 0;       // tiled: Gram panels in the ring
  std::int64_t parts = 1;       // tiled: parts of the replicates whose chains run apart
  std::int64_t part_width = 0;  // tiled: replicates a part (the last may hold fewer)
  std::int64_t need = 0;        // doubles of work the plan uses
};

// The doubles of work the tiled route uses with these panels and threads
// (alignment slack included): `threads` packed blocks of `tall` rows, the
// ring's slots of the first panel's rows * ldc, and x packed once
// (packed_x) or a packed tile of rows b per thread. Without tall: panels of
// one height, packed per panel.
std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int64_t tall,
                        std::int32_t threads, bool packed_x);
std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int32_t threads);

// A tiled plan's rows and tall run on `threads` threads: its ring, its parts
// of the replicates and its need follow.
void set_threads(const WorkTuning& tuning, WorkPlan& plan, std::int64_t n, std::int64_t p,
                 std::int64_t replicates, std::int32_t threads);

// The route and sizes for n >= 2, replicates >= 1 and lwork >= 0 doubles:
// the tiled route with the most threads (up to `threads`) and then the
// tallest panels (up to max_rows) that fit, with x packed once where that
// pays (WorkTuning) and fits beside them, else teststat_batch_'s kernel
// with lwork >= replicates, else that kernel in groups. From
// kWorkJobsMinThreads threads and kWorkEvenEndMinColumns columns the panels
// are formed in jobs of job_cols rows b, and no more threads run than the
// pairs make jobs for.
WorkPlan plan_work(const WorkTuning& tuning, std::int64_t max_rows, std::int64_t n,
                   std::int64_t p, std::int64_t replicates, std::int32_t threads,
                   std::int64_t lwork);

// The workspace query's answer: the doubles the fastest plan uses, 0 where
// nothing would be computed.
std::int64_t work_optimum(const WorkTuning& tuning, std::int64_t max_rows, std::int32_t n,
                          std::int32_t p, std::int32_t replicates, std::int32_t threads);

// Runs a plan (n >= 2, replicates >= 1); work holds at least plan.need
// doubles (any count for the groups route).
void run_plan(const WorkIsa& isa, const WorkPlan& plan, const double* x, std::int64_t n,
              std::int64_t p, const double* e, std::int64_t lde, std::int64_t replicates,
              double* stat, double* work);

// The routine on one path with one panel height, for a query or a call past
// the degenerate cases (n >= 2, replicates >= 1): the query's answer, or the
// plan and its run. What the dispatcher calls, after the exported entry has
// taken the degenerate cases.
void teststat_work_on(const WorkIsa& isa, std::int64_t max_rows, const double* x,
                      std::int32_t n, std::int32_t p, const double* e, const std::int32_t* lde,
                      std::int32_t replicates, double* stat, std::int32_t threads,
                      double* work, std::int32_t lwork);

// The whole routine on one path with one panel height: the query, the
// degenerate cases (degenerate_call_done), the plan and its run. lde is read
// only when computing.
void teststat_work_with(const WorkIsa& isa, std::int64_t max_rows, const double* x,
                        std::int32_t n, std::int32_t p, const double* e, const std::int32_t* lde,
                        std::int32_t replicates, double* stat, std::int32_t threads,
                        double* work, std::int32_t lwork);

// What teststat_work_ calls: the best path for this processor with the panel
// height its L2 gives.
void teststat_work_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            const std::int32_t* lde, std::int32_t replicates, double* stat,
                            std::int32_t threads, double* work, std::int32_t lwork);

// The panel height the dispatcher chooses on this processor.
std::int64_t dispatched_panel_rows();
// The bound of x packed once with threads (WorkTuning::packed_x_min_threaded)
// that the dispatcher gives the calls that read it on this processor.
std::int64_t dispatched_packed_x_min_threaded();

}  // namespace kovra::work
