// Differential fuzzing of teststat_: every kernel this CPU has and the
// exported routine against the scalar reference, bit for bit. Arrays have
// exactly the stated lengths (n*p and n), so AddressSanitizer reports any
// read outside them.
#include "decode.h"
#include "kernels.h"
#include "kovra.h"

using namespace kovra_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const std::int32_t n = in.shape();
  const std::int32_t p = in.shape();
  in.begin_values();
  const std::int64_t x_count = n > 0 && p > 0 ? std::int64_t{n} * p : 0;
  const Array x = in.array(x_count);
  const Array e = in.array(n);

  // n < 2 is the exported routine's alone, and its NaN is fixed: the
  // processor's default NaN. Nothing is read, so the arrays may be absent.
  if (n < 2) {
    double stat = 0;
    teststat_(nullptr, &n, &p, nullptr, &stat);
    if (bits(stat) != kDefaultNan) mismatch("teststat_", "exported", "n < 2", stat, 0);
    return 0;
  }
  // p <= 0 reads no x at all, so x is then null, as a caller may pass it.
  const double* xp = p > 0 ? x.data() : nullptr;
  const double want = kovra::teststat_reference(xp, n, p, e.data());
  const bool nan_inputs = any_nan(x) || any_nan(e);

  static const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  for (int i = 0; i < static_cast<int>(kovra::Path::count); ++i) {
    const auto path = static_cast<kovra::Path>(i);
    if (!kovra::path_supported(path, cpu)) continue;
    const double got = kovra::teststat_kernel(path)(xp, n, p, e.data());
    if (!same(got, want, nan_inputs))
      mismatch("teststat", kovra::path_name(path), "stat", got, want);
  }
  double stat = 0;
  teststat_(xp, &n, &p, e.data(), &stat);
  if (!same(stat, want, nan_inputs)) mismatch("teststat_", "exported", "stat", stat, want);
  return 0;
}
