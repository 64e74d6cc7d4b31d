// teststat_work_: the exported routine, and the whole routine on one path
// (its query, its degenerate cases, its plan and the plan's run) that the
// dispatcher and the tests call.
#include <cstdint>

#include "batch_kernels.h"
#include "kovra_batch.h"
#include "work_kernels.h"

namespace kovra::work {

void teststat_work_with(const WorkIsa& isa, std::int64_t max_rows, const double* x,
                        std::int32_t n, std::int32_t p, const double* e, const std::int32_t* lde,
                        std::int32_t replicates, double* stat, std::int32_t threads,
                        double* work, std::int32_t lwork) {
  if (lwork != -1 && batch::degenerate_call_done(replicates, [n] { return n; }, stat)) return;
  teststat_work_on(isa, max_rows, x, n, p, e, lde, replicates, stat, threads, work, lwork);
}

void teststat_work_on(const WorkIsa& isa, std::int64_t max_rows, const double* x,
                      std::int32_t n, std::int32_t p, const double* e, const std::int32_t* lde,
                      std::int32_t replicates, double* stat, std::int32_t threads,
                      double* work, std::int32_t lwork) {
  if (lwork == -1) {
    work[0] = static_cast<double>(work_optimum(isa.tuning, max_rows, n, p, replicates, threads));
    return;
  }
  const WorkPlan plan =
      plan_work(isa.tuning, max_rows, n, p, replicates, threads, lwork < 0 ? 0 : lwork);
  run_plan(isa, plan, x, n, p, e, *lde, replicates, stat, work);
}

}  // namespace kovra::work

extern "C" void teststat_work_(const double* x, const std::int32_t* n, const std::int32_t* p,
                               const double* e, const std::int32_t* lde, const std::int32_t* b,
                               double* stat, const std::int32_t* threads, double* work,
                               const std::int32_t* lwork) {
  // Each count is read only once it is needed: a query reads n, p, b and
  // threads; b <= 0 reads nothing else; n < 2 reads no more than n.
  const std::int32_t size = *lwork;
  if (size == -1) {
    kovra::work::teststat_work_dispatch(nullptr, *n, *p, nullptr, nullptr, *b, nullptr, *threads,
                                        work, size);
    return;
  }
  const std::int32_t replicates = *b;
  std::int32_t rows = 0;
  if (kovra::batch::degenerate_call_done(replicates, [&] { return rows = *n; }, stat)) return;
  kovra::work::teststat_work_dispatch(x, rows, *p, e, lde, replicates, stat, *threads, work, size);
}
