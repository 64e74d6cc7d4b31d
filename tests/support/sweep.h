// The one sweep every host reproduces: a fixed run of shapes and data through
// both routines, and one committed digest of every output bit. The tests
// call it on each code path (test_paths.cpp), the Windows host through
// KOVRA.dll under wine and its Linux twin through libkovra.so. Compiled once,
// the path tests already prove the paths agree; the committed value also
// catches a change that moves every path and host at once, such as a
// compiler that starts contracting or reassociating the reference.
//
// The generator and the digest use integer arithmetic only, so the inputs
// are the same bits on every platform and no libm is involved. Every n >= 2
// and m >= 1, so a kernel and the exported routine give the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "../test_data.h"
#include "support.h"

namespace kovra_sweep {

// The exported routines' types, as a host that looks them up holds them.
using TeststatFn = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                            const double*, double*);
using GenerxFn = void (*)(const double*, const double*, const double*, const std::int32_t*,
                          const std::int32_t*, double*);

// The committed digest of the sweep.
constexpr std::uint64_t kDigest = 0x817550c94fd209eeu;

// Every output bit of the sweep, in call order. teststat and generx take the
// exported routines' arguments: every argument by address.
template <class Teststat, class Generx>
std::vector<std::uint64_t> run(Teststat teststat, Generx generx) {
  using kovra_test::DataClass;
  std::vector<std::uint64_t> bits;
  kovra_test::Generator g(20261220);
  for (std::int32_t n = 2; n <= 70; n += 3) {
    for (std::int32_t p = 0; p <= 9; p += 3) {
      const auto x = kovra_test::make_values(g, std::int64_t{n} * p, DataClass::spread);
      const auto e = kovra_test::make_values(g, n, DataClass::spread);
      double stat = 0.0;
      teststat(x.data(), &n, &p, e.data(), &stat);
      bits.push_back(kovra_test::bits(stat));
    }
  }
  for (std::int32_t m = 1; m <= 140; m += 7) {
    for (std::int32_t q = 0; q <= 20; q += 4) {
      const auto z = kovra_test::make_values(g, m + q - 1, DataClass::spread);
      const auto w = kovra_test::make_values(g, q, DataClass::spread);
      const auto base = kovra_test::make_values(g, m, DataClass::spread);
      std::vector<double> out(static_cast<std::size_t>(m));
      generx(z.data(), w.data(), base.data(), &m, &q, out.data());
      for (double v : out) bits.push_back(kovra_test::bits(v));
    }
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
