// Helpers shared by the hardening tests: the code paths this CPU has, bit
// comparison, and a small generator of reproducible inputs.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels.h"
#include "kovra.h"
#include "test_data.h"

namespace kovra_hardening {

using kovra_test::bits;
using kovra_test::kDefaultNan;
using kovra_test::kExported;
using kovra_test::kRunnerCount;
using kovra_test::runner_name;
using kovra_test::runner_supported;

// The tests' splitmix64, with the value classes these tests need.
class Bits64 : public kovra_test::Generator {
 public:
  using Generator::Generator;
  // A normal value of either sign with a random 52-bit fraction and a binary
  // exponent in [lo, hi], -1022 <= lo <= hi <= 1023.
  double finite(int lo, int hi) {
    const std::uint64_t r = next();
    const int exponent = lo + static_cast<int>(r % static_cast<std::uint64_t>(hi - lo + 1));
    const std::uint64_t mantissa = (r >> 12) & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t sign = (r >> 11) & 1;
    return std::bit_cast<double>(sign << 63 | static_cast<std::uint64_t>(exponent + 1023) << 52 |
                                 mantissa);
  }
  std::vector<double> finite_values(std::int64_t count, int lo, int hi) {
    std::vector<double> v(static_cast<std::size_t>(count > 0 ? count : 0));
    for (double& d : v) d = finite(lo, hi);
    return v;
  }
};


// The runners (support.h): the kernels, then the exported routine as linked
// from the same objects as the module.
inline double exported_teststat(const double* x, std::int32_t n, std::int32_t p,
                                const double* e) {
  double stat;
  teststat_(x, &n, &p, e, &stat);
  return stat;
}
inline void exported_generx(const double* z, const double* w, const double* base,
                            std::int32_t m, std::int32_t q, double* out) {
  generx_(z, w, base, &m, &q, out);
}

inline kovra::TeststatKernel runner_teststat(int r) {
  return r == kExported ? exported_teststat : kovra::teststat_kernel(static_cast<kovra::Path>(r));
}
inline kovra::GenerxKernel runner_generx(int r) {
  return r == kExported ? exported_generx : kovra::generx_kernel(static_cast<kovra::Path>(r));
}

}  // namespace kovra_hardening
