// Deterministic test data from a generator of our own, so every compiler and
// standard library produces the same inputs (std::*_distribution does not).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/support.h"

namespace kovra_test {

// splitmix64
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Uniform on [-1, 1), 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }
  // A signed value whose exponent spreads over +-2^30: sums of these lose
  // low bits, so any change of summation order shows in the result.
  double spread() {
    const int scale = static_cast<int>(next() % 61) - 30;
    return __builtin_ldexp(uniform(), scale);
  }

 private:
  std::uint64_t state_;
};

// Values a careless kernel gets wrong: signed zeros, subnormals, infinities,
// huge and tiny magnitudes. The only NaN is the default one (what 0 * inf
// and inf - inf produce), so the result bits do not depend on which operand
// of an add the processor propagates.
inline double special(Generator& g) {
  static constexpr std::uint64_t kSpecials[] = {
      0x0000000000000000u,  // +0
      0x8000000000000000u,  // -0
      0x0000000000000001u,  // smallest subnormal
      0x800FFFFFFFFFFFFFu,  // largest negative subnormal
      0x0010000000000000u,  // smallest normal
      0x7FF0000000000000u,  // +inf
      0xFFF0000000000000u,  // -inf
      kDefaultNan,
      0x7FEFFFFFFFFFFFFFu,  // largest finite
      0x3FF0000000000000u,  // 1
      0xBFF0000000000000u,  // -1
  };
  const std::uint64_t pick = g.next() % 16;
  if (pick < sizeof kSpecials / sizeof kSpecials[0]) return std::bit_cast<double>(kSpecials[pick]);
  return g.spread();
}

enum class DataClass { uniform, spread, special };

inline const char* data_class_name(DataClass c) {
  switch (c) {
    case DataClass::uniform: return "uniform";
    case DataClass::spread: return "spread";
    case DataClass::special: return "special";
  }
  return "?";
}

inline std::vector<double> make_values(Generator& g, std::int64_t count, DataClass c) {
  std::vector<double> v(static_cast<std::size_t>(count < 0 ? 0 : count));
  for (double& d : v) {
    switch (c) {
      case DataClass::uniform: d = g.uniform(); break;
      case DataClass::spread: d = g.spread(); break;
      case DataClass::special: d = special(g); break;
    }
  }
  return v;
}

}  // namespace kovra_test
