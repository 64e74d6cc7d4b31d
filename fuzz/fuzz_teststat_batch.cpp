// Differential fuzzing of teststat_batch_: every batch kernel this CPU has
// and the exported routine against b calls of the module's teststat_, one
// per replicate, bit for bit. x has exactly n*p values and e exactly
// lde*(n-1) + b (lde may be below b), so AddressSanitizer reports a read of the padding after the
// last row's weights or of anything outside the arrays.
#include <algorithm>

#include "batch_kernels.h"
#include "decode.h"
#include "kernels.h"
#include "kovra.h"
#include "kovra_batch.h"

using namespace kovra_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const std::int32_t n = in.rows();
  const std::int32_t p = in.shape();
  const std::int32_t b = in.shape();
  // lde from b - 6 to b + 6 (at least 0): below b the replicates' weights
  // overlap, which a caller may ask for and which must change nothing.
  const std::int32_t lde = std::max(0, (b > 0 ? b : 0) + in.byte() % 13 - 6);
  in.begin_values();
  const std::int64_t x_count = n > 0 && p > 0 ? std::int64_t{n} * p : 0;
  const std::int64_t e_count = n > 0 && b > 0 ? std::int64_t{lde} * (n - 1) + b : 0;
  const Array x = in.array(x_count);
  const Array e = in.array(e_count);

  // The exported routine's own paths: b <= 0 touches nothing, n < 2 stores
  // the default NaN in every stat[j] and reads nothing else.
  if (b <= 0) {
    teststat_batch_(nullptr, &n, &p, nullptr, &lde, &b, nullptr, nullptr);
    return 0;
  }
  Array stat(static_cast<std::size_t>(b)), work(static_cast<std::size_t>(b));
  if (n < 2) {
    teststat_batch_(nullptr, &n, &p, nullptr, &lde, &b, stat.data(), nullptr);
    expect_default_nans("teststat_batch_", stat);
    return 0;
  }

  // p <= 0 reads no x, so x is then null, as a caller may pass it.
  const double* xp = p > 0 ? x.data() : nullptr;
  const Array want = one_call_each(xp, n, p, e, lde, b);
  const bool nan_inputs = any_nan(x) || any_nan(e);

  static const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  for (int i = 0; i < static_cast<int>(kovra::Path::count); ++i) {
    const auto path = static_cast<kovra::Path>(i);
    if (!kovra::path_supported(path, cpu)) continue;
    kovra::batch::batch_kernel(path)(xp, n, p, e.data(), lde, b, stat.data(), work.data());
    for (std::int32_t j = 0; j < b; ++j)
      if (!same(stat[j], want[j], nan_inputs))
        mismatch("teststat_batch", kovra::path_name(path), "stat[j]", stat[j], want[j]);
  }
  teststat_batch_(xp, &n, &p, e.data(), &lde, &b, stat.data(), work.data());
  for (std::int32_t j = 0; j < b; ++j)
    if (!same(stat[j], want[j], nan_inputs))
      mismatch("teststat_batch_", "exported", "stat[j]", stat[j], want[j]);
  return 0;
}
