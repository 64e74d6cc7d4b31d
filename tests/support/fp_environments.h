// The floating-point environments a caller may set before a threaded call,
// and a sample whose bits depend on each of them; shared by the Linux tests
// and the Windows host, where a new thread does not inherit its creator's
// environment. Only standard headers and <xmmintrin.h>.
#pragma once

#include <xmmintrin.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <vector>

#include "test_data.h"

namespace kovra_test {

constexpr unsigned kMxcsrFtz = 1u << 15;  // flush-to-zero
constexpr unsigned kMxcsrDaz = 1u << 6;   // denormals-are-zero
constexpr unsigned kMxcsrRounding = 3u << 13;

struct FpEnvironment {
  const char* name;
  int rounding;        // for fesetround (x87 and MXCSR)
  unsigned mxcsr_rc;   // MXCSR's rounding field that mode must give
  unsigned flush;      // FTZ / DAZ bits set on top
};

constexpr FpEnvironment kFpEnvironments[] = {
    {"to_nearest", FE_TONEAREST, 0u << 13, 0},
    {"downward", FE_DOWNWARD, 1u << 13, 0},
    {"upward", FE_UPWARD, 2u << 13, 0},
    {"toward_zero", FE_TOWARDZERO, 3u << 13, 0},
    {"upward_ftz_daz", FE_UPWARD, 2u << 13, kMxcsrFtz | kMxcsrDaz},
};

// Whether this thread computes in env (x87 and MXCSR rounding, FTZ, DAZ).
inline bool in_fp_environment(const FpEnvironment& env) {
  return std::fegetround() == env.rounding &&
         (_mm_getcsr() & (kMxcsrRounding | kMxcsrFtz | kMxcsrDaz)) == (env.mxcsr_rc | env.flush);
}

// Sets env in this thread; false when the system did not take it.
inline bool set_fp_environment(const FpEnvironment& env) {
  if (std::fesetround(env.rounding) != 0) return false;
  _mm_setcsr((_mm_getcsr() & ~(kMxcsrFtz | kMxcsrDaz)) | env.flush);
  return in_fp_environment(env);
}

inline void reset_fp_environment() { set_fp_environment(kFpEnvironments[0]); }

// n rows of p columns and b interleaved weight vectors (lde = b). Every
// product rounds, and the weights are so small that many of den's pair terms
// (g^2 e_a^2 e_b^2, near 2^-1000 and below) are subnormal while their sum is
// not: a thread that rounds another way, or flushes them, changes the bits.
struct FpSample {
  std::int32_t n, p, b;
  std::vector<double> x, e;
};

inline FpSample fp_sample(std::int32_t n, std::int32_t p, std::int32_t b, std::uint64_t seed) {
  Generator gen(seed);
  const auto scaled = [&gen](int lo, int hi) {
    const int scale = lo + static_cast<int>(gen.next() % static_cast<std::uint64_t>(hi - lo + 1));
    return __builtin_ldexp(gen.uniform(), scale);
  };
  FpSample s{n, p, b, {}, {}};
  for (std::int64_t i = 0; i < std::int64_t{n} * p; ++i) s.x.push_back(scaled(-3, 3));
  for (std::int64_t i = 0; i < std::int64_t{n} * b; ++i) s.e.push_back(scaled(-262, -248));
  return s;
}

// Replicate j's weights as one vector, for teststat_.
inline std::vector<double> replicate(const FpSample& s, std::int32_t j) {
  std::vector<double> ej(static_cast<std::size_t>(s.n));
  for (std::int32_t a = 0; a < s.n; ++a) ej[a] = s.e[j + static_cast<std::size_t>(a) * s.b];
  return ej;
}

}  // namespace kovra_test
