#include "harness.h"

#include <benchmark/benchmark.h>
#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernels.h"

#if defined(KOVRA_BENCH_OPENBLAS)
#include <cblas.h>
#endif

namespace kovra_bench {
namespace {

bool g_failed = false;

// Vector operations a cycle over `chains` independent sums of kLanes
// binary64 lanes: with kMultiply each sum takes a product per iteration
// (one multiply and one add: a multiply-add, counted as one), otherwise an
// add alone. y is hidden from the optimiser each time, so the products are
// computed again (they are what is counted); the benchmarks are built with
// -ffp-contract=off, so no FMA. The chains must exceed the add latency times
// the two add pipes.
template <int kLanes, int kChains, bool kMultiply>
inline __attribute__((always_inline)) double vector_rate(double hz, std::int64_t iterations) {
  typedef double V __attribute__((vector_size(8 * kLanes)));
  V acc[kChains], c[kChains];
  for (int i = 0; i < kChains; ++i) {
    acc[i] = V{} + (1.0 + i);
    c[i] = V{} + (1.0 + 1e-9 * i);
  }
  V y = V{} + 1e-300;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t it = 0; it < iterations; ++it) {
    if constexpr (kLanes == 8)
      __asm__ volatile("" : "+v"(y));  // all 32 registers: 12 sums, 12 factors and y
    else
      __asm__ volatile("" : "+x"(y));
    for (int i = 0; i < kChains; ++i) {
      if constexpr (kMultiply)
        acc[i] = acc[i] + c[i] * y;
      else
        acc[i] = acc[i] + y;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 1; i < kChains; ++i) acc[0] = acc[0] + acc[i];
  double sink;
  std::memcpy(&sink, &acc[0], sizeof sink);
  __asm__ volatile("" : : "x"(sink));
  return double(iterations) * kChains * kLanes /
         (std::chrono::duration<double>(t1 - t0).count() * hz);
}

// 7 sums on ymm (7 sums, 7 factors and y fill 15 of 16 registers), 12 on zmm;
// 12 add-only sums on ymm.
__attribute__((target("avx2"), noinline)) double madds_per_cycle_ymm(double hz) {
  return vector_rate<4, 7, true>(hz, 20'000'000);
}
__attribute__((target("avx512f"), noinline)) double madds_per_cycle_zmm(double hz) {
  return vector_rate<8, 12, true>(hz, 20'000'000);
}
__attribute__((target("avx2"), noinline)) double adds_per_cycle_ymm(double hz) {
  return vector_rate<4, 12, false>(hz, 50'000'000);
}

// Cycles of one binary64 addition in a dependent chain, at clock hz.
double add_latency_cycles(double hz) {
  constexpr std::int64_t kAdds = 30'000'000;
  volatile double step_source = 1e-300;
  const double step = step_source;
  double s = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kAdds; ++i) {
    s = s + step;
    __asm__ volatile("" : "+x"(s));  // one addsd per iteration, in order
  }
  const auto t1 = std::chrono::steady_clock::now();
  __asm__ volatile("" : : "x"(s));
  return std::chrono::duration<double>(t1 - t0).count() * hz / kAdds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Machine measure() {
  Machine m;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  const unsigned base_family = (eax >> 8) & 0xF;
  m.family = base_family + (base_family == 0xF ? (eax >> 20) & 0xFF : 0);
  m.model = ((eax >> 4) & 0xF) | (base_family >= 0x6 ? ((eax >> 16) & 0xF) << 4 : 0);
  unsigned brand[12] = {};
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u)
    for (unsigned leaf = 0; leaf < 3; ++leaf)
      __get_cpuid(0x80000002u + leaf, &brand[4 * leaf], &brand[4 * leaf + 1],
                  &brand[4 * leaf + 2], &brand[4 * leaf + 3]);
  m.name.assign(reinterpret_cast<const char*>(brand), strnlen(reinterpret_cast<const char*>(brand), 48));
  while (!m.name.empty() && m.name.back() == ' ') m.name.pop_back();

  const kovra::CacheSizes caches = kovra::detect_cache_sizes();
  m.l1d = std::size_t(caches.l1d);
  m.l2 = std::size_t(caches.l2);
  m.l3 = std::size_t(caches.l3);
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  m.avx2 = cpu.avx2;
  m.avx512f = cpu.avx512f;
  m.avx512_full_width = cpu.avx512_full_width;

  std::vector<double> clock, latency, p256, p512, a256;
  for (int rep = 0; rep < 5; ++rep) clock.push_back(chain_clock_hz(200'000'000));
  m.clock_hz = median(clock);
  for (int rep = 0; rep < 5; ++rep) {
    latency.push_back(add_latency_cycles(m.clock_hz));
    if (cpu.avx2) p256.push_back(madds_per_cycle_ymm(m.clock_hz));
    if (cpu.avx2) a256.push_back(adds_per_cycle_ymm(m.clock_hz));
    if (cpu.avx512f) p512.push_back(madds_per_cycle_zmm(m.clock_hz));
  }
  auto best = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  m.add_latency = median(latency);
  m.peak256 = best(p256);
  m.peak512 = best(p512);
  m.adds256 = best(a256);
  m.doc256 = 8.0;
  m.doc512 = cpu.avx512f ? (cpu.avx512_full_width ? 16.0 : 8.0) : 0.0;
  m.doc_source = cpu.avx512_full_width ? "Zen 5: 2 FMUL + 2 FADD pipes, 512-bit"
                                       : "Zen 3/4 (assumed elsewhere): 2 FMUL + 2 FADD pipes, 256-bit";
  return m;
}

void add_machine_context(const Machine& m) {
  auto add = [](const char* key, const std::string& value) {
    benchmark::AddCustomContext(key, value);
  };
  add("cpu_name", m.name);
  add("cpu_family", std::to_string(m.family));
  add("cpu_model", std::to_string(m.model));
  add("l2_bytes", std::to_string(m.l2));
  add("l1d_l2_l3_kib",
      std::to_string(m.l1d >> 10) + " " + std::to_string(m.l2 >> 10) + " " + std::to_string(m.l3 >> 10));
  add("core_clock_ghz", std::to_string(m.clock_hz * 1e-9));
  add("add_latency_cycles", std::to_string(m.add_latency));
  add("peak256_measured", std::to_string(m.peak256));
  add("peak512_measured", std::to_string(m.peak512));
  add("peak256_documented", std::to_string(m.doc256));
  add("peak512_documented", std::to_string(m.doc512));
  add("peak_documented_source", m.doc_source);
  add("madd_per_cycle_peak_measured", std::to_string(m.widest_peak()));
  add("adds_per_cycle_ymm_measured", std::to_string(m.adds256));
  if (kHaveBlas) add("openblas", blas_description());
}

}  // namespace

std::string Machine::label() const {
  return (name.empty() ? std::string("x86-64") : name) + " (family " + std::to_string(family) +
         " model " + std::to_string(model) + ")";
}

const Machine& machine() {
  static const Machine m = measure();
  return m;
}

void teststat_blas(const double* x, std::int32_t n, std::int32_t p, const double* e,
                   std::int32_t b, double* gram, double* stat, double* den) {
#if defined(KOVRA_BENCH_OPENBLAS)
  cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, p, 1.0, x, n, 0.0, gram, n);
  for (std::int32_t j = 0; j < b; ++j) stat[j] = den[j] = 0.0;
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    const double* column = gram + a * std::int64_t(n);
    const double* ea = e + a * b;
    for (std::int64_t r = a + 1; r < n; ++r) {
      const double g = column[r];
      const double* er = e + r * b;
      for (std::int32_t j = 0; j < b; ++j) {
        stat[j] = stat[j] + g * ea[j] * er[j];
        den[j] = den[j] + g * g * ea[j] * er[j] * ea[j] * er[j];
      }
    }
  }
  for (std::int32_t j = 0; j < b; ++j) stat[j] = stat[j] / std::sqrt(den[j]);
#else
  (void)x, (void)n, (void)p, (void)e, (void)gram, (void)den;
  for (std::int32_t j = 0; j < b; ++j) stat[j] = std::nan("");
#endif
}

void set_blas_threads(int threads) {
#if defined(KOVRA_BENCH_OPENBLAS)
  openblas_set_num_threads(threads);
#else
  (void)threads;
#endif
}

std::string blas_description() {
#if defined(KOVRA_BENCH_OPENBLAS)
  return std::string(openblas_get_config()) + " core " + openblas_get_corename();
#else
  return "";
#endif
}

bool same_bits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

void fail(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  g_failed = true;
  state.SkipWithError(why.c_str());
}

bool check_bits(benchmark::State& state, const double* got, const double* want,
                std::size_t count, const char* what) {
  if (same_bits(got, want, count)) return true;
  fail(state, std::string("bits differ from ") + what);
  return false;
}

bool check_close(benchmark::State& state, const double* got, const double* want,
                 std::size_t count, const char* what) {
  for (std::size_t i = 0; i < count; ++i)
    if (!(std::fabs(got[i] - want[i]) <= 1e-6 * std::fabs(want[i]))) {
      fail(state, std::string("the statistic disagrees with ") + what);
      return false;
    }
  return true;
}

bool any_failed() { return g_failed; }

int run_benchmarks(int argc, char** argv, const std::function<void()>& register_all,
                   const std::function<void()>& context) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_blas_threads(1);  // the single-core comparison, unless a benchmark asks for threads
  const Machine& m = machine();
  add_machine_context(m);
  std::fprintf(stderr,
               "%s: core clock %.3f GHz; add latency %.2f cycles; madd/cycle measured %.2f (ymm) "
               "%.2f (zmm), documented %.0f %.0f (%s)\n",
               m.label().c_str(), m.clock_hz * 1e-9, m.add_latency, m.peak256, m.peak512,
               m.doc256, m.doc512, m.doc_source);
  if (context) context();
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_failed) {
    std::fprintf(stderr, "FAILED: some results differ from the reference (see above)\n");
    return 1;
  }
  return 0;
}

}  // namespace kovra_bench
