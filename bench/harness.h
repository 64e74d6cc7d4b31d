// What every benchmark driver shares, so that a number means the same thing
// in every table: the core clock, the description of the machine (its name,
// caches, the vector rates and the memory levels' read rates measured on it), one generator of inputs,
// cache-line aligned arrays, the BLAS route a user of teststat_ would
// otherwise take, and the checks that run before anything is timed.
// The drivers (bench_kovra.cpp: the module; bench_work.cpp: teststat_work_;
// bench_batch.cpp: teststat_batch_; bench_flip.cpp: teststat_flip_) hold
// only their routines' shapes and routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {
class State;
}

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

// ---------------------------------------------------------------------------
// The machine, measured once per run (describe_machine) and written into
// every report (the run's context), so that no table goes without it.
struct Machine {
  unsigned family = 0, model = 0;  // from cpuid, as the OS prints them
  std::string name;                // the processor's brand string
  std::size_t l1d = 0, l2 = 0, l3 = 0;
  bool avx2 = false, avx512f = false, avx512_full_width = false;
  double clock_hz = 0;             // median of five chain clocks
  double add_latency = 0;          // cycles of one dependent binary64 add
  // Multiply-adds a cycle (a multiply and an add each, no FMA) on ymm and
  // zmm, best of five; 0 where the CPU lacks the registers.
  double peak256 = 0, peak512 = 0;
  // The same from the processor family's documentation: two multiply and
  // two add pipes on every Zen, 256 bits wide up to Zen 4 (which runs a
  // 512-bit operation in two halves), 512 bits on Zen 5.
  double doc256 = 0, doc512 = 0;
  const char* doc_source = "";
  // Binary64 additions a cycle on ymm with no multiply (the sign-flip
  // chains' bound), best of five.
  double adds256 = 0;

  // The widest registers' measured peak: what the work route's rows use.
  double widest_peak() const { return avx512f ? peak512 : peak256; }
  // "AMD EPYC ... (x86-64 family 25 model 1)"
  std::string label() const;
};

const Machine& machine();  // measured on first use

// ---------------------------------------------------------------------------
// What the memory system gives one core, for the bounds of the module's
// routines: sequential read kernels, the best rate each probed working set
// gave in this run, and the level a working set lives in.
using ReadKernel = double (*)(const double*, std::size_t);
// The read kernels this CPU can run, by the name their benchmarks carry:
// "read" (eight 256-bit sums) and "read_prefetched" (every line prefetched
// 2 KiB ahead, on the widest registers).
std::vector<std::pair<std::string, ReadKernel>> read_kernels();

inline constexpr std::size_t kL2Probe = std::size_t{512} << 10;
inline constexpr std::size_t kL3Probe = std::size_t{16} << 20;
inline constexpr std::size_t kDramProbe = std::size_t{256} << 20;
// The probes' rates, best of the kernels and of five reads each after a
// first: measured before any benchmark runs.
void measure_read_rates();
// A benchmark that reads faster raises the rate (a bound is what the level
// can deliver).
void raise_read_rate(std::size_t bytes, double bytes_per_cycle);
double read_rate(std::size_t bytes);  // 0 until measured

struct CacheLevel {
  const char* name;
  double bytes_per_cycle;
};
// The level that holds a working set of this many bytes (sizes from the
// OS), and how fast it delivers: nominal for L1; for L2 the nominal rate or
// the sequential read rate measured in this run, whichever is higher;
// beyond, the measured rate.
CacheLevel level_for(std::size_t bytes);

// ---------------------------------------------------------------------------
// The BLAS route: the Gram matrix from one dsyrk, then the two sums over
// its pairs in pair order, for b weight vectors (weight a of vector j at
// e[j + a*b]). Its lower triangle is used, read down each column, so that
// the sums stream through memory; it holds the same values as the upper
// one. Not bit-exact (BLAS blocks and fuses); gram holds n*n, den b.
// Available when the benchmarks were built with OpenBLAS (kHaveBlas).
#if defined(KOVRA_BENCH_OPENBLAS)
inline constexpr bool kHaveBlas = true;
#else
inline constexpr bool kHaveBlas = false;
#endif
void teststat_blas(const double* x, std::int32_t n, std::int32_t p, const double* e,
                   std::int32_t b, double* gram, double* stat, double* den);
void set_blas_threads(int threads);
std::string blas_description();  // OpenBLAS's configuration and core, or ""

// ---------------------------------------------------------------------------
// Checks before timing. A failed check marks the benchmark as errored, says
// why on stderr and makes the driver's exit status 1 (run_benchmarks), so
// that a wrong fast route never produces a timing.
bool same_bits(const double* a, const double* b, std::size_t count);
// false (and the benchmark failed) unless got and want hold the same bits.
bool check_bits(benchmark::State& state, const double* got, const double* want,
                std::size_t count, const char* what);
// For the BLAS route: the same statistics within a relative 1e-6.
bool check_close(benchmark::State& state, const double* got, const double* want,
                 std::size_t count, const char* what);
void fail(benchmark::State& state, const std::string& why);
bool any_failed();

// A Google Benchmark driver's main: the machine measured and written into
// the context (with the driver's own facts from `context`), OpenBLAS on one
// thread unless a benchmark asks for more, the driver's benchmarks
// registered, run, and the exit status 1 if any check failed.
int run_benchmarks(int argc, char** argv, const std::function<void()>& register_all,
                   const std::function<void()>& context = {});

}  // namespace kovra_bench
