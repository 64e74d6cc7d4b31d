// What the teststat_work_ tests run: every path of the routine by name (with
// a panel height of the tests' choosing) and the exported routine.
#pragma once

#include <cstdint>

#include "batch_runners.h"
#include "work_kernels.h"

namespace kovra_work_test {

using kovra_batch_test::kExported;

// Panel height of the path runners: a multiple of every tile height (1, 6,
// 8), low enough that the tests' rows cross several panels.
constexpr std::int64_t kTestPanelRows = 48;

// Runners 0 .. Path::count - 1 are the paths; the last is teststat_work_ as
// linked from the library's objects, with the dispatcher's panel height.
inline void run_work(int runner, const double* x, std::int32_t n, std::int32_t p, const double* e,
                     std::int32_t lde, std::int32_t b, double* stat, std::int32_t threads,
                     double* work, std::int32_t lwork) {
  if (runner == kExported) {
    teststat_work_(x, &n, &p, e, &lde, &b, stat, &threads, work, &lwork);
    return;
  }
  kovra::work::teststat_work_with(kovra::work::work_isa(static_cast<kovra::Path>(runner)),
                                  kTestPanelRows, x, n, p, e, &lde, b, stat, threads, work, lwork);
}

// A runner's table; the exported routine's with the bound of x packed once
// that the dispatcher takes from this processor's L3.
inline kovra::work::WorkIsa runner_isa(int runner) {
  if (runner != kExported) return kovra::work::work_isa(static_cast<kovra::Path>(runner));
  kovra::work::WorkIsa isa =
      kovra::work::work_isa(kovra::batch::best_batch_path(kovra::detect_cpu_features()));
  isa.tuning.packed_x_min_threaded = kovra::work::dispatched_packed_x_min_threaded();
  return isa;
}

inline std::int64_t runner_rows(int runner) {
  return runner == kExported ? kovra::work::dispatched_panel_rows() : kTestPanelRows;
}

// The query's answer for a runner.
inline std::int32_t runner_optimum(int runner, std::int32_t n, std::int32_t p, std::int32_t b,
                                   std::int32_t threads) {
  return static_cast<std::int32_t>(
      kovra::work::work_optimum(runner_isa(runner).tuning, runner_rows(runner), n, p, b, threads));
}

// The least workspace of the tiled route: one tile-high panel, one thread.
inline std::int32_t runner_least_tiled(int runner, std::int32_t n, std::int32_t p, std::int32_t b) {
  const kovra::work::WorkTuning tuning = runner_isa(runner).tuning;
  return static_cast<std::int32_t>(kovra::work::tiled_need(tuning, n, p, b, tuning.tile_rows, 1));
}

}  // namespace kovra_work_test
