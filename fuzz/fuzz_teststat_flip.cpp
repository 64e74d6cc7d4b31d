// Differential fuzzing of teststat_flip_: every path this CPU has, on both
// routes (a workspace of none, one double, one short of and exactly the
// stored route's least need, a little more, the query's optimum and past
// it: blocks of pairs from one row or panel to all of them), with Gram
// panels and k blocks of the input's choosing and small p allowed onto
// them, and the exported routine, against b calls of the module's teststat_
// on the weights e * s materialised from philox.h's signs, bit for bit (a
// NaN where teststat_'s is a NaN). x, e and work have exactly the sizes
// stated, so AddressSanitizer reports any read outside them.
#include <cmath>

#include "decode.h"
#include "flip_kernels.h"
#include "kernels.h"
#include "kovra.h"
#include "kovra_batch.h"
#include "philox.h"

using namespace kovra_fuzz;

namespace {

std::int32_t workspace(std::uint8_t kind, std::int64_t least, std::int64_t best) {
  const std::int64_t sizes[] = {0, 1, least - 1, least, least + 40, best, best + 77};
  const std::int64_t s = sizes[kind % 7];
  return s < 0 ? 0 : static_cast<std::int32_t>(s);
}

std::uint64_t word(Decoder& in) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= std::uint64_t{in.byte()} << (8 * i);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const std::int32_t n = in.rows();
  const std::int32_t p = in.shape();
  const std::int32_t b = in.shape();
  const std::int32_t threads = in.byte() % 9;
  const std::uint8_t kind = in.byte();
  const std::int32_t k_block = 1 + in.byte() % 40;
  const std::int64_t tiles = 1 + in.byte() % 4;
  const std::uint64_t seed = word(in);
  // first in [0, 2^63 - b]: the top of the range as often as the bottom.
  std::uint64_t first = word(in) >> 1;
  if (b > 0 && first > (std::uint64_t{1} << 63) - static_cast<std::uint64_t>(b))
    first = (std::uint64_t{1} << 63) - static_cast<std::uint64_t>(b);
  const auto first64 = static_cast<std::int64_t>(first);
  in.begin_values();
  const std::int64_t x_count = n > 0 && p > 0 ? std::int64_t{n} * p : 0;
  const Array x = in.array(x_count);
  const Array e = in.array(n > 0 ? n : 0);

  if (b <= 0) {
    const std::int32_t lwork = 5;
    teststat_flip_(nullptr, &n, &p, nullptr, nullptr, nullptr, &b, nullptr, &threads, nullptr,
                   &lwork);
    return 0;
  }
  Array stat(static_cast<std::size_t>(b));
  if (n < 2) {
    const std::int32_t lwork = 5;
    teststat_flip_(nullptr, &n, &p, nullptr, nullptr, nullptr, &b, stat.data(), &threads,
                   nullptr, &lwork);
    expect_default_nans("teststat_flip_", stat);
    return 0;
  }

  const double* xp = p > 0 ? x.data() : nullptr;
  Array want(static_cast<std::size_t>(b)), signs(static_cast<std::size_t>(n)),
      weights(static_cast<std::size_t>(n));
  for (std::int32_t j = 0; j < b; ++j) {
    kovra::flip::signs(seed, first + static_cast<std::uint64_t>(j), n, 1, signs.data());
    for (std::int32_t a = 0; a < n; ++a) weights[a] = signs[a] * e[a];
    teststat_(xp, &n, &p, weights.data(), &want[j]);
  }
  auto check = [&](const char* path) {
    for (std::int32_t j = 0; j < b; ++j)
      if (!same(stat[j], want[j], true)) mismatch("teststat_flip", path, "stat[j]", stat[j], want[j]);
  };

  static const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  for (int i = 0; i < static_cast<int>(kovra::Path::count); ++i) {
    const auto path = static_cast<kovra::Path>(i);
    if (!kovra::path_supported(path, cpu)) continue;
    const kovra::flip::FlipIsa& isa = kovra::flip::flip_isa(path);
    kovra::work::WorkIsa gram = kovra::work::work_isa(path);
    gram.tuning.k_block = k_block;
    gram.tuning.min_columns = 1;
    const std::int64_t rows = tiles * gram.tuning.tile_rows;
    const std::int64_t least = kovra::flip::flip_least(isa.tuning, gram.tuning, rows, n, p);
    const std::int64_t best =
        kovra::flip::flip_optimum(isa.tuning, gram.tuning, rows, n, p, b, threads);
    const std::int32_t lwork = workspace(kind, least, best);
    Array work(static_cast<std::size_t>(lwork));
    kovra::flip::teststat_flip_with(isa, gram, rows, xp, n, p, e.data(), seed, first, b,
                                    stat.data(), threads, work.data(), lwork);
    check(kovra::path_name(path));
  }
  double optimum = 0;
  const std::int32_t query = -1;
  teststat_flip_(nullptr, &n, &p, nullptr, nullptr, nullptr, &b, nullptr, &threads, &optimum,
                 &query);
  const kovra::Path best_path = kovra::batch::best_batch_path(cpu);
  const std::int64_t least =
      kovra::flip::flip_least(kovra::flip::flip_isa(best_path).tuning,
                              kovra::work::work_isa(best_path).tuning,
                              kovra::work::dispatched_panel_rows(), n, p);
  const std::int32_t lwork = workspace(kind, least, static_cast<std::int64_t>(optimum));
  Array work(static_cast<std::size_t>(lwork));
  teststat_flip_(xp, &n, &p, e.data(), &seed, &first64, &b, stat.data(), &threads, work.data(),
                 &lwork);
  check("exported");
  return 0;
}
