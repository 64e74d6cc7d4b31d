// What the batch tests run: every path of teststat_batch_ by name, the
// exported routine, and the module's teststat_ paths they must agree with.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "batch_kernels.h"
#include "kovra_batch.h"
#include "test_data.h"

namespace kovra_batch_test {

// The runners (support.h): the kernels, then the exported teststat_batch_ as
// linked from the library's objects.
using kovra_test::kExported;
using kovra_test::kRunnerCount;
using kovra_test::runner_name;
using kovra_test::runner_supported;

inline void exported_batch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                           std::int64_t lde, std::int32_t b, double* stat, double* work) {
  const auto lde32 = static_cast<std::int32_t>(lde);
  teststat_batch_(x, &n, &p, e, &lde32, &b, stat, work);
}

inline kovra::batch::BatchKernel runner(int r) {
  return r == kExported ? exported_batch : kovra::batch::batch_kernel(static_cast<kovra::Path>(r));
}

// Weight a of replicate j, as the single call sees it.
inline std::vector<double> replicate_weights(const std::vector<double>& e, std::int64_t n,
                                             std::int64_t lde, std::int64_t j) {
  std::vector<double> ej(static_cast<std::size_t>(n));
  for (std::int64_t a = 0; a < n; ++a) ej[a] = e[j + a * lde];
  return ej;
}

// Fills e's padding rows and the outputs beforehand, so a read of padding or
// a missing write shows.
using kovra_test::kSentinel;

}  // namespace kovra_batch_test
