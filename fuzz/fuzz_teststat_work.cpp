// Differential fuzzing of teststat_work_: every path this CPU has, on every
// route (a workspace of none, the denominators, one short of and exactly the
// least tiled one, the query's optimum), with panels and k blocks of the
// input's choosing and small p allowed onto the tiled route, and the exported
// routine, against b calls of the module's teststat_, bit for bit. x, e and
// work have exactly the sizes stated, so AddressSanitizer reports any read
// outside them.
#include "decode.h"
#include "kernels.h"
#include "kovra.h"
#include "kovra_batch.h"
#include "work_kernels.h"

using namespace kovra_fuzz;

namespace {

// A workspace size for kind k: none, one short of the denominators, the
// denominators, one short of the least tiled workspace, exactly it, the
// optimum, past it.
std::int32_t workspace(std::uint8_t kind, std::int32_t b, std::int64_t least, std::int64_t best) {
  const std::int64_t sizes[] = {0, b - 1, b, least - 1, least, best, best + 77};
  const std::int64_t s = sizes[kind % 7];
  return s < 0 ? 0 : static_cast<std::int32_t>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const std::int32_t n = in.shape();
  const std::int32_t p = in.shape();
  const std::int32_t b = in.shape();
  const std::int32_t lde = (b > 0 ? b : 0) + in.byte() % 9;
  const std::int32_t threads = in.byte() % 9;
  const std::uint8_t kind = in.byte();
  const std::int32_t k_block = 1 + in.byte() % 40;
  const std::int64_t tiles = 1 + in.byte() % 4;
  in.begin_values();
  const std::int64_t x_count = n > 0 && p > 0 ? std::int64_t{n} * p : 0;
  const std::int64_t e_count = n > 0 && b > 0 ? std::int64_t{lde} * (n - 1) + b : 0;
  const Array x = in.array(x_count);
  const Array e = in.array(e_count);

  if (b <= 0) {
    const std::int32_t lwork = 5;
    teststat_work_(nullptr, &n, &p, nullptr, &lde, &b, nullptr, &threads, nullptr, &lwork);
    return 0;
  }
  Array stat(static_cast<std::size_t>(b));
  if (n < 2) {
    const std::int32_t lwork = 5;
    teststat_work_(nullptr, &n, &p, nullptr, &lde, &b, stat.data(), &threads, nullptr, &lwork);
    expect_default_nans("teststat_work_", stat);
    return 0;
  }

  const double* xp = p > 0 ? x.data() : nullptr;
  const Array want = one_call_each(xp, n, p, e, lde, b);
  const bool nan_inputs = any_nan(x) || any_nan(e);
  auto check = [&](const char* path, const char* what) {
    for (std::int32_t j = 0; j < b; ++j)
      if (!same(stat[j], want[j], nan_inputs)) mismatch("teststat_work", path, what, stat[j], want[j]);
  };

  static const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  for (int i = 0; i < static_cast<int>(kovra::Path::count); ++i) {
    const auto path = static_cast<kovra::Path>(i);
    if (!kovra::path_supported(path, cpu)) continue;
    // The blocking and small p on the tiled route.
    kovra::work::WorkIsa isa = kovra::work::work_isa(path);
    isa.tuning.k_block = k_block;
    isa.tuning.min_columns = 1;
    const std::int64_t rows = tiles * isa.tuning.tile_rows;
    const std::int64_t least = kovra::work::tiled_need(isa.tuning, n, p, b, isa.tuning.tile_rows, 1);
    const std::int64_t best = kovra::work::work_optimum(isa.tuning, rows, n, p, b, threads);
    const std::int32_t lwork = workspace(kind, b, least, best);
    Array work(static_cast<std::size_t>(lwork));
    kovra::work::teststat_work_with(isa, rows, xp, n, p, e.data(), &lde, b, stat.data(), threads,
                                    work.data(), lwork);
    check(kovra::path_name(path), "stat[j]");
  }
  // The exported routine with the dispatcher's tuning.
  double optimum = 0;
  const std::int32_t query = -1;
  teststat_work_(nullptr, &n, &p, nullptr, nullptr, &b, nullptr, &threads, &optimum, &query);
  const kovra::work::WorkIsa& isa = kovra::work::work_isa(kovra::batch::best_batch_path(cpu));
  const std::int32_t lwork =
      workspace(kind, b, kovra::work::tiled_need(isa.tuning, n, p, b, isa.tuning.tile_rows, 1),
                static_cast<std::int64_t>(optimum));
  Array work(static_cast<std::size_t>(lwork));
  teststat_work_(xp, &n, &p, e.data(), &lde, &b, stat.data(), &threads, work.data(), &lwork);
  check("exported", "stat[j]");
  return 0;
}
