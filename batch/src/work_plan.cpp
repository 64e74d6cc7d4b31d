// teststat_work_'s planner: the route and the sizes (threads, panel
// heights, ring slots, parts of the replicates) for the caller's workspace,
// and the workspace query's answer. It computes nothing and touches no data.
#include <cstdint>

#include "tuning.h"
#include "work_kernels.h"
#include "work_layout.h"

namespace kovra::work {

using tuning::kWorkJobsPerThread;
using tuning::kWorkMinThreadedTiles;
using tuning::kWorkPanelsPerThread;

std::int64_t panel_rows_for_cache(const WorkTuning& tuning, std::int64_t l2_bytes) {
  // A processor that does not describe its L2 gets the class the module's
  // thresholds assume for it.
  constexpr std::int64_t kMaxRows = tuning::kWorkMaxPanelRows;
  const std::int64_t l2 = l2_bytes > 0 ? l2_bytes : tuning::kL2ClassBytes[tuning::kL2ClassUnknown];
  std::int64_t rows = l2 / 2 / (tuning.k_block * std::int64_t{sizeof(double)});
  if (rows > kMaxRows) rows = kMaxRows;
  rows = rows / tuning.tile_rows * tuning.tile_rows;
  return rows < tuning.tile_rows ? tuning.tile_rows : rows;
}

std::int64_t packed_x_min_threaded_for_l3(std::int64_t l3_bytes) {
  if (l3_bytes <= 0) return tuning::kWorkPackedXMinThreadedDoubles;
  const std::int64_t half = l3_bytes / 2 / std::int64_t{sizeof(double)};
  return half > tuning::kWorkPackedXMinThreadedFloor ? half : tuning::kWorkPackedXMinThreadedFloor;
}

std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int64_t tall,
                        std::int32_t threads, bool packed_x) {
  const std::int64_t kc = p < tuning.k_block ? p : tuning.k_block;
  const std::int64_t pack_b = packed_x ? 0 : lines(tuning.tile_cols * (kc + 1));
  return replicates + (kLineDoubles - 1) + ring_slots(threads) * lines(rows * panel_ldc(tuning, n)) +
         threads * (lines(tall * kc) + pack_b) + (packed_x ? packed_x_doubles(tuning, n, p) : 0);
}

std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int32_t threads) {
  return tiled_need(tuning, n, p, replicates, rows, rows, threads, false);
}

namespace {

// Gram jobs of threaded panels (tuning.h): each about 1 / (jobs per thread
// x t) of the pairs, rows a by rows b near square, no taller than tallest
// and no shorter than a panel worth a thread.
bool forms_in_jobs(std::int64_t p, std::int32_t threads) {
  return threads >= tuning::kWorkJobsMinThreads && p >= tuning::kWorkEvenEndMinColumns;
}
std::int64_t job_pairs(std::int64_t n, std::int32_t threads) {
  return divide_up((n - 1) * n / 2, kWorkJobsPerThread * threads);
}
std::int64_t job_rows(const WorkTuning& tuning, std::int64_t n, std::int32_t threads,
                      std::int64_t tallest) {
  const std::int64_t pairs = job_pairs(n, threads);
  std::int64_t rows = kWorkMinThreadedTiles * tuning.tile_rows;
  while (rows < tallest && rows * rows < pairs) rows += tuning.tile_rows;
  return rows < tallest ? rows : tallest;
}
std::int64_t job_cols(const WorkTuning& tuning, std::int64_t n, std::int32_t threads,
                      std::int64_t rows) {
  const std::int64_t whole = round_up(n, tuning.tile_cols);
  const std::int64_t cols = round_up(divide_up(job_pairs(n, threads), rows), tuning.tile_cols);
  return cols < whole ? cols : whole;
}

}  // namespace

void set_threads(const WorkTuning& tuning, WorkPlan& plan, std::int64_t n, std::int64_t p,
                 std::int64_t replicates, std::int32_t threads) {
  plan.threads = threads;
  plan.even_end = threads > 1 && p >= tuning::kWorkEvenEndMinColumns;
  plan.job_cols = forms_in_jobs(p, threads) ? job_cols(tuning, n, threads, plan.rows)
                                            : round_up(n, tuning.tile_cols);
  plan.slots = ring_slots(threads);
  plan.part_width = part_width(replicates, threads);
  plan.parts = replicates > plan.part_width ? divide_up(replicates, plan.part_width) : 1;
  plan.need = tiled_need(tuning, n, p, replicates, plan.rows, plan.tall, threads, plan.packed_x);
}

WorkPlan plan_work(const WorkTuning& tuning, std::int64_t max_rows, std::int64_t n,
                   std::int64_t p, std::int64_t replicates, std::int32_t threads,
                   std::int64_t lwork) {
  WorkPlan plan;
  const std::int32_t most = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
  const std::int64_t mr = tuning.tile_rows;
  const std::int64_t pair_rows = n - 1;  // rows a with pairs
  const std::int64_t pairs = pair_rows * (pair_rows + 1) / 2;
  std::int64_t tallest = max_rows / mr * mr;
  if (tallest < mr) tallest = mr;
  if (tallest > round_up(pair_rows, mr)) tallest = round_up(pair_rows, mr);
  if (p >= tuning.min_columns) {
    for (std::int32_t t = most; t >= 1; --t) {
      std::int64_t top = tallest;
      const bool jobs = forms_in_jobs(p, t);
      if (jobs) {
        // Panels need not be balanced: their jobs are. Too few jobs for t
        // threads (a small n) leave it to fewer.
        top = job_rows(tuning, n, t, tallest);
        const std::int64_t area = top * job_cols(tuning, n, t, top);
        if (divide_up(pairs, area) < t) continue;
      } else if (t > 1) {
        // The first panel's rows hold 1 / (panels per thread x t) of the
        // pairs; later, narrower panels take more rows for the same area.
        const std::int64_t balanced =
            round_up(divide_up(divide_up(pairs, kWorkPanelsPerThread * t), pair_rows), mr);
        const std::int64_t least = kWorkMinThreadedTiles * mr;
        if (balanced < top) top = balanced < least ? least : balanced;
        if (divide_up(pair_rows, top) < t || top < least) continue;
      }
      const std::int64_t bottom = t > 1 ? kWorkMinThreadedTiles * mr : mr;
      // x packed once saves every panel repacking the rows after it, where
      // that is worth a pass over x (WorkTuning); where its n * p doubles
      // do not fit beside panels of some height, panels of that height pack
      // their own: shorter panels would read the rows b more often than
      // the copy saves.
      const bool pays = pair_rows >= tuning.packed_x_min_panels * tallest &&
                        (t == 1 || n * p >= tuning.packed_x_min_threaded);
      for (std::int64_t rows = top; rows >= bottom; rows -= mr) {
        for (bool packed_x : {true, false}) {
          if (packed_x && !pays) continue;
          WorkPlan tiled;
          tiled.route = Route::tiled;
          tiled.rows = rows;
          // One thread keeps one height: its panels, chained as soon as
          // they are formed, need no balance.
          tiled.tall = t > 1 && tallest > rows ? tallest : rows;
          tiled.k_block = p < tuning.k_block ? p : tuning.k_block;
          tiled.ldc = panel_ldc(tuning, n);
          tiled.packed_x = packed_x;
          set_threads(tuning, tiled, n, p, replicates, t);
          if (tiled.need > lwork) continue;
          return tiled;
        }
      }
    }
  }
  if (lwork >= replicates) {
    plan.route = Route::scratch_free;
    plan.need = replicates;
  }
  return plan;
}

std::int64_t work_optimum(const WorkTuning& tuning, std::int64_t max_rows, std::int32_t n,
                          std::int32_t p, std::int32_t replicates, std::int32_t threads) {
  if (replicates <= 0 || n < 2) return 0;
  constexpr std::int64_t kLargestLwork = INT32_MAX;
  return plan_work(tuning, max_rows, n, p, replicates, threads, kLargestLwork).need;
}

}  // namespace kovra::work
