// A fixed pseudo-random sweep over both routines, shared by the Windows host
// (KOVRA.dll under a PE loader) and its Linux twin (libkovra.so): both print
// the digest of every output bit, and a test compares the two lines. The
// generator and the digest use integer arithmetic only, so the inputs are the
// same bits on every platform and no libm is involved.
//
// The sizes reach past every vector block (up to 8 lanes times 8 unrolled
// blocks), so each path's block, single-vector and scalar tails all run.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "test_data.h"

namespace kovra_sweep {

using TeststatFn = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                            const double*, double*);
using GenerxFn = void (*)(const double*, const double*, const double*, const std::int32_t*,
                          const std::int32_t*, double*);

// The tests' splitmix64 (integer arithmetic only), with this sweep's values.
class Random : public kovra_test::Generator {
 public:
  using Generator::Generator;

  // 0 .. bound - 1 (bound small; the modulo bias does not matter here).
  std::int32_t below(std::int32_t bound) {
    return static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(bound));
  }

  // Mostly finite values of either sign over 2^-20 .. 2^21, so that sums
  // round and cancel; now and then an exact zero, a signed zero or a small
  // integer.
  double value() {
    const std::uint64_t r = next();
    switch (r & 15u) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return static_cast<double>(static_cast<std::int32_t>((r >> 8) % 17u) - 8);
      default: break;
    }
    const std::uint64_t sign = (r >> 4) & 1u;
    const std::uint64_t exponent = 1023u - 20u + ((r >> 5) % 41u);
    const std::uint64_t mantissa = next() >> 12;
    return std::bit_cast<double>(sign << 63 | exponent << 52 | mantissa);
  }
};

// Every output bit of the sweep, in call order.
inline std::vector<std::uint64_t> run(TeststatFn teststat, GenerxFn generx) {
  constexpr std::uint64_t kSeed = 0x4B4F565241u;
  constexpr int kCalls = 120;
  Random random(kSeed);
  std::vector<std::uint64_t> bits;
  std::vector<double> x, e, z, w, base, out;

  for (int call = 0; call < kCalls; ++call) {
    const std::int32_t n = 2 + random.below(110);
    const std::int32_t p = random.below(9);
    x.resize(static_cast<std::size_t>(n) * (p > 0 ? p : 0));
    e.resize(static_cast<std::size_t>(n));
    for (double& v : x) v = random.value();
    for (double& v : e) v = random.value();
    double stat = 0.0;
    teststat(x.data(), &n, &p, e.data(), &stat);
    bits.push_back(std::bit_cast<std::uint64_t>(stat));
  }

  for (int call = 0; call < kCalls; ++call) {
    const std::int32_t m = 1 + random.below(200);
    const std::int32_t q = random.below(20);
    z.resize(static_cast<std::size_t>(m + (q > 0 ? q - 1 : 0)));
    w.resize(static_cast<std::size_t>(q));
    base.resize(static_cast<std::size_t>(m));
    out.assign(static_cast<std::size_t>(m), 0.0);
    for (double& v : z) v = random.value();
    for (double& v : w) v = random.value();
    for (double& v : base) v = random.value();
    generx(z.data(), w.data(), base.data(), &m, &q, out.data());
    for (double v : out) bits.push_back(std::bit_cast<std::uint64_t>(v));
  }
  return bits;
}

// FNV-1a over the bytes of each value, low byte first.
inline std::uint64_t digest(const std::vector<std::uint64_t>& bits) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint64_t v : bits) {
    for (int byte = 0; byte < 8; ++byte) {
      h ^= (v >> (8 * byte)) & 0xFFu;
      h *= 0x100000001B3u;
    }
  }
  return h;
}

}  // namespace kovra_sweep
