// Speed of teststat_ and generx_: the exported entry points (the built module,
// loaded with dlopen as a host loads it), every code path by name, the scalar
// reference loops, and for teststat_ the BLAS route a user would otherwise
// take. Every benchmark first checks its result bits against the reference
// and fails the run if they differ.
//
// Counters (Google Benchmark's, per shape):
//   madd/cyc  multiply-adds per clock cycle
//   cyc/pair  cycles per pair of rows (teststat_)
//   of_bound  the lower bound on cycles for the shape divided by the cycles
//             taken (1 = at the bound)
//   B/cyc     bytes of the arrays per cycle (generx_ and the memory streams)
// Cycles come from the core clock measured at start-up (a chain of dependent
// binary64 additions, 3 cycles each on the processors this is tuned for),
// since performance counters are not available in every virtual machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernels.h"

#if defined(KOVRA_BENCH_OPENBLAS)
#include <cblas.h>
#endif

namespace {

using kovra::Path;

// ---------------------------------------------------------------------------
// Machine model

// Latency of one binary64 addition, in cycles (AMD Zen 2-5, Intel since
// Skylake: 3 or 4; the bound below assumes the 3 of Zen 4).
constexpr double kAddLatency = 3.0;
// Multiply-adds per cycle without FMA: two vector multiplies and two vector
// adds per cycle, four binary64 lanes each.
constexpr double kMaddsPerCycle = 8.0;
// Sustained load bandwidth from L1 and L2, bytes per cycle.
constexpr double kL1BytesPerCycle = 64.0;
constexpr double kL2BytesPerCycle = 32.0;

double g_hz = 0;  // core clock, measured
bool g_failed = false;

// A chain of dependent additions cannot run faster than one per add latency,
// and the loop around it is free on an out-of-order core, so its time gives
// the clock.
double chain_clock_hz(std::int64_t adds) {
  volatile double step_source = 1e-300;
  const double step = step_source;
  double s = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < adds; ++i) {
    s = s + step;
    __asm__ volatile("" : "+x"(s));  // one addsd per iteration, in order
  }
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(s);
  return adds * kAddLatency / std::chrono::duration<double>(t1 - t0).count();
}

double measure_clock_hz() {
  std::vector<double> rates;
  for (int rep = 0; rep < 5; ++rep) rates.push_back(chain_clock_hz(30'000'000));
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// The clock of this virtual machine follows the load on the host (seen here:
// 2.5 to 3.3 GHz within minutes), so each benchmark measures it again just
// before and just after its timed loop and counts cycles at the mean.
struct ClockAround {
  double before = chain_clock_hz(3'000'000);
  double hz() const { return 0.5 * (before + chain_clock_hz(3'000'000)); }
};

// Storage aligned to a cache line, so that runs do not differ by where
// malloc happened to put an array.
struct Buffer {
  std::unique_ptr<double[], void (*)(void*)> data{nullptr, std::free};
  std::size_t size = 0;
  explicit Buffer(std::size_t count = 0) { resize(count); }
  void resize(std::size_t count) {
    size = count;
    data.reset(static_cast<double*>(std::aligned_alloc(64, ((count * 8 + 63) / 64) * 64 + 64)));
  }
  double* get() const { return data.get(); }
};

// Inputs from a fixed generator of our own (splitmix64), values in [-1, 1)
// with full 53-bit mantissas: every product and sum rounds.
void fill(double* v, std::size_t count, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t r = (state += 0x9e3779b97f4a7c15ull);
    r = (r ^ (r >> 30)) * 0xbf58476d1ce4e5b9ull;
    r = (r ^ (r >> 27)) * 0x94d049bb133111ebull;
    r ^= r >> 31;
    v[i] = static_cast<double>(r >> 11) * 0x1p-52 - 1.0;
  }
}

// Sequential read bandwidth over a buffer of the given size: eight
// independent 256-bit sums (the order is irrelevant here; the sum is a sink).
typedef double V4 __attribute__((vector_size(32)));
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

// out = base + z: the memory traffic of generx_ with a window of one.
__attribute__((target("avx2"), noinline)) void add_stream(const double* z, const double* base,
                                                         std::size_t count, double* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = base[i] + z[i];
}

// Read bandwidth measured by the memory/read benchmarks of this run, by
// buffer size; they run first.
std::map<std::size_t, double> g_read_bytes_per_cycle;

double measured_read(std::size_t bytes) {
  const auto it = g_read_bytes_per_cycle.find(bytes);
  return it == g_read_bytes_per_cycle.end() ? 0.0 : it->second;
}

std::size_t cache_size(int name, std::size_t fallback) {
  const long v = sysconf(name);
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

struct CacheLevel {
  const char* name;
  double bytes_per_cycle;
};

// The level that holds a working set of this many bytes, and how fast it
// delivers: nominal for L1 and L2, as measured by memory/read beyond (0 when
// that benchmark did not run, and then no fraction of the bound is given).
constexpr std::size_t kL3Probe = std::size_t{16} << 20;
constexpr std::size_t kDramProbe = std::size_t{256} << 20;

CacheLevel level_for(std::size_t bytes) {
  static const std::size_t l1 = cache_size(_SC_LEVEL1_DCACHE_SIZE, 32 << 10);
  static const std::size_t l2 = cache_size(_SC_LEVEL2_CACHE_SIZE, 1 << 20);
  static const std::size_t l3 = cache_size(_SC_LEVEL3_CACHE_SIZE, 32 << 20);
  if (bytes <= l1) return {"L1", kL1BytesPerCycle};
  if (bytes <= l2) return {"L2", kL2BytesPerCycle};
  if (bytes <= l3) return {"L3", measured_read(kL3Probe)};
  return {"DRAM", measured_read(kDramProbe)};
}

// Rates over the benchmark's wall time: value * iterations / seconds, at a
// clock of hz.
benchmark::Counter per_cycle(double per_call, double hz) {
  return benchmark::Counter(per_call / hz, benchmark::Counter::kIsIterationInvariantRate);
}
benchmark::Counter cycles_per(double per_call, double hz) {
  return benchmark::Counter(per_call / hz, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

bool same_bits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

void fail(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  g_failed = true;
  state.SkipWithError(why.c_str());
}

bool skip_unsupported(benchmark::State& state, Path path) {
  if (kovra::path_supported(path, kovra::detect_cpu_features())) return false;
  state.SkipWithError((std::string(kovra::path_name(path)) + " not supported by this CPU").c_str());
  return true;
}

// ---------------------------------------------------------------------------
// The module's exported entry points, as a host reaches them.

using TeststatEntry = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                               const double*, double*);
using GenerxEntry = void (*)(const double*, const double*, const double*, const std::int32_t*,
                             const std::int32_t*, double*);

struct Module {
  TeststatEntry teststat = nullptr;
  GenerxEntry generx = nullptr;
  Module() {
    void* handle = dlopen(KOVRA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", KOVRA_MODULE_PATH, dlerror());
      std::exit(2);
    }
    teststat = reinterpret_cast<TeststatEntry>(dlsym(handle, "teststat_"));
    generx = reinterpret_cast<GenerxEntry>(dlsym(handle, "generx_"));
    if (teststat == nullptr || generx == nullptr) {
      std::fprintf(stderr, "%s lacks teststat_ or generx_\n", KOVRA_MODULE_PATH);
      std::exit(2);
    }
  }
};
const Module& module() {
  static const Module m;
  return m;
}

// ---------------------------------------------------------------------------
// teststat_

// entry_huge: the entry point with x in 2 MiB pages (transparent huge pages
// asked for with madvise), to show what the page crossings of a long column
// stride cost with the usual 4 KiB pages.
enum class Route { entry, entry_huge, path, blas };

struct TeststatInput {
  Buffer x, e;
  double reference = 0;
};

// Inputs and the reference result per shape, made once: the reference for
// the largest shapes takes about a second.
const TeststatInput& teststat_input(std::int32_t n, std::int32_t p) {
  static std::map<std::pair<int, int>, std::unique_ptr<TeststatInput>> cache;
  auto& slot = cache[{n, p}];
  if (!slot) {
    slot = std::make_unique<TeststatInput>();
    slot->x.resize(std::size_t(n) * p);
    slot->e.resize(n);
    fill(slot->x.get(), slot->x.size, 1000 + n * 31 + p);
    fill(slot->e.get(), slot->e.size, 2000 + n);
    slot->reference = kovra::teststat_reference(slot->x.get(), n, p, slot->e.get());
  }
  return *slot;
}

#if defined(KOVRA_BENCH_OPENBLAS)
// The route without this library: the Gram matrix from one dsyrk, then the
// two sums over its pairs in pair order. Its lower triangle is used, read down
// each column, so that the sums stream through memory; it holds the same
// values as the upper one. Not bit-exact (BLAS blocks and fuses).
double teststat_blas(const double* x, std::int32_t n, std::int32_t p, const double* e,
                     double* gram) {
  cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, p, 1.0, x, n, 0.0, gram, n);
  double num = 0.0, den = 0.0;
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    const double* column = gram + a * std::int64_t(n);
    for (std::int64_t b = a + 1; b < n; ++b) {
      const double g = column[b];
      num = num + g * e[a] * e[b];
      den = den + g * g * e[a] * e[b] * e[a] * e[b];
    }
  }
  return num / std::sqrt(den);
}
#endif

void bench_teststat(benchmark::State& state, Route route, Path path, std::int32_t n,
                    std::int32_t p) {
  if (route == Route::path && skip_unsupported(state, path)) return;
  const TeststatInput& in = teststat_input(n, p);
  const double* x = in.x.get();
  const double* e = in.e.get();
  const double pairs = 0.5 * n * (n - 1.0);
  double stat = 0;
  ClockAround clock;

  std::unique_ptr<double[], void (*)(void*)> huge{nullptr, std::free};
  if (route == Route::entry_huge) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = (std::size_t(n) * p * 8 + kHugePage - 1) / kHugePage * kHugePage;
    huge.reset(static_cast<double*>(std::aligned_alloc(kHugePage, bytes)));
    if (madvise(huge.get(), bytes, MADV_HUGEPAGE) != 0) {
      state.SkipWithError("madvise(MADV_HUGEPAGE) refused: no transparent huge pages here");
      return;
    }
    std::memcpy(huge.get(), x, std::size_t(n) * p * 8);
    x = huge.get();
  }

  if (route == Route::entry || route == Route::entry_huge) {
    const TeststatEntry entry = module().teststat;
    entry(x, &n, &p, e, &stat);
    if (!same_bits(&stat, &in.reference, 1)) return fail(state, "bits differ from the reference");
    for (auto _ : state) {
      entry(x, &n, &p, e, &stat);
      benchmark::DoNotOptimize(stat);
    }
  } else if (route == Route::path) {
    const kovra::TeststatKernel kernel = kovra::teststat_kernel(path);
    stat = kernel(x, n, p, e);
    if (!same_bits(&stat, &in.reference, 1)) return fail(state, "bits differ from the reference");
    for (auto _ : state) {
      stat = kernel(x, n, p, e);
      benchmark::DoNotOptimize(stat);
    }
  } else {
#if defined(KOVRA_BENCH_OPENBLAS)
    static Buffer gram;
    if (gram.size < std::size_t(n) * n) gram.resize(std::size_t(n) * n);
    stat = teststat_blas(x, n, p, e, gram.get());
    // Not the same bits, but it must be the same statistic.
    if (!(std::fabs(stat - in.reference) <= 1e-6 * std::fabs(in.reference)))
      return fail(state, "the BLAS route disagrees with the reference");
    for (auto _ : state) {
      stat = teststat_blas(x, n, p, e, gram.get());
      benchmark::DoNotOptimize(stat);
    }
#endif
  }

  const double hz = clock.hz();
  const double madds = pairs * p;
  const CacheLevel level = level_for(std::size_t(n) * p * 8);
  const double bound =
      level.bytes_per_cycle > 0
          ? pairs * std::max({kAddLatency, p / kMaddsPerCycle, 8.0 * p / level.bytes_per_cycle})
          : 0.0;
  state.counters["madd/cyc"] = per_cycle(madds, hz);
  state.counters["cyc/pair"] = cycles_per(pairs, hz);
  if (bound > 0) state.counters["of_bound"] = per_cycle(bound, hz);
  state.counters["GHz"] = hz * 1e-9;
  state.SetLabel(level.name);
}

// ---------------------------------------------------------------------------
// generx_

struct GenerxInput {
  Buffer z, w, base, reference;
};

const GenerxInput& generx_input(std::int32_t m, std::int32_t q) {
  static std::map<std::pair<int, int>, std::unique_ptr<GenerxInput>> cache;
  auto& slot = cache[{m, q}];
  if (!slot) {
    slot = std::make_unique<GenerxInput>();
    const std::size_t zn = std::size_t(m) + std::max(q, 1) - 1;
    slot->z.resize(zn);
    slot->w.resize(std::max(q, 1));
    slot->base.resize(m);
    slot->reference.resize(m);
    fill(slot->z.get(), zn, 3000 + m + q);
    fill(slot->w.get(), slot->w.size, 4000 + q);
    fill(slot->base.get(), m, 5000 + m);
    kovra::generx_reference(slot->z.get(), slot->w.get(), slot->base.get(), m, q,
                            slot->reference.get());
  }
  return *slot;
}

void bench_generx(benchmark::State& state, Route route, Path path, std::int32_t m,
                  std::int32_t q) {
  if (route == Route::path && skip_unsupported(state, path)) return;
  const GenerxInput& in = generx_input(m, q);
  const double* z = in.z.get();
  const double* w = in.w.get();
  const double* base = in.base.get();
  Buffer out(m);
  ClockAround clock;

  if (route == Route::entry) {
    const GenerxEntry entry = module().generx;
    entry(z, w, base, &m, &q, out.get());
    if (!same_bits(out.get(), in.reference.get(), m))
      return fail(state, "bits differ from the reference");
    for (auto _ : state) {
      entry(z, w, base, &m, &q, out.get());
      benchmark::ClobberMemory();
    }
  } else {
    const kovra::GenerxKernel kernel = kovra::generx_kernel(path);
    kernel(z, w, base, m, q, out.get());
    if (!same_bits(out.get(), in.reference.get(), m))
      return fail(state, "bits differ from the reference");
    for (auto _ : state) {
      kernel(z, w, base, m, q, out.get());
      benchmark::ClobberMemory();
    }
  }

  const double madds = double(m) * q;
  // z once, base once, out once: what must cross the memory system when
  // the arrays do not fit in cache.
  const double bytes = 8.0 * (m + (m + q - 1.0) + m);
  const double hz = clock.hz();
  state.counters["madd/cyc"] = per_cycle(madds, hz);
  state.counters["of_bound"] = per_cycle(madds / kMaddsPerCycle, hz);
  state.counters["B/cyc"] = per_cycle(bytes, hz);
  state.counters["GHz"] = hz * 1e-9;
}

// ---------------------------------------------------------------------------
// What the memory system gives one core: a plain read, and out = base + z.

void bench_read(benchmark::State& state, std::size_t bytes) {
  Buffer v(bytes / 8);
  fill(v.get(), v.size, 9);
  ClockAround clock;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(read_stream(v.get(), v.size));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = clock.hz();
  state.counters["B/cyc"] = per_cycle(double(bytes), hz);
  // The best of the repetitions: a bound is what the level can deliver.
  double& best = g_read_bytes_per_cycle[bytes];
  best = std::max(best, double(bytes) * state.iterations() / (seconds * hz));
}

void bench_add(benchmark::State& state, std::size_t count) {
  Buffer z(count), base(count), out(count);
  fill(z.get(), count, 10);
  fill(base.get(), count, 11);
  ClockAround clock;
  for (auto _ : state) {
    add_stream(z.get(), base.get(), count, out.get());
    benchmark::ClobberMemory();
  }
  state.counters["B/cyc"] = per_cycle(24.0 * count, clock.hz());
}

// ---------------------------------------------------------------------------

struct Variant {
  const char* name;
  Route route;
  Path path;
};

constexpr Variant kVariants[] = {
    {"entry", Route::entry, Path::scalar},        {"reference", Route::path, Path::scalar},
    {"sse2", Route::path, Path::sse2},            {"avx2", Route::path, Path::avx2},
    {"avx512", Route::path, Path::avx512},
};

void register_all() {
  // First: the bounds of the cache-resident shapes use these.
  for (std::size_t bytes : {std::size_t{16} << 10, std::size_t{512} << 10, kL3Probe, kDramProbe})
    benchmark::RegisterBenchmark(("memory/read/" + std::to_string(bytes)).c_str(),
                                 bench_read, bytes)
        ->UseRealTime();
  for (std::size_t count : {1000000, 10000000})
    benchmark::RegisterBenchmark(("memory/add/" + std::to_string(count)).c_str(), bench_add,
                                 count)
        ->UseRealTime();

  const std::pair<int, int> teststat_grid[] = {{200, 10},  {1000, 1},  {1000, 8},
                                               {1000, 100}, {2000, 500}, {4000, 50},
                                               {500, 5000}, {10000, 2}};
  const std::pair<int, int> teststat_tiny[] = {{2, 1}, {2, 2}, {3, 1}, {3, 2}, {8, 1}, {8, 2}};
  const std::pair<int, int> generx_grid[] = {
      {1000000, 1}, {1000000, 4}, {1000000, 64}, {100000, 1000}, {10000000, 16}};
  const std::pair<int, int> generx_tiny[] = {{1, 1}, {1, 2}, {3, 1}, {3, 2}, {8, 1}, {8, 2}};

  auto name = [](const char* routine, const char* variant, int a, int b) {
    return std::string(routine) + "/" + variant + "/" + std::to_string(a) + "/" +
           std::to_string(b);
  };
  for (auto [n, p] : teststat_grid) {
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("teststat", v.name, n, p).c_str(), bench_teststat,
                                   v.route, v.path, n, p)
          ->UseRealTime();
    if (std::size_t(n) * p * 8 > (std::size_t{1} << 20))
      benchmark::RegisterBenchmark(name("teststat", "entry_huge", n, p).c_str(), bench_teststat,
                                   Route::entry_huge, Path::scalar, n, p)
          ->UseRealTime();
#if defined(KOVRA_BENCH_OPENBLAS)
    benchmark::RegisterBenchmark(name("teststat", "blas", n, p).c_str(), bench_teststat,
                                 Route::blas, Path::scalar, n, p)
        ->UseRealTime();
#endif
  }
  for (auto [n, p] : teststat_tiny)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("teststat", v.name, n, p).c_str(), bench_teststat,
                                   v.route, v.path, n, p)
          ->UseRealTime();
  for (auto [m, q] : generx_grid)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("generx", v.name, m, q).c_str(), bench_generx, v.route,
                                   v.path, m, q)
          ->UseRealTime();
  for (auto [m, q] : generx_tiny)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("generx", v.name, m, q).c_str(), bench_generx, v.route,
                                   v.path, m, q)
          ->UseRealTime();

}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if defined(KOVRA_BENCH_OPENBLAS)
  openblas_set_num_threads(1);  // the single-core comparison
#endif
  g_hz = measure_clock_hz();
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  benchmark::AddCustomContext("core_clock_ghz", std::to_string(g_hz * 1e-9));
  benchmark::AddCustomContext("teststat_path",
                              kovra::path_name(kovra::best_teststat_path(cpu)));
  benchmark::AddCustomContext("generx_path", kovra::path_name(kovra::best_generx_path(cpu)));
  std::fprintf(stderr, "core clock %.3f GHz; entry points run teststat_ on %s, generx_ on %s\n",
               g_hz * 1e-9, kovra::path_name(kovra::best_teststat_path(cpu)),
               kovra::path_name(kovra::best_generx_path(cpu)));
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_failed) {
    std::fprintf(stderr, "FAILED: some results differ from the reference (see above)\n");
    return 1;
  }
  return 0;
}
