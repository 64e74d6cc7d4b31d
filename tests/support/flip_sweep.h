// A fixed run of teststat_flip_ calls whose every output bit, hashed, is
// committed: the path tests reproduce it on every path of this build
// (test_flip_paths.cpp) and the Windows host through KOVRA_BATCH.dll under
// wine, so the DLL is shown to give Linux's bits, signs included. Shapes on
// both sides of the Gram panels' switch, rows across a block of signs,
// replicates across the tiles, both routes and several threads.
#pragma once

#include <cstdint>
#include <vector>

#include "../test_data.h"
#include "sweep.h"

namespace kovra_flip_sweep {

using FlipFn = void (*)(const double*, const std::int32_t*, const std::int32_t*, const double*,
                        const std::uint64_t*, const std::int64_t*, const std::int32_t*, double*,
                        const std::int32_t*, double*, const std::int32_t*);

// The committed digest of the sweep (kovra_sweep::digest of its bits).
constexpr std::uint64_t kDigest = 0x83b6f1725c9e85f1u;

// Every output bit, in call order; flip takes the exported routine's
// arguments. With lwork from the call's own query, or none.
template <class Flip>
std::vector<std::uint64_t> run(Flip flip) {
  struct Shape {
    std::int32_t n, p, b, threads;
  };
  const Shape shapes[] = {{2, 1, 3, 1},   {9, 20, 33, 2},   {70, 3, 65, 4},
                          {131, 17, 9, 3}, {260, 5, 40, 8}, {40, 0, 5, 1}};
  std::vector<std::uint64_t> bits;
  kovra_test::Generator g(20270101);
  for (const Shape& s : shapes) {
    const auto x = kovra_test::make_values(g, std::int64_t{s.n} * s.p, kovra_test::DataClass::spread);
    const auto e = kovra_test::make_values(g, s.n, kovra_test::DataClass::spread);
    const std::uint64_t seed = g.next();
    const auto first = static_cast<std::int64_t>(g.next() >> 2);
    double optimum = 0;
    const std::int32_t query = -1;
    flip(nullptr, &s.n, &s.p, nullptr, nullptr, nullptr, &s.b, nullptr, &s.threads, &optimum,
         &query);
    for (const auto lwork : {static_cast<std::int32_t>(optimum), std::int32_t{0}}) {
      std::vector<double> stat(s.b), work(lwork > 0 ? lwork : 1);
      flip(x.data(), &s.n, &s.p, e.data(), &seed, &first, &s.b, stat.data(), &s.threads,
           work.data(), &lwork);
      for (double v : stat) bits.push_back(kovra_test::bits(v));
    }
  }
  return bits;
}

}  // namespace kovra_flip_sweep
