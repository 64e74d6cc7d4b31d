#include "harness.h"

#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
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

// Sustained load bandwidth from L1 and L2, bytes per cycle (two 256-bit loads
// a cycle from L1 and one line every two cycles from L2 on Zen 3 and 4; Zen 5
// doubles both, which the bound leaves out to stay conservative).
constexpr double kL1BytesPerCycle = 64.0;
constexpr double kL2BytesPerCycle = 32.0;

// Sequential read bandwidth over a buffer of the given size: eight
// independent 256-bit sums (the order is irrelevant here; the sum is a sink).
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
__attribute__((target("avx2"), noinline)) double read_stream(const double* v, std::size_t count) {
  V4 s[8] = {};
  for (std::size_t i = 0; i + 32 <= count; i += 32)
    for (int u = 0; u < 8; ++u) {
      V4 t;
      std::memcpy(&t, v + i + 4 * u, sizeof t);
      s[u] += t;
    }
  for (int u = 1; u < 8; ++u) s[0] += s[u];
  return s[0][0] + s[0][1] + s[0][2] + s[0][3];
}

// The same with every line prefetched 2 KiB ahead, on the widest registers
// the CPU has. Beyond L2 a plain sequential read gets only what the hardware
// prefetchers keep in flight (on Zen 5 here, from a 16 MiB buffer, 13-21
// bytes/cycle with the plain 256-bit read and 18-25 with this one on zmm, in
// runs minutes apart), while teststat_'s blocks keep many more lines in
// flight; a bound must use the best rate the level gives, so the probes take
// the highest of the kernels.
template <class V>
inline __attribute__((always_inline)) double read_prefetched(const double* v, std::size_t count) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  constexpr std::size_t kStep = 8 * kLanes;
  constexpr std::size_t kAhead = 2048 / sizeof(double);
  V s[8] = {};
  for (std::size_t i = 0; i + kStep <= count; i += kStep) {
    if (i + kAhead + kStep <= count)
      for (std::size_t line = 0; line < kStep; line += 8) __builtin_prefetch(v + i + kAhead + line);
    for (std::size_t u = 0; u < 8; ++u) {
      V t;
      std::memcpy(&t, v + i + kLanes * u, sizeof t);
      s[u] += t;
    }
  }
  for (int u = 1; u < 8; ++u) s[0] += s[u];
  double sum = 0;
  for (std::size_t l = 0; l < kLanes; ++l) sum += s[0][l];
  return sum;
}
__attribute__((target("avx2"), noinline)) double read_prefetched_ymm(const double* v, std::size_t count) {
  return read_prefetched<V4>(v, count);
}
__attribute__((target("avx512f"), noinline)) double read_prefetched_zmm(const double* v, std::size_t count) {
  return read_prefetched<V8>(v, count);
}

// Read bandwidth of this run, by buffer size.
std::map<std::size_t, double> g_read_bytes_per_cycle;

std::size_t cache_size(int name, std::size_t fallback) {
  const long v = sysconf(name);
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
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

std::vector<std::pair<std::string, ReadKernel>> read_kernels() {
  const Machine& m = machine();
  std::vector<std::pair<std::string, ReadKernel>> kernels{{"read", read_stream}};
  if (m.avx512f)
    kernels.emplace_back("read_prefetched", read_prefetched_zmm);
  else if (m.avx2)
    kernels.emplace_back("read_prefetched", read_prefetched_ymm);
  return kernels;
}

void measure_read_rates() {
  const double hz = machine().clock_hz;
  for (std::size_t bytes : {kL2Probe, kL3Probe, kDramProbe}) {
    Buffer v(bytes / 8);
    fill(v.get(), v.size, 9);
    for (const auto& [kind, read] : read_kernels())
      for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        const double sum = read(v.get(), v.size);
        __asm__ volatile("" : : "x"(sum));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rep > 0) raise_read_rate(bytes, double(bytes) / (seconds * hz));
      }
  }
}

void raise_read_rate(std::size_t bytes, double bytes_per_cycle) {
  double& best = g_read_bytes_per_cycle[bytes];
  best = std::max(best, bytes_per_cycle);
}

double read_rate(std::size_t bytes) {
  const auto it = g_read_bytes_per_cycle.find(bytes);
  return it == g_read_bytes_per_cycle.end() ? 0.0 : it->second;
}

CacheLevel level_for(std::size_t bytes) {
  static const std::size_t l1 = cache_size(_SC_LEVEL1_DCACHE_SIZE, 32 << 10);
  static const std::size_t l2 = cache_size(_SC_LEVEL2_CACHE_SIZE, 1 << 20);
  static const std::size_t l3 = cache_size(_SC_LEVEL3_CACHE_SIZE, 32 << 20);
  if (bytes <= l1) return {"L1", kL1BytesPerCycle};
  if (bytes <= l2) return {"L2", std::max(kL2BytesPerCycle, read_rate(kL2Probe))};
  if (bytes <= l3) return {"L3", read_rate(kL3Probe)};
  return {"DRAM", read_rate(kDramProbe)};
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
