// The tiled route's layout of the caller's workspace, which the planner sizes
// and the thread ring fills: 64-byte lines, the Gram panels' strides and
// heights, the ring's slots and the parts of the replicates.
#pragma once

#include <cstdint>

#include "tuning.h"
#include "work_kernels.h"

namespace kovra::work {

constexpr std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }
constexpr std::int64_t divide_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m; }
// Regions of work start on 64-byte lines (where work is 8-byte aligned):
// each region's size is a whole number of lines, and the first starts after
// at most 7 doubles of slack.
constexpr std::int64_t kLineDoubles = 8;
constexpr std::int64_t lines(std::int64_t doubles) { return round_up(doubles, kLineDoubles); }

// The leading dimension of a Gram panel whose rows b run over `cols` rows
// from its first column (a multiple of tile_cols).
inline std::int64_t panel_ldc(const WorkTuning& tuning, std::int64_t cols) {
  std::int64_t ldc = round_up(cols, tuning.tile_cols);
  // A stride of a multiple of 2 KiB would map a tile's rows a to the same
  // few L1 sets.
  if (ldc % 256 == 0) ldc += kLineDoubles;
  return ldc;
}

// x packed once for every panel: each k block's every tile of rows b, and a
// tile of slack that the Gram kernel's read-ahead loads past the last.
inline std::int64_t packed_x_doubles(const WorkTuning& tuning, std::int64_t n, std::int64_t p) {
  return lines(round_up(n, tuning.tile_cols) * p + tuning.tile_cols);
}

// Threads form panels while earlier ones wait for their chains: twice as
// many slots as threads leave each thread a slot to fill while another
// thread's slower panel holds the chains' turn.
inline std::int64_t ring_slots(std::int32_t threads) {
  return threads == 1 ? 1 : 2 * std::int64_t{threads};
}

// One panel of rows a: where it starts and its Gram panel's layout.
struct PanelShape {
  std::int64_t a0, rows, first_col, ldc;
};

// The panel of rows from a0. Its Gram panel holds only the columns from its
// first row on, so later rows, with fewer pairs, make narrower panels: each
// takes the most rows (a whole number of tiles, at most the plan's tallest)
// whose panel fits the slot that the first panel fills. Panels of equal area
// are panels of nearly equal work; the boundaries change no sum.
inline PanelShape panel_from(const WorkTuning& tuning, const WorkPlan& plan, std::int64_t n,
                      std::int64_t a0) {
  PanelShape shape;
  shape.a0 = a0;
  shape.first_col = a0 / tuning.tile_cols * tuning.tile_cols;
  // Never wider than the first panel's: the padding of a stride of 2 KiB
  // could make a narrower panel's wider, and so taller than its slot holds;
  // the first panel's stride is never such a multiple.
  const std::int64_t own = panel_ldc(tuning, n - shape.first_col);
  shape.ldc = own < plan.ldc ? own : plan.ldc;
  const std::int64_t fits = lines(plan.rows * plan.ldc) / shape.ldc / tuning.tile_rows *
                            tuning.tile_rows;
  std::int64_t rows = fits < plan.tall ? fits : plan.tall;
  if (plan.even_end) {
    // The last panels shrink with the pairs left, each taking about a
    // thread's share of them (down to the least panel worth a thread), so
    // that the threads run out of panels to form at nearly the same time.
    const std::int64_t rows_left = n - 1 - a0;
    const std::int64_t share = divide_up(rows_left * (rows_left + 1) / 2, plan.threads);
    std::int64_t even = round_up(divide_up(share, n - a0), tuning.tile_rows);
    const std::int64_t least = tuning::kWorkMinThreadedTiles * tuning.tile_rows;
    if (even < least) even = least;
    if (even < rows) rows = even;
  }
  const std::int64_t left = round_up(n - 1 - a0, tuning.tile_rows);
  shape.rows = rows < left ? rows : left;
  return shape;
}

// Replicates per part: the chains of different replicates are independent,
// so each part, whole 64-byte lines of num and den, runs its chains on
// whichever thread is free; one part per thread at most.
inline std::int64_t part_width(std::int64_t replicates, std::int32_t threads) {
  const std::int64_t width = lines(divide_up(replicates, threads));
  return width > kLineDoubles ? width : kLineDoubles;  // a query may ask for b = 0
}

}  // namespace kovra::work
