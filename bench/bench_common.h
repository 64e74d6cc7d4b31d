// What the benchmark programs share: the core clock measured by a dependent
// integer chain, cache-line aligned arrays, and one generator of inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kovra_bench {

// A chain of dependent integer additions runs at one per cycle on every
// x86-64 core; eight per iteration keep the loop's own work off the chain.
// Performance counters are not available in every virtual machine, so this
// is how the benchmarks count cycles.
inline double chain_clock_hz(std::int64_t adds) {
  std::uint64_t v = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < adds; i += 8)
    __asm__ volatile(
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
        : "+r"(v));
  const auto t1 = std::chrono::steady_clock::now();
  return adds / std::chrono::duration<double>(t1 - t0).count();
}

// The clock of a virtual machine follows the load on the host (seen here: 2.5
// to 3.3 GHz within minutes), so each benchmark measures it again just before
// and just after its timed loop and counts cycles at the mean.
struct ClockAround {
  double before = chain_clock_hz(20'000'000);
  double hz() const { return 0.5 * (before + chain_clock_hz(20'000'000)); }
};

// Storage aligned to a cache line, so that runs do not differ by where
// malloc happened to put an array; one line of slack at the end.
struct Buffer {
  std::unique_ptr<double[], void (*)(void*)> data{nullptr, std::free};
  std::size_t size = 0;
  explicit Buffer(std::size_t count = 0) { resize(count); }
  void resize(std::size_t count) {
    size = count;
    data.reset(static_cast<double*>(std::aligned_alloc(64, (count * 8 + 63) / 64 * 64 + 64)));
  }
  double* get() const { return data.get(); }
};

// Inputs from a fixed generator (splitmix64), values in [-1, 1) with full
// 53-bit mantissas: every product and sum rounds.
inline void fill(double* v, std::size_t count, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t r = (state += 0x9e3779b97f4a7c15ull);
    r = (r ^ (r >> 30)) * 0xbf58476d1ce4e5b9ull;
    r = (r ^ (r >> 27)) * 0x94d049bb133111ebull;
    r ^= r >> 31;
    v[i] = static_cast<double>(r >> 11) * 0x1p-52 - 1.0;
  }
}

}  // namespace kovra_bench
